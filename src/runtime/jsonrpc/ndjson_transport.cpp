/*
 * Moves bytes between file descriptors and newline-delimited messages. LineReader pulls chunks
 * from a byte source into its buffer and cuts them at LF, keeping leftover bytes for the next
 * call, so one read may serve several messages. The sources report end of input as zero bytes,
 * which a stop also produces, so the reader treats both alike.
 */
#include "runtime/jsonrpc/ndjson_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace runtime::jsonrpc {

std::expected<std::size_t, IoError> FdSource::read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

StoppableFdSource::StoppableFdSource(int fd, support::AbortSignal stop)
    : fd_(fd), stop_(std::move(stop)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_.valid()) {
    wake_errno_ = errno;
    return;
  }
  // The write makes the eventfd readable, which wakes a poll already blocked in read().
  registration_ = stop_.on_abort([wake = wake_.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
  });
}

std::expected<std::size_t, IoError> StoppableFdSource::read(char* buffer, std::size_t size) {
  if (!wake_.valid()) return std::unexpected(IoError::from_errno(wake_errno_));
  for (;;) {
    // The eventfd is never read: once stopped, every poll sees it.
    if (stop_.is_aborted()) return 0;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // Checked before the input, so a stop wins even when data is waiting.
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // EAGAIN, possible on a non-blocking descriptor, goes back to poll instead of failing.
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<void, IoError> FdSink::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A write may take only part of the bytes; the loop sends the rest. After a failure, some may
    // already be out.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

std::expected<ReadStatus, IoError> LineReader::read_msg(std::string& line) {
  line.clear();
  bool started = false;
  bool too_long = false;
  for (;;) {
    if (pos_ == len_) {
      auto n = source_.read(buffer_.data(), buffer_.size());
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) {
        // End of input is clean only between lines; after any byte of an unfinished line, even an
        // over-long one, it is an error and the partial text is discarded.
        if (!started) return ReadStatus::End;
        line.clear();
        return std::unexpected(IoError{IoErrorKind::UnexpectedEof, std::string(kClosedMidLine)});
      }
      pos_ = 0;
      len_ = *n;
    }
    started = true;
    const char* begin = buffer_.data() + pos_;
    const auto* feed = static_cast<const char*>(std::memchr(begin, '\n', len_ - pos_));
    const std::size_t chunk = feed != nullptr ? static_cast<std::size_t>(feed - begin) : len_ - pos_;
    if (!too_long) {
      // The LF is not counted and the exact limit passes: with a limit of 10, 8 bytes held plus a
      // chunk of 3 is too long, plus 2 is not. From then on only the start is kept, and later
      // chunks are skipped up to the LF, so the next call begins on a fresh line.
      if (line.size() + chunk > max_bytes_) {
        too_long = true;
        std::string prefix = line.substr(0, kOverlongPrefixBytes);
        if (prefix.size() < kOverlongPrefixBytes) {
          prefix.append(begin, std::min(chunk, kOverlongPrefixBytes - prefix.size()));
        }
        line.swap(prefix);
      } else {
        line.append(begin, chunk);
      }
    }
    pos_ += chunk;
    if (feed != nullptr) {
      ++pos_;
      return too_long ? ReadStatus::TooLong : ReadStatus::Message;
    }
  }
}

}  // namespace runtime::jsonrpc
