// EnterPlanMode and ExitPlanMode: a worktree-local permissions.defaultMode
// of "plan", with the value it replaced kept in
// .orvane/velloq/tool-state/plan-mode.json beside the local settings file so
// that ExitPlanMode can put it back. A plan mode switched on or off by other
// means (the Config tool, the user) is left alone.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "tools/tool_handlers.h"

namespace tools {

// Each acts on the local settings of `workspace`.
ToolResult run_enter_plan_mode(const std::filesystem::path& workspace);
ToolResult run_exit_plan_mode(const std::filesystem::path& workspace);

// <workspace>/.orvane/velloq/tool-state/plan-mode.json.
std::expected<std::filesystem::path, std::string> plan_mode_state_file(const std::filesystem::path& workspace);

// The mode label ExitPlanMode would put back now, when it would restore a
// string value. The state file lies in the workspace, where the model can
// write, so the permission step weighs this value like a Config write of
// permissions.defaultMode.
std::optional<std::string> exit_plan_mode_restored_label(const std::filesystem::path& workspace);

// Whether the worktree-local mode is the "plan" EnterPlanMode set (its
// state kept beside it), so that ExitPlanMode would put another back.
bool plan_mode_override_active(const std::filesystem::path& workspace);

}  // namespace tools
