/*
 * Turns one configured server entry into the bootstrap the connect step uses, and renders a
 * transport as debug text. from_scoped_config derives the names and signature and calls
 * from_config, which visits the config variant and pairs a kind with a payload struct. debug_text
 * goes the other way: it visits the payload for the inner text and wraps it in the kind's name.
 * The kind has to be stored beside the payload because Sse, Http and WebSocket share
 * McpRemoteTransport.
 */
#include "runtime/mcp/client_bootstrap.h"

#include <fmt/format.h>

#include "json/record.h"
#include "runtime/mcp/naming.h"

namespace runtime::mcp_client {

namespace {

// The branch is chosen at compile time by type: a string is quoted, a bool spelled out, and
// anything else goes through fmt, so a timeout of 30000 gives Some(30000).
template <class T>
std::string optional_debug(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return "Some(" + ::json::quote_string(*value) + ")";
  } else if constexpr (std::is_same_v<T, bool>) {
    return *value ? "Some(true)" : "Some(false)";
  } else {
    return fmt::format("Some({})", *value);
  }
}

// Reads the keys alone, which is what keeps environment and header values out of the debug text.
// The map iterates in key order, so the keys B and A give ["A", "B"] whatever order they were
// added in.
std::string keys_debug(const std::map<std::string, std::string>& map) {
  std::string out = "[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += ::json::quote_string(key);
  }
  out += ']';
  return out;
}

std::string debug(const McpStdioTransport& t) {
  std::string args = "[";
  for (std::size_t i = 0; i < t.args.size(); ++i) args += (i ? ", " : "") + ::json::quote_string(t.args[i]);
  args += ']';
  // Converted from a path to a string so that optional_debug takes its quoting branch.
  std::optional<std::string> dir;
  if (t.current_dir) dir = t.current_dir->string();
  return fmt::format(
      "McpStdioTransport {{ command: {}, args: {}, env: {}, current_dir: {}, tool_call_timeout_ms: {} }}",
      ::json::quote_string(t.command), args, keys_debug(t.env), optional_debug(dir),
      optional_debug(t.tool_call_timeout_ms));
}

std::string debug(const McpClientAuth& auth) {
  if (!auth.oauth) return "None";
  const config::McpOAuthConfig& o = *auth.oauth;
  return fmt::format(
      "OAuth(McpOAuthConfig {{ client_id: {}, callback_port: {}, auth_server_metadata_url: {}, xaa: {} }})",
      optional_debug(o.client_id), optional_debug(o.callback_port), optional_debug(o.auth_server_metadata_url),
      optional_debug(o.xaa));
}

std::string debug(const McpRemoteTransport& t) {
  return fmt::format("McpRemoteTransport {{ url: {}, headers: {}, headers_helper: {}, auth: {} }}",
                     ::json::quote_string(t.url), keys_debug(t.headers), optional_debug(t.headers_helper),
                     debug(t.auth));
}

std::string debug(const McpSdkTransport& t) {
  return fmt::format("McpSdkTransport {{ name: {} }}", ::json::quote_string(t.name));
}

std::string debug(const McpManagedProxyTransport& t) {
  return fmt::format("McpManagedProxyTransport {{ url: {}, id: {} }}", ::json::quote_string(t.url),
                     ::json::quote_string(t.id));
}

// Takes the config by its shared type, so the Sse and Http branches of from_config both use it.
// The braces fill McpRemoteTransport by position and must follow its field order.
McpRemoteTransport remote_of(const config::McpRemoteServerConfig& c) {
  return McpRemoteTransport{c.url, c.headers, c.headers_helper, McpClientAuth{c.oauth}};
}

}  // namespace

std::string_view debug_name(McpClientTransportKind kind) {
  switch (kind) {
    case McpClientTransportKind::Stdio: return "Stdio";
    case McpClientTransportKind::Sse: return "Sse";
    case McpClientTransportKind::Http: return "Http";
    case McpClientTransportKind::WebSocket: return "WebSocket";
    case McpClientTransportKind::Sdk: return "Sdk";
    case McpClientTransportKind::ManagedProxy: return "ManagedProxy";
  }
  // Reached only by a value outside the enumerators; the switch has no default and the function
  // must still return something.
  return "Stdio";
}

McpClientTransport McpClientTransport::from_config(const config::McpServerConfig& config) {
  using namespace config;
  using K = McpClientTransportKind;
  // The return type is spelled out because std::visit needs the same type from every branch, and
  // the braced returns could not be deduced.
  return std::visit(
      [](const auto& server) -> McpClientTransport {
        using T = std::decay_t<decltype(server)>;
        if constexpr (std::is_same_v<T, McpStdioServerConfig>) {
          std::optional<std::filesystem::path> dir;
          if (server.current_dir) dir = std::filesystem::path(*server.current_dir);
          return {K::Stdio,
                  McpStdioTransport{server.command, server.args, server.env, dir, server.tool_call_timeout_ms}};
        } else if constexpr (std::is_same_v<T, McpSseServerConfig>) {
          return {K::Sse, remote_of(server)};
        } else if constexpr (std::is_same_v<T, McpHttpServerConfig>) {
          return {K::Http, remote_of(server)};
        } else if constexpr (std::is_same_v<T, McpWebSocketServerConfig>) {
          // WebSocket gets an empty auth instead of going through remote_of, so its debug text
          // shows auth: None.
          return {K::WebSocket, McpRemoteTransport{server.url, server.headers, server.headers_helper, McpClientAuth{}}};
        } else if constexpr (std::is_same_v<T, McpSdkServerConfig>) {
          return {K::Sdk, McpSdkTransport{server.name}};
        } else {
          // Catches every alternative not named above. A new config type with url and id members
          // would land here as ManagedProxy; one without them would not compile.
          return {K::ManagedProxy, McpManagedProxyTransport{server.url, server.id}};
        }
      },
      config.value);
}

std::string McpClientTransport::debug_text() const {
  // The payload type picks the debug overload, while the outer name comes from kind, so the two
  // must agree. An Http transport gives Http(McpRemoteTransport { ... }).
  const std::string inner = std::visit([](const auto& t) { return debug(t); }, value);
  return fmt::format("{}({})", debug_name(kind), inner);
}

McpClientBootstrap McpClientBootstrap::from_scoped_config(std::string_view server_name,
                                                          const config::ScopedMcpServerConfig& config) {
  // The normalized name and the tool prefix are each derived from the raw name, which is copied so
  // the bootstrap does not depend on the caller's view.
  return McpClientBootstrap{std::string(server_name), mcp::normalize_name_for_mcp(server_name),
                            mcp::mcp_tool_prefix(server_name), mcp::mcp_server_signature(config.config),
                            McpClientTransport::from_config(config.config)};
}

}  // namespace runtime::mcp_client
