/*
 * Turns JSON declarations of MCP servers into typed entries of an McpServerMap. merge_mcp_servers
 * takes the "mcpServers" member of settings that are already parsed, while load_plugin_mcp_servers
 * reads a file of its own; both go through merge_server_map, which settles each entry's type and
 * lets read_entry build the matching variant alternative. The first bad value ends the read with a
 * ConfigError whose text names the file and, for a bad entry, the server. Only
 * load_plugin_mcp_servers then adjusts the result, tying stdio servers to the directory of their
 * file.
 */
#include "runtime/config/mcp_config.h"

#include <fmt/format.h>

#include "runtime/config/settings_file.h"
#include "runtime/config/value_readers.h"

namespace runtime::config {

using runtime::json::JsonValue;

// The switch has no default label, so a compiler can warn when a new transport is left out; the
// final return only serves values outside the enum.
std::string_view debug_name(McpTransport transport) {
  switch (transport) {
    case McpTransport::Stdio:
      return "Stdio";
    case McpTransport::Sse:
      return "Sse";
    case McpTransport::Http:
      return "Http";
    case McpTransport::Ws:
      return "Ws";
    case McpTransport::Sdk:
      return "Sdk";
    case McpTransport::ManagedProxy:
      return "ManagedProxy";
  }
  return "Stdio";
}

// Both alternatives derive from McpRemoteServerConfig, so either pointer converts to the base. A
// WebSocket server gives null although it has a url and headers, because its struct is unrelated.
// The result points into `value` and must not outlive it or a change of alternative.
const McpRemoteServerConfig* McpServerConfig::remote() const {
  if (const auto* sse = std::get_if<McpSseServerConfig>(&value)) return sse;
  if (const auto* http = std::get_if<McpHttpServerConfig>(&value)) return http;
  return nullptr;
}

namespace {

// The current directory is kept here as written; load_plugin_mcp_servers later overwrites it for
// stand-alone files, while merge_mcp_servers leaves it alone.
ConfigResult<McpStdioServerConfig> read_stdio(const JsonObject& entry, std::string_view context) {
  McpStdioServerConfig config;
  VELQ_CONFIG_TRY(command, read_required_string(entry, "command", context));
  VELQ_CONFIG_TRY(args, read_string_array(entry, "args", context));
  VELQ_CONFIG_TRY(env, read_string_map(entry, "env", context));
  VELQ_CONFIG_TRY(current_dir, read_optional_string(entry, "currentDir", context));
  VELQ_CONFIG_TRY(timeout, read_optional_u64(entry, "toolCallTimeoutMs", context));
  config.command = std::move(command);
  config.args = std::move(args);
  config.env = std::move(env);
  config.current_dir = std::move(current_dir);
  config.tool_call_timeout_ms = timeout;
  return config;
}

// Uses the same three keys as the remote reader, but an "oauth" member is ignored, since
// McpWebSocketServerConfig has no field for it.
ConfigResult<McpWebSocketServerConfig> read_ws(const JsonObject& entry, std::string_view context) {
  VELQ_CONFIG_TRY(url, read_required_string(entry, "url", context));
  VELQ_CONFIG_TRY(headers, read_string_map(entry, "headers", context));
  VELQ_CONFIG_TRY(helper, read_optional_string(entry, "headersHelper", context));
  return McpWebSocketServerConfig{std::move(url), std::move(headers), std::move(helper)};
}

// Whatever falls through the branches is read as a managed proxy, so a new type needs both a name
// in is_known_type and a branch here.
ConfigResult<McpServerConfig> read_entry(const std::string& type, const JsonObject& entry,
                                         std::string_view context) {
  if (type == "stdio") {
    VELQ_CONFIG_TRY(config, read_stdio(entry, context));
    return McpServerConfig{std::move(config)};
  }
  if (type == "sse" || type == "http") {
    VELQ_CONFIG_TRY(remote, parse_mcp_remote_server_config(entry, context));
    if (type == "sse") return McpServerConfig{McpSseServerConfig{std::move(remote)}};
    return McpServerConfig{McpHttpServerConfig{std::move(remote)}};
  }
  if (type == "ws") {
    VELQ_CONFIG_TRY(config, read_ws(entry, context));
    return McpServerConfig{std::move(config)};
  }
  if (type == "sdk") {
    VELQ_CONFIG_TRY(name, read_required_string(entry, "name", context));
    return McpServerConfig{McpSdkServerConfig{std::move(name)}};
  }
  // "claudeai-proxy"; the caller has rejected every other type.
  VELQ_CONFIG_TRY(url, read_required_string(entry, "url", context));
  VELQ_CONFIG_TRY(id, read_required_string(entry, "id", context));
  return McpServerConfig{McpManagedProxyServerConfig{std::move(url), std::move(id)}};
}

// The comparison is exact, so "HTTP" or "Stdio" is rejected as unsupported.
bool is_known_type(std::string_view type) {
  return type == "stdio" || type == "sse" || type == "http" || type == "ws" || type == "sdk" ||
         type == "claudeai-proxy";
}

// Reads `value` as a map of servers (the value of "mcpServers").
std::expected<void, ConfigError> merge_server_map(McpServerMap& servers, ConfigSource scope,
                                                  const JsonValue& value,
                                                  const std::string& shown) {
  const JsonObject* entries = value.as_object();
  if (entries == nullptr) {
    return std::unexpected(
        ConfigError::parse(fmt::format("{}: mcpServers: expected JSON object", shown)));
  }
  for (const auto& [name, entry_value] : *entries) {
    // Server "db" in /p/.mcp.json gets "/p/.mcp.json: mcpServers.db" as its context, even when the
    // file holds the bare map without that key.
    const std::string context = fmt::format("{}: mcpServers.{}", shown, name);
    VELQ_CONFIG_TRY(entry, expect_object(entry_value, context));
    std::string type;
    if (auto it = entry->find("type"); it != entry->end()) {
      const std::string* text = it->second.as_string();
      if (text == nullptr) {
        return std::unexpected(
            ConfigError::parse(fmt::format("{}: field type must be a string", context)));
      }
      type = *text;
    } else {
      // Without a "type", the presence of "url" decides: {"url": ...} is read as http and
      // {"command": ...} as stdio. The sse, ws, sdk and claudeai-proxy kinds must be named.
      type = entry->contains("url") ? "http" : "stdio";
    }
    if (!is_known_type(type)) {
      return std::unexpected(ConfigError::parse(
          fmt::format("{}: unsupported MCP server type for {}: {}", context, name, type)));
    }
    VELQ_CONFIG_TRY(config, read_entry(type, *entry, context));
    // Replaces the whole earlier entry, scope included; fields of two declarations are not
    // combined.
    servers.insert_or_assign(name, ScopedMcpServerConfig{scope, std::move(config)});
  }
  return {};
}

// The directory a stand-alone file's stdio servers run in.
std::filesystem::path base_directory(const std::filesystem::path& path) {
  // An empty path or a bare root such as "/" has no file name to strip. For /p/tools/mcp.json the
  // result is /p/tools.
  if (path.empty() || !path.has_relative_path()) return ".";
  return path.parent_path();
}

}  // namespace

ConfigResult<McpRemoteServerConfig> parse_mcp_remote_server_config(const JsonObject& object,
                                                                   std::string_view context) {
  VELQ_CONFIG_TRY(url, read_required_string(object, "url", context));
  VELQ_CONFIG_TRY(headers, read_string_map(object, "headers", context));
  VELQ_CONFIG_TRY(helper, read_optional_string(object, "headersHelper", context));
  McpRemoteServerConfig config{std::move(url), std::move(headers), std::move(helper), {}};
  auto it = object.find("oauth");
  // OAuth is optional: without the key, config.oauth stays unset, while an empty object still
  // yields a McpOAuthConfig.
  if (it == object.end()) return config;
  VELQ_CONFIG_TRY(oauth, expect_object(it->second, fmt::format("{}.oauth", context)));
  // The members are reported under the server's own context.
  VELQ_CONFIG_TRY(client_id, read_optional_string(*oauth, "clientId", context));
  VELQ_CONFIG_TRY(port, read_optional_u16(*oauth, "callbackPort", context));
  VELQ_CONFIG_TRY(metadata_url, read_optional_string(*oauth, "authServerMetadataUrl", context));
  VELQ_CONFIG_TRY(xaa, read_optional_bool(*oauth, "xaa", context));
  config.oauth = McpOAuthConfig{std::move(client_id), port, std::move(metadata_url), xaa};
  return config;
}

std::expected<void, ConfigError> merge_mcp_servers(McpServerMap& servers, ConfigSource scope,
                                                   const JsonObject& object,
                                                   const std::filesystem::path& path) {
  auto it = object.find("mcpServers");
  // Settings without the key succeed and leave `servers` as it was; a key whose value is not an
  // object is an error.
  if (it == object.end()) return {};
  return merge_server_map(servers, scope, it->second, path.string());
}

std::expected<McpServerMap, ConfigError> load_plugin_mcp_servers(
    const std::filesystem::path& path) {
  VELQ_CONFIG_TRY(file, read_settings_file(path));
  McpServerMap servers;
  if (!file) return servers;
  auto it = file->object.find("mcpServers");
  const std::string shown = path.string();
  // When the key is present, the other top-level members are ignored. When it is absent, each
  // top-level member is taken as a server and must be an object.
  std::expected<void, ConfigError> merged =
      it != file->object.end()
          ? merge_server_map(servers, ConfigSource::Local, it->second, shown)
          : merge_server_map(servers, ConfigSource::Local, JsonValue(file->object), shown);
  if (!merged) return std::unexpected(std::move(merged.error()));

  const std::filesystem::path base = base_directory(path);
  for (auto& [name, scoped] : servers) {
    auto* stdio = std::get_if<McpStdioServerConfig>(&scoped.config.value);
    if (stdio == nullptr) continue;
    // Overrides a "currentDir" given in the file, so a stand-alone file cannot choose another
    // directory for its servers.
    stdio->current_dir = base.string();
    const std::string& command = stdio->command;
    if (std::filesystem::path(command).is_absolute()) continue;
    // With base /p/tools, "./run" loses its first two characters and becomes /p/tools/run, and
    // "../bin/run" becomes /p/tools/../bin/run, with the ".." left in place. Any other relative
    // command, such as "node", stays as written.
    if (command.starts_with("./")) {
      stdio->command = (base / command.substr(2)).string();
    } else if (command.starts_with("../")) {
      stdio->command = (base / command).string();
    }
  }
  return servers;
}

}  // namespace runtime::config
