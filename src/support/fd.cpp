/*
 * Closes descriptors exactly once and turns partial reads and writes into whole ones, retrying on
 * EINTR and returning other errno values as error codes.
 */
#include "support/fd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace support {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  // Cleared before the call, so the destructor cannot close the same number again after another
  // open has reused it.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // the write accepted nothing
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::string, std::error_code> read_up_to(int fd, std::size_t max_bytes, std::size_t size_hint) {
  std::string out;
  // Straight into the string: one allocation for a regular file whose size
  // holds still.
  const std::size_t cap = size_hint > 0 ? size_hint + 1 : 4096;
  // The byte beyond the hint leaves room for the read that finds end of file: a hint of 100 gives
  // 101, and no doubling.
  out.resize(std::min(cap, max_bytes));
  std::size_t used = 0;
  while (used < max_bytes) {
    // Growing a full buffer first matters, since a read of zero bytes returns 0 and would pass for
    // end of file.
    if (used == out.size()) out.resize(std::min(out.size() * 2, max_bytes));
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace support
