// The I/O failure of a JSON-RPC byte stream (an MCP connection, the ACP and
// built-in MCP servers): a kind the callers branch on and the text they show.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace runtime::jsonrpc {

enum class IoErrorKind {
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  ConnectionRefused,
  TimedOut,
  Other,
  NotFound,
  PermissionDenied,
  BrokenPipe,
  // The caller's abort signal fired (the user pressed Esc).
  Interrupted,
};

// The short lower-case description a report shows for a kind: "invalid
// input parameter", "invalid data", "unexpected end of file", ...
std::string_view describe(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  static IoError from_errno(int err);
  bool operator==(const IoError&) const = default;
};

}  // namespace runtime::jsonrpc
