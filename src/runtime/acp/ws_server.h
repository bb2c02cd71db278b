// ACP over WebSocket: an HTTP server that serves the browser client page at
// "/" and upgrades "/ws" to one ACP connection per client. Every connection
// runs the stdio server's handlers over the process's one delegate and one
// abort registry; sessions outlive the connections that made them.
//
// The agent runs shell commands, so who may connect is checked:
//   - the server binds loopback (127.0.0.1) unless told otherwise;
//   - on every address, loopback included (another user of the machine can
//     reach loopback too), a per-run token (32 hex digits, in the listening
//     line) must come with "/" and "/ws": as the `token` query parameter or
//     as "Authorization: Bearer {token}", compared in constant time. The
//     page carries it on to its socket;
//   - the Host header must name this server ("localhost", "127.0.0.1",
//     "[::1]", the listening address, or on a wildcard address any IP
//     literal), with its port, so a DNS-rebound name is refused;
//   - an Origin header, when sent, must be "http://" and such a host, so
//     other sites' pages cannot drive the agent; clients that send none
//     (editors, scripts) are accepted.
// A refused request gets 403 and the line "[acp-ws] refused {reason}".
//
// Messages are WebSocket text messages, one JSON-RPC message each; binary
// and control frames are dropped. A message over 64 MiB closes its
// connection with 1009; the others go on.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/acp/sdk_delegate.h"

namespace runtime::acp_ws_server {

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// The embedded client page, served unchanged at "/".
std::string_view web_ui_html();

struct WsServerOptions {
  std::string host{kDefaultHost};
  std::uint16_t port = 8080;
};

// Who may use a running server: its address, the port it bound and the
// token it asks for.
struct AccessPolicy {
  std::string host;
  std::uint16_t port = 0;
  std::string token;
};

// What a request shows of itself: its headers (none when not sent) and its
// target ("/ws?token=...").
struct RequestView {
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> authorization;
  std::string_view target;
};

// Why `request` is refused, or nothing when it may go on. The reason
// quotes header values with control and non-ASCII bytes replaced, so it is
// safe to print.
std::optional<std::string> refusal_reason(const AccessPolicy& policy, const RequestView& request);

// "[acp-ws] listening on http://{host}:{port}/?token={token}"; an IPv6 host
// in brackets. The address opens the page.
std::string listening_line(const AccessPolicy& policy);

// Binds, writes the listening line to standard error and serves until the
// process ends. Returns only when no listener could be made: the address
// did not resolve ("could not resolve to any address") or every bind
// failed (the last bind's error).
std::expected<void, std::string> run_acp_ws_server(acp_sdk_server::SdkAcpConfig config,
                                                   std::unique_ptr<acp_sdk_server::SdkAcpDelegate> delegate,
                                                   WsServerOptions options);

}  // namespace runtime::acp_ws_server
