// The built-in tool catalogue: the 37 tools velq itself offers the model,
// each with its description, JSON input schema and required permission mode.
//
// The catalogue is built afresh on every call and keeps no state, so the cron
// switch (VELLOQ_DISABLE_CRON_TOOLS) takes effect at the next call.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/types.h"
#include "runtime/config/permission_mode.h"

namespace tools {

using runtime::permissions::PermissionMode;

// What a built-in tool needs from the front end that runs it beyond its
// handler, set on the tool's catalogue row: an executor branches on these,
// never on a tool's name.
struct ToolTraits {
  // Answered on the turn's question prompter, when it has one.
  bool asks_the_user = false;
  // The turn's plan reviewer, when it has one, shows the call's plan and
  // runs it.
  bool reviewed_as_plan = false;
  // Searches the session's own tools (its MCP and plugin tools too).
  bool searches_session_tools = false;
  // Its result says whether plan mode is on ("active"), which the session's
  // mode follows.
  bool switches_plan_mode = false;
  bool operator==(const ToolTraits&) const = default;
};

struct ToolSpec {
  std::string_view name;         // fixed text; unique, case-sensitive
  std::string_view description;  // fixed text
  // A JSON Schema object; object keys in ascending byte order.
  api::types::JsonValue input_schema;
  PermissionMode required_permission = PermissionMode::DangerFullAccess;
  ToolTraits traits{};
};

// The 37 entries in catalogue order (bash first, MCP last), or the 34 left
// without CronCreate, CronDelete and CronList while cron_tools_disabled().
std::vector<ToolSpec> mvp_tool_specs();

// The catalogue's specifications whose name is in `allowed`, in catalogue
// order: all without a set, none with an empty one.
std::vector<ToolSpec> tool_specs_for_allowed_tools(const std::optional<std::set<std::string>>& allowed);

// The catalogue's names in the same order and under the same cron filter,
// without building any schema.
std::vector<std::string_view> mvp_tool_names();

// Each name of mvp_tool_names() with its required permission mode, again
// without building any schema (a permission policy needs no more).
std::vector<std::pair<std::string_view, PermissionMode>> mvp_tool_permissions();

// The traits of the built-in tool `name` (cron switch or not), without
// building any schema; none set for any other name.
ToolTraits builtin_tool_traits(std::string_view name);

// mvp_tool_specs() without the six workspace tools (bash, read_file,
// write_file, edit_file, glob_search, grep_search).
std::vector<ToolSpec> deferred_tool_specs();

// True when VELLOQ_DISABLE_CRON_TOOLS, trimmed of white space, is set to
// anything but "", "0" or "false" (ASCII case ignored).
bool cron_tools_disabled();

// Whether `name` is one of the six workspace tools that the tool search
// never offers.
bool is_workspace_tool(std::string_view name);

// CronCreate, CronDelete, CronList.
bool is_cron_tool(std::string_view name);

}  // namespace tools
