// Newline-delimited JSON framing over byte streams: one message per line.
// The built-in MCP server reads its requests with it, and the stdio MCP
// connection reads a server's replies the same way.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "runtime/jsonrpc/io_error.h"
#include "support/abort_signal.h"
#include "support/fd.h"

namespace runtime::jsonrpc {

// The longest message line read (64 MiB); a longer one is skipped.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kReadBufferBytes = 8192;
// What an over-long line leaves in `line`, so a reply can quote its start.
inline constexpr std::size_t kOverlongPrefixBytes = 1024;
inline constexpr std::string_view kClosedMidLine = "MCP stdio stream closed mid-line while reading message";

// Where lines come from. `read` fills at most `size` bytes and returns how
// many; 0 means the end of input.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, IoError> read(char* buffer, std::size_t size) = 0;
};

// Where messages go: all of `bytes`, or the failure.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, IoError> write_all(std::string_view bytes) = 0;
};

// A descriptor that stays open after use (standard input, a pipe end owned
// elsewhere). Interrupted calls are retried.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, IoError> read(char* buffer, std::size_t size) override;

 private:
  int fd_;
};

// An FdSource that `stop` also ends: a read waiting on the descriptor
// returns 0 (the end of input) once `stop` fires, and so does every read
// after. For a descriptor whose writer may never close it (standard input
// held open by a process that outlived the editor).
class StoppableFdSource final : public ByteSource {
 public:
  StoppableFdSource(int fd, support::AbortSignal stop);
  std::expected<std::size_t, IoError> read(char* buffer, std::size_t size) override;

 private:
  int fd_;
  support::AbortSignal stop_;
  support::Fd wake_;  // an eventfd the stop writes to, polled beside fd_
  int wake_errno_ = 0;
  support::AbortRegistration registration_;  // dropped before wake_ closes
};

class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  std::expected<void, IoError> write_all(std::string_view bytes) override;

 private:
  int fd_;
};

// A line without its trailing carriage returns and line feeds (any mix);
// nothing else is stripped. Empty means the line was blank.
std::string_view trim_line_end(std::string_view line);

enum class ReadStatus {
  Message,  // `line` holds one line without its line feed
  End,      // the input ended where a line would begin
  TooLong,  // a line over the limit was skipped through its line feed;
            // `line` holds its first kOverlongPrefixBytes bytes
};

// Buffered line reader. Bytes of an over-long line past its first
// kOverlongPrefixBytes are dropped as they arrive, so memory stays bounded by
// the limit whatever the peer sends.
class LineReader {
 public:
  explicit LineReader(ByteSource& source, std::size_t max_bytes = kMaxMessageBytes)
      : source_(source), max_bytes_(max_bytes) {}

  // Input that ends inside a line fails with UnexpectedEof and
  // kClosedMidLine; a read failure is returned as it came.
  std::expected<ReadStatus, IoError> read_msg(std::string& line);

 private:
  ByteSource& source_;
  std::size_t max_bytes_;
  std::array<char, kReadBufferBytes> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace runtime::jsonrpc
