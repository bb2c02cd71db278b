/*
 * Turns an errno value into an IoError, giving a kind of its own to the three codes listed and
 * Other to the rest; ECONNRESET, for example, becomes Other. The message comes from the original
 * code in every case, so the detail survives.
 */
#include "runtime/mcp/io_error.h"

#include <cerrno>

#include "support/os_error.h"

namespace runtime::mcp {

IoError IoError::from_errno(int err) {
  IoErrorKind kind = IoErrorKind::Other;
  if (err == ECONNREFUSED) kind = IoErrorKind::ConnectionRefused;
  else if (err == ETIMEDOUT) kind = IoErrorKind::TimedOut;
  else if (err == EINVAL) kind = IoErrorKind::InvalidInput;
  return IoError{kind, support::os_error_text(err)};
}

}  // namespace runtime::mcp
