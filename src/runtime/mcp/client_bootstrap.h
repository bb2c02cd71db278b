// The manager's own copy of one configured MCP server: its names and how to
// reach it. Made once per server the manager can drive and handed to the
// connect step on every (re)connect; later settings changes do not reach it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/config/mcp_config.h"

namespace runtime::mcp_client {

struct McpStdioTransport {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::filesystem::path> current_dir;
  std::optional<std::uint64_t> tool_call_timeout_ms;
  bool operator==(const McpStdioTransport&) const = default;
};

struct McpClientAuth {
  std::optional<config::McpOAuthConfig> oauth;  // none: `None`
  bool operator==(const McpClientAuth&) const = default;
};

struct McpRemoteTransport {
  std::string url;  // as configured, not checked here
  std::map<std::string, std::string> headers;
  std::optional<std::string> headers_helper;
  McpClientAuth auth;
  bool operator==(const McpRemoteTransport&) const = default;
};

struct McpSdkTransport {
  std::string name;
  bool operator==(const McpSdkTransport&) const = default;
};

struct McpManagedProxyTransport {
  std::string url;
  std::string id;
  bool operator==(const McpManagedProxyTransport&) const = default;
};

enum class McpClientTransportKind { Stdio, Sse, Http, WebSocket, Sdk, ManagedProxy };

struct McpClientTransport {
  McpClientTransportKind kind = McpClientTransportKind::Stdio;
  std::variant<McpStdioTransport, McpRemoteTransport, McpSdkTransport, McpManagedProxyTransport> value;

  static McpClientTransport from_config(const config::McpServerConfig& config);

  const McpStdioTransport* stdio() const { return std::get_if<McpStdioTransport>(&value); }
  const McpRemoteTransport* remote() const { return std::get_if<McpRemoteTransport>(&value); }

  // `Stdio(McpStdioTransport { command: "x", ..., env: ["KEY"], ... })`:
  // environment and header values never appear, only their names.
  std::string debug_text() const;
  bool operator==(const McpClientTransport&) const = default;
};

std::string_view debug_name(McpClientTransportKind kind);

struct McpClientBootstrap {
  std::string server_name;
  std::string normalized_name;
  std::string tool_prefix;
  std::optional<std::string> signature;
  McpClientTransport transport;

  static McpClientBootstrap from_scoped_config(std::string_view server_name,
                                               const config::ScopedMcpServerConfig& config);
  bool operator==(const McpClientBootstrap&) const = default;
};

}  // namespace runtime::mcp_client
