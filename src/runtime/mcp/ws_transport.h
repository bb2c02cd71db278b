// The WebSocket MCP connection: every JSON-RPC message is one text message
// in either direction, over ws or wss (SNI, certificate and host-name checks
// against the system trust store; no switch turns them off).
//
// One I/O thread per connection runs the socket: it reads text messages
// into a channel of 64 (binary messages, pings and pongs are skipped) and
// writes queued messages one after another. Shutdown sends a close frame
// without code when no write is in flight and stops the thread within a
// short grace, whatever the peer does.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/mcp/connection.h"

namespace runtime::mcp_ws {

using namespace mcp_server_manager;  // NOLINT: the connection vocabulary

inline constexpr std::size_t kMessageQueue = 64;
// The largest message read; a larger one ends the connection.
inline constexpr std::size_t kMaxMessageBytes = 10 * 1024 * 1024;

class McpWsConnection final : public McpRequestConnection<McpWsConnection> {
 public:
  static std::expected<std::unique_ptr<McpWsConnection>, IoError> connect(
      std::string_view server_name, const mcp_client::McpRemoteTransport& transport, const McpWait& wait);
  ~McpWsConnection() override;

  std::string debug_text() const override;
  std::expected<bool, IoError> has_exited() override;
  void shutdown() override;

  struct Session;  // the socket and its thread, in the .cpp (Beast stays there)

 private:
  explicit McpWsConnection(std::shared_ptr<Session> session);

  friend class McpRequestConnection<McpWsConnection>;
  template <class R, class P>
  McpReply<R> exchange(std::string_view method, const JsonRpcId& id, const P& params, const McpWait& wait);
  std::expected<void, IoError> notify(std::string text, const McpWait& wait);

  std::shared_ptr<Session> session_;
};

}  // namespace runtime::mcp_ws
