// MCP server declarations ("mcpServers") as read from settings files, the
// working directory's .mcp.json and the MCP files that plugins ship. Nothing
// here connects to a server or checks a command or URL.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/config/config_error.h"
#include "runtime/session/json_value.h"

namespace runtime::config {

enum class McpTransport { Stdio, Sse, Http, Ws, Sdk, ManagedProxy };

// The variant name ("Stdio", "Sse", ..., "ManagedProxy").
std::string_view debug_name(McpTransport transport);

struct McpOAuthConfig {
  std::optional<std::string> client_id;
  std::optional<std::uint16_t> callback_port;
  std::optional<std::string> auth_server_metadata_url;
  std::optional<bool> xaa;

  bool operator==(const McpOAuthConfig&) const = default;
};

// An SSE or streamable-HTTP server.
struct McpRemoteServerConfig {
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> headers_helper;  // a command that prints more headers
  std::optional<McpOAuthConfig> oauth;

  bool operator==(const McpRemoteServerConfig&) const = default;
};

struct McpStdioServerConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> current_dir;
  std::optional<std::uint64_t> tool_call_timeout_ms;

  bool operator==(const McpStdioServerConfig&) const = default;
};

struct McpSseServerConfig : McpRemoteServerConfig {};
struct McpHttpServerConfig : McpRemoteServerConfig {};

struct McpWebSocketServerConfig {
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> headers_helper;

  bool operator==(const McpWebSocketServerConfig&) const = default;
};

struct McpSdkServerConfig {
  std::string name;
  bool operator==(const McpSdkServerConfig&) const = default;
};

struct McpManagedProxyServerConfig {
  std::string url;
  std::string id;
  bool operator==(const McpManagedProxyServerConfig&) const = default;
};

// One server's settings; the alternative's index is its McpTransport.
struct McpServerConfig {
  using Value = std::variant<McpStdioServerConfig, McpSseServerConfig, McpHttpServerConfig,
                             McpWebSocketServerConfig, McpSdkServerConfig,
                             McpManagedProxyServerConfig>;
  Value value;

  McpTransport transport() const { return static_cast<McpTransport>(value.index()); }
  const McpStdioServerConfig* stdio() const { return std::get_if<McpStdioServerConfig>(&value); }
  // The shared settings of an SSE or HTTP server, else null.
  const McpRemoteServerConfig* remote() const;

  bool operator==(const McpServerConfig&) const = default;
};

// A server with the scope of the file it came from. Its name is the key of
// the map that holds it.
struct ScopedMcpServerConfig {
  ConfigSource scope = ConfigSource::User;
  McpServerConfig config;

  McpTransport transport() const { return config.transport(); }
  bool operator==(const ScopedMcpServerConfig&) const = default;
};

using McpServerMap = std::map<std::string, ScopedMcpServerConfig>;

// Reads the "mcpServers" member of `object` into `servers` with `scope`; a
// server of the same name is replaced. `path` only names the file in
// messages. On failure the servers read before the bad one stay in the map;
// callers drop it.
std::expected<void, ConfigError> merge_mcp_servers(McpServerMap& servers, ConfigSource scope,
                                                   const runtime::json::JsonValue::Object& object,
                                                   const std::filesystem::path& path);

// The fields of an "sse" or "http" entry; messages are under `context`.
std::expected<McpRemoteServerConfig, ConfigError> parse_mcp_remote_server_config(
    const runtime::json::JsonValue::Object& object, std::string_view context);

// Reads a stand-alone MCP file (.mcp.json or a plugin's file), either
// {"mcpServers": {...}} or the server map itself, with scope Local. A missing
// file gives an empty map. Stdio servers run in the file's directory, and
// their "./" and "../" commands are resolved against it.
std::expected<McpServerMap, ConfigError> load_plugin_mcp_servers(
    const std::filesystem::path& path);

}  // namespace runtime::config
