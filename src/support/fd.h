// An owned file descriptor: closed when the owner goes, on every path out.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace support {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes now; nothing happens when already closed. Gives 0, or the errno
  // of a failing close (which can carry a delayed write error). EINTR counts
  // as closed: Linux has released the descriptor by then.
  int close();

 private:
  int fd_ = -1;
};

// Writes every byte, going on after short writes and EINTR.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Reads until end of file or `max_bytes`, whichever comes first; `size_hint`
// (the file's size, 0 when unknown) sizes the first allocation.
std::expected<std::string, std::error_code> read_up_to(int fd, std::size_t max_bytes, std::size_t size_hint = 0);

}  // namespace support
