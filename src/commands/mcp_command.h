// The /mcp command (and `velq mcp`): the list and show reports over the MCP
// servers configured for a working directory, joined with those enabled
// plugins declare, in text and JSON, and the add-json and remove edits of
// the project settings file. Nothing here starts or touches a server; the
// live enable, disable and reconnect actions belong to the session.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/config/mcp_config.h"

namespace plugins {
struct PluginLoadOutcome;
}  // namespace plugins

namespace runtime::config {
class ConfigLoader;
}  // namespace runtime::config

namespace commands {

// Server name to the id of the plugin that contributed it.
using McpPluginSources = std::map<std::string, std::string>;

struct MergedMcpServers {
  runtime::config::McpServerMap servers;
  McpPluginSources plugin_sources;
};

// The configured servers, then each enabled plugin's declared files in the
// outcome's order; a name already present is skipped (configured servers
// and earlier plugins win), a file that does not read is skipped whole.
// Without an outcome: the configured servers alone.
MergedMcpServers merge_plugin_mcp_servers(const runtime::config::McpServerMap& configured,
                                          const plugins::PluginLoadOutcome* plugins);

// "stdio", "sse", "http", "ws", "sdk", "managed-proxy".
std::string_view mcp_transport_label(runtime::config::McpTransport transport);
// The one-line summary of a list row: the command and its args, the URL,
// the SDK name, or "ID (URL)" for a managed proxy.
std::string mcp_server_summary(const runtime::config::McpServerConfig& config);
// The server record: name, scope, transport, summary, details, and
// "plugin_source" when `plugin` is given. Header and environment values
// never appear, only their names.
nlohmann::json mcp_server_json(const std::string& name, const runtime::config::ScopedMcpServerConfig& server,
                               const std::string* plugin = nullptr);

// The list report (no final line feed).
std::string render_mcp_summary_report(const std::filesystem::path& cwd, const runtime::config::McpServerMap& servers,
                                      const McpPluginSources& plugin_sources);
nlohmann::json render_mcp_summary_report_json(const std::filesystem::path& cwd,
                                              const runtime::config::McpServerMap& servers,
                                              const McpPluginSources& plugin_sources);
// A configured server's tools under the names a session offers them
// (mcp__SERVER__TOOL), or why they could not be listed.
struct McpShownTools {
  std::vector<std::string> qualified_names;
  std::optional<std::string> error;
};
// Lists the tools of one configured server for the show report.
using McpToolLister =
    std::function<McpShownTools(const std::string& name, const runtime::config::ScopedMcpServerConfig& server)>;
// Starts the server alone (a stdio one in `cwd`), asks for its tools and
// shuts it down again.
McpToolLister live_mcp_tool_lister(std::filesystem::path cwd);

// The show report; a null `server` gives the not-configured form, a
// non-null `tools` a "Tools" row (in JSON "tools" and "tools_error").
std::string render_mcp_server_report(const std::filesystem::path& cwd, const std::string& name,
                                     const runtime::config::ScopedMcpServerConfig* server, const std::string* plugin,
                                     const McpShownTools* tools = nullptr);
nlohmann::json render_mcp_server_report_json(const std::filesystem::path& cwd, const std::string& name,
                                             const runtime::config::ScopedMcpServerConfig* server,
                                             const std::string* plugin, const McpShownTools* tools = nullptr);

// The usage report; `unexpected` names what was not understood.
std::string render_mcp_usage(const std::optional<std::string>& unexpected);
nlohmann::json render_mcp_usage_json(const std::optional<std::string>& unexpected);

// <cwd>/.orvane/velloq/settings.json, the one file the edits change.
std::filesystem::path mcp_project_settings_path(const std::filesystem::path& cwd);

// Whether `json_text` is a server entry the settings loader accepts: an
// object with a non-empty "command" (stdio) or "url" (remote), or one of
// the other transports' required fields. The error says what is missing.
std::expected<void, std::string> validate_mcp_server_entry(const std::string& name, std::string_view json_text);

// Sets "mcpServers"[name] of the project settings file to the JSON value
// of `json_text`, refused unless validate_mcp_server_entry accepts it. The
// file is replaced through a temporary sibling, so a failed write leaves
// it as it was. "MCP server Added" or "MCP server Updated" with the rows
// Server and Config file; the error text otherwise.
std::expected<std::string, std::string> add_mcp_server(const std::filesystem::path& cwd, const std::string& name,
                                                       std::string_view json_text);
// Removes "mcpServers"[name]; an emptied "mcpServers" stays as {}. Fails
// with "MCP server `NAME` not found in PATH" when there is no such entry.
std::expected<std::string, std::string> remove_mcp_server(const std::filesystem::path& cwd, const std::string& name);

// The /mcp argument text routed over `loader`'s settings: list, show,
// add-json, remove or the usage report. A settings load error is part of
// the report (its degraded form), never a failure; failures are the edits'
// and the add-json/remove usage lines.
// With `list_tools`, show lists the server's tools through it (a server
// the workspace trust gate withholds is not started).
std::expected<std::string, std::string> render_mcp_report_for(const runtime::config::ConfigLoader& loader,
                                                              const std::filesystem::path& cwd,
                                                              const std::optional<std::string>& args,
                                                              const plugins::PluginLoadOutcome* plugins,
                                                              const McpToolLister* list_tools = nullptr);
std::expected<nlohmann::json, std::string> render_mcp_report_json_for(const runtime::config::ConfigLoader& loader,
                                                                      const std::filesystem::path& cwd,
                                                                      const std::optional<std::string>& args,
                                                                      const plugins::PluginLoadOutcome* plugins,
                                                                      const McpToolLister* list_tools = nullptr);

// Whether `args` are a wrong command line: words the routing does not know
// (the usage report with an unexpected part) or an edit without its
// arguments. The caller still shows the report; this only picks the exit
// status. "serve" and what follows it belong to the serve mode.
bool mcp_args_are_usage_error(const std::optional<std::string>& args);

// The same over the settings of `cwd` and the default config home; show
// lists the server's tools (live_mcp_tool_lister).
std::expected<std::string, std::string> handle_mcp_slash_command_with_plugins(
    const std::optional<std::string>& args, const std::filesystem::path& cwd,
    const plugins::PluginLoadOutcome* plugins = nullptr);
std::expected<nlohmann::json, std::string> handle_mcp_slash_command_json_with_plugins(
    const std::optional<std::string>& args, const std::filesystem::path& cwd,
    const plugins::PluginLoadOutcome* plugins = nullptr);

}  // namespace commands
