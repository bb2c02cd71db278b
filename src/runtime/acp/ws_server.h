// ACP over WebSocket: an HTTP server that serves the browser client page at
// "/" and upgrades "/ws" to one ACP connection per client. Every connection
// runs the stdio server's handlers over the process's one delegate and one
// abort registry; sessions outlive the connections that made them.
//
// The agent runs shell commands, so who may connect is checked:
//   - the server binds loopback (127.0.0.1) unless told otherwise;
//   - on any other address a per-run token (32 hex digits, in the listening
//     line) must be sent as the `token` query parameter of "/" and "/ws";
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
// token it asks for (none on loopback).
struct AccessPolicy {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> token;
};

// "localhost" or a loopback IP literal (127.0.0.0/8, ::1, with or without
// brackets).
bool is_loopback_address(std::string_view host);

// Why a request for `target` ("/ws?token=...") with these headers is
// refused, or nothing when it may go on. The reason quotes header values
// with control and non-ASCII bytes replaced, so it is safe to print.
std::optional<std::string> refusal_reason(const AccessPolicy& policy, std::optional<std::string_view> host_header,
                                          std::optional<std::string_view> origin_header, std::string_view target);

// "[acp-ws] listening on http://{host}:{port}", then "?token={token}" when
// the policy has one; an IPv6 host in brackets.
std::string listening_line(const AccessPolicy& policy);

// Binds, writes the listening line to standard error and serves until the
// process ends. Returns only when no listener could be made: the address
// did not resolve ("could not resolve to any address") or every bind
// failed (the last bind's error).
std::expected<void, std::string> run_acp_ws_server(acp_sdk_server::SdkAcpConfig config,
                                                   std::unique_ptr<acp_sdk_server::SdkAcpDelegate> delegate,
                                                   WsServerOptions options);

}  // namespace runtime::acp_ws_server
