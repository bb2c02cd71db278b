/*
 * Turns operating system error numbers into the failure kinds callers branch on, and kinds into
 * the short text shown for them. The two are independent: an IoError carries the system's own
 * message, while the description depends on the kind alone.
 */
#include "runtime/jsonrpc/io_error.h"

#include <cerrno>

#include "support/os_error.h"

namespace runtime::jsonrpc {

std::string_view describe(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::Other: return "other error";
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::Interrupted: return "operation interrupted";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new kind lacks its text.
  return "other error";
}

// An unlisted errno stays Other but keeps its system text. EINTR also ends up as Other, not
// Interrupted.
IoError IoError::from_errno(int err) {
  IoErrorKind kind = IoErrorKind::Other;
  if (err == ECONNREFUSED) kind = IoErrorKind::ConnectionRefused;
  else if (err == ETIMEDOUT) kind = IoErrorKind::TimedOut;
  else if (err == EINVAL) kind = IoErrorKind::InvalidInput;
  else if (err == ENOENT) kind = IoErrorKind::NotFound;
  else if (err == EACCES || err == EPERM) kind = IoErrorKind::PermissionDenied;
  else if (err == EPIPE) kind = IoErrorKind::BrokenPipe;
  return IoError{kind, support::os_error_text(err)};
}

}  // namespace runtime::jsonrpc
