// The global tool registry: the built-in tools (taken fresh from the
// catalogue by every operation), the tools of enabled plugins and the
// runtime tools of MCP servers. A plain value; each holder keeps its own copy.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/types.h"
#include "runtime/config/permission_mode.h"
#include "tools/permission_gate.h"
#include "tools/tool_handlers.h"
#include "tools/tool_search.h"

namespace tools {

// A tool an MCP server contributes, under its qualified name.
struct RuntimeToolDefinition {
  std::string name;
  std::optional<std::string> description;
  api::types::JsonValue input_schema;
  runtime::permissions::PermissionMode required_permission = runtime::permissions::PermissionMode::DangerFullAccess;
};

// A tool of a loaded plugin, as the registry sees it. The plugin layer fills
// `execute` (tools/plugin_tools.h): it runs the tool's command with the input
// and gives its output or the plugin error's display text, and stops the
// command when the turn's abort signal fires.
struct PluginTool {
  std::string name;
  std::optional<std::string> description;
  api::types::JsonValue input_schema;
  std::string required_permission;  // "read-only", "workspace-write" or "danger-full-access"
  // The context decides the command's confinement (call_confinement.h).
  std::function<ToolResult(const nlohmann::json& input, Abort abort, DispatchContext context)> execute;
};

// An ordered set of tool names (byte order); absent means no restriction.
using AllowedTools = std::optional<std::set<std::string>>;

class GlobalToolRegistry {
 public:
  // The built-in tools, no plugin or runtime tools, no enforcer. Built-in
  // calls run the handlers of `handlers` (never null), and its coordinator
  // gate filters the definitions. Copies of the registry share the table,
  // which must not change once set.
  explicit GlobalToolRegistry(std::shared_ptr<const ToolHandlers> handlers);

  // Adds the plugin tools; fails on the first plugin tool that has a
  // built-in name ("plugin tool `NAME` conflicts with a built-in tool name")
  // or the name of an earlier plugin tool ("duplicate plugin tool name `NAME`").
  std::expected<GlobalToolRegistry, std::string> with_plugin_tools(std::vector<PluginTool> plugin_tools) &&;

  // Replaces the runtime tools; fails on a name that is built in, a plugin
  // tool's or an earlier runtime tool's ("runtime tool `NAME` conflicts with
  // an existing tool name").
  std::expected<GlobalToolRegistry, std::string> with_runtime_tools(std::vector<RuntimeToolDefinition> tools) &&;

  // The forgiving forms for assembling a session: a conflicting tool is left
  // out and its error text added to `warnings`, so one bad plugin or server
  // does not fail every turn.
  GlobalToolRegistry with_plugin_tools_skipping_conflicts(std::vector<PluginTool> plugin_tools,
                                                          std::vector<std::string>& warnings) &&;
  GlobalToolRegistry with_runtime_tools_skipping_conflicts(std::vector<RuntimeToolDefinition> tools,
                                                           std::vector<std::string>& warnings) &&;

  // Built-in calls are then checked against it (none by default).
  GlobalToolRegistry with_enforcer(std::shared_ptr<const ToolPermissionEnforcer> enforcer) &&;

  const ToolHandlers& handlers() const { return *handlers_; }

  // Built-in (catalogue order), then runtime, then plugin tools, each kept
  // when in `allowed` (if given) and let through by the coordinator gate.
  std::vector<api::types::ToolDefinition> definitions(const AllowedTools& allowed) const;

  // (name, required mode): built-in, runtime, plugin; the allowed set alone
  // filters. Fails with "unsupported plugin permission: TEXT".
  std::expected<std::vector<std::pair<std::string, runtime::permissions::PermissionMode>>, std::string>
  permission_specs(const AllowedTools& allowed) const;

  bool has_runtime_tool(std::string_view name) const;

  // The --allowedTools values: no values means no restriction; each value
  // is split at commas and white space, pieces are matched loosely
  // (normalize_tool_name) against the known names and the short forms read,
  // write, edit, glob and grep. Fails with "unsupported tool in
  // --allowedTools: PIECE (expected one of: NAMES)".
  std::expected<AllowedTools, std::string> normalize_allowed_tools(const std::vector<std::string>& values) const;

  // Runs a built-in tool (through the dispatcher, with this registry's
  // enforcer) or a plugin tool; anything else: "unsupported tool: NAME".
  ToolResult execute_with_abort_and_context(std::string_view name, const nlohmann::json& input, Abort abort,
                                            CallContext context) const;

  // The deferred built-in tools, then runtime, then plugin tools.
  std::vector<SearchableToolSpec> searchable_tool_specs() const;

  ToolSearchOutput search(std::string_view query, std::size_t max_results,
                          std::optional<std::vector<std::string>> pending_mcp_servers,
                          std::optional<api::types::JsonValue> mcp_degraded) const;

  const std::vector<PluginTool>& plugin_tools() const { return plugin_tools_; }
  const std::vector<RuntimeToolDefinition>& runtime_tools() const { return runtime_tools_; }

 private:
  // Immutable once set, so sharing them between copies equals copying them.
  std::shared_ptr<const ToolHandlers> handlers_;
  std::shared_ptr<const ToolPermissionEnforcer> enforcer_;
  std::vector<PluginTool> plugin_tools_;
  std::vector<RuntimeToolDefinition> runtime_tools_;
};

// "read-only", "workspace-write", "danger-full-access" (exact); anything
// else fails with "unsupported plugin permission: TEXT".
std::expected<runtime::permissions::PermissionMode, std::string> permission_mode_from_plugin(std::string_view text);

}  // namespace tools
