// `velq mcp serve`: the built-in tools offered over MCP on standard input
// and output. Reached by the subcommand, by "/mcp serve" as the first
// argument and by `/mcp serve` in the REPL.
#pragma once

#include <expected>
#include <string>

#include "cli/client/skill_lookup.h"
#include "runtime/config/permission_mode.h"
#include "runtime/mcp/mcp_server.h"

namespace runtime::permissions {
class PermissionPolicy;
}

namespace velq {

// Serves until standard input ends. Every call passes the permission policy
// of `mode` and the working directory's settings with no one to ask: what
// would need approval is refused as a tool error. Fails before reading when
// the settings cannot be loaded, and with the stream error that ended it.
// `skill_plugins` gives the Skill tool the plugins of a working directory.
std::expected<void, std::string> run_mcp_serve(runtime::permissions::PermissionMode mode,
                                               const cli::SkillPluginsFor& skill_plugins);

// Name "velq", the version, the catalogue's tools in order (name,
// description, input schema; built when first listed) and `handler`.
runtime::mcp_server::McpServerSpec mcp_serve_spec(runtime::mcp_server::ToolHandler handler);

// The one way a served call reaches a tool: the policy first, then the
// built-in dispatch without an abort signal or turn context.
std::expected<std::string, std::string> run_served_tool(const runtime::permissions::PermissionPolicy& policy,
                                                        std::string_view name, const nlohmann::json& arguments);

}  // namespace velq
