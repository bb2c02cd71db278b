// The I/O failure of an MCP connection or of the built-in server's streams:
// a kind the callers branch on and the text they show.
#pragma once

#include <string>
#include <utility>

namespace runtime::mcp {

enum class IoErrorKind { InvalidInput, InvalidData, UnexpectedEof, ConnectionRefused, TimedOut, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  static IoError from_errno(int err);
  bool operator==(const IoError&) const = default;
};

}  // namespace runtime::mcp
