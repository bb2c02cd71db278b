/*
 * Chooses the transport to open from the bootstrap's kind and returns it behind the common
 * McpConnection interface. It also builds the wait limits that bound an operation and the two
 * errors for a wait that ends without an outcome.
 */
#include "runtime/mcp/connection.h"

#include <fmt/format.h>

#include "runtime/mcp/http_transport.h"
#include "runtime/mcp/sse_transport.h"
#include "runtime/mcp/stdio_transport.h"
#include "runtime/mcp/ws_transport.h"

namespace runtime::mcp_server_manager {

// The timeout is compared with the room left on the clock because adding first could overflow. A
// zero or negative timeout gives a wait that is already expired.
McpWait McpWait::within(std::chrono::milliseconds timeout, const support::AbortSignal* abort) {
  const Clock::time_point now = Clock::now();
  // A deadline past what the clock can hold means no deadline.
  if (timeout > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return McpWait{Clock::time_point::max(), abort};
  }
  return McpWait{now + timeout, abort};
}

// Time_point::max() is the marker for no deadline, the same value within() stores for an oversized
// timeout.
std::optional<Clock::time_point> McpWait::deadline_or_none() const {
  if (deadline == Clock::time_point::max()) return std::nullopt;
  return deadline;
}

IoError deadline_error() { return IoError{IoErrorKind::TimedOut, std::string(kDeadlineText)}; }
IoError aborted_error() { return IoError{IoErrorKind::Interrupted, std::string(kAbortedText)}; }

namespace {

// Passes an error through unchanged, or moves ownership into a base-class pointer; McpConnection's
// virtual destructor makes deleting through it correct.
template <class C>
std::expected<std::unique_ptr<McpConnection>, IoError> boxed(std::expected<std::unique_ptr<C>, IoError> connection) {
  if (!connection) return std::unexpected(std::move(connection.error()));
  return std::unique_ptr<McpConnection>(std::move(*connection));
}

}  // namespace

std::expected<std::unique_ptr<McpConnection>, IoError> spawn_mcp_connection(const McpClientBootstrap& bootstrap,
                                                                            const McpConnectOptions& options,
                                                                            const McpWait& wait) {
  using K = mcp_client::McpClientTransportKind;
  switch (bootstrap.transport.kind) {
    case K::Stdio: return boxed(mcp_stdio::spawn_mcp_stdio_process(bootstrap, options));
    case K::Http:
      // remote() is null unless the payload is McpRemoteTransport, so these branches rely on kind
      // and payload matching, as from_config pairs them.
      return boxed(mcp_http::McpHttpConnection::connect(bootstrap.server_name, *bootstrap.transport.remote(), wait));
    case K::Sse:
      return boxed(mcp_sse::McpSseConnection::connect(bootstrap.server_name, *bootstrap.transport.remote(), wait));
    case K::WebSocket:
      return boxed(mcp_ws::McpWsConnection::connect(bootstrap.server_name, *bootstrap.transport.remote(), wait));
    case K::Sdk:
    // Leaves the switch for the shared InvalidInput error below.
    case K::ManagedProxy: break;
  }
  return std::unexpected(
      IoError{IoErrorKind::InvalidInput, fmt::format("MCP bootstrap transport for {} is not supported: {}",
                                                     bootstrap.server_name, bootstrap.transport.debug_text())});
}

}  // namespace runtime::mcp_server_manager
