// The live session's reporting and prompt-driven slash commands, and the
// reports that `velq agents`, `velq plugins`, `velq mcp` and `velq skills`
// print without a session. In this build the action commands (/commit, /pr,
// /issue, /bughunter, /ultraplan) start no turn: each prints a fixed report
// naming the action, filled in with what the user typed and, for /commit and
// /pr, the state of the repository.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/session/session_controller.h"
#include "commands/skills_discovery.h"
#include "runtime/config/permission_mode.h"

namespace velq {

std::expected<void, std::string> print_status(const SessionController& live);
std::expected<void, std::string> print_sandbox_status(const SessionController& live);
// Needs no session: `velq agents` calls it too.
std::expected<void, std::string> print_agents(
    const std::optional<std::string>& args, bool json,
    const SessionController::Reports& reports = SessionController::Reports::stdio());
std::expected<void, std::string> print_mcp(const SessionController& live, const std::optional<std::string>& args,
                                           bool json);
// /mcp enable|disable|reconnect NAME on the running MCP servers: prints
// the state's answer or "Error: ..."; the hint when none are running.
std::expected<bool, std::string> control_mcp_server(SessionController& live, const std::string& action,
                                                    const std::string& name);
std::expected<bool, std::string> handle_plugins_command(SessionController& live,
                                                        const std::optional<std::string>& action,
                                                        const std::optional<std::string>& target);
// `velq plugins [ACTION] [TARGET]`: the report, or pretty JSON with the
// installed list when the action is list.
std::expected<void, std::string> print_plugins(const std::optional<std::string>& action,
                                               const std::optional<std::string>& target, bool json);
std::expected<void, std::string> run_commit(const SessionController& live);
std::expected<void, std::string> run_pr(const SessionController& live, const std::optional<std::string>& context);
void run_issue(const SessionController& live, const std::optional<std::string>& context);
void run_bughunter(const SessionController& live, const std::optional<std::string>& scope);
void run_ultraplan(const SessionController& live, const std::optional<std::string>& task);
std::expected<void, std::string> run_teleport(const SessionController& live, const std::string& target);
std::expected<void, std::string> run_debug_tool_call(const SessionController& live);
std::expected<void, std::string> edit_memory(const SessionController& live);

// The skills report of `cwd` (text, or pretty JSON) on standard output.
// The plugins' skill folders join: those of `plugins`, else of the plugins
// the settings of `cwd` enable.
std::expected<void, std::string> print_skills_for_outcome(
    const std::optional<std::string>& args, bool json, const std::filesystem::path& cwd,
    const SessionController::Reports& reports = SessionController::Reports::stdio(),
    const std::optional<std::vector<commands::SkillPlugin>>& plugins = std::nullopt);

// `velq mcp` and /mcp: "serve" runs the MCP serve mode (with `mode` for its
// tools, or the mode its own options give; `mode_typed` false: `mode` came
// from the settings, which may hold plan mode); anything else prints the MCP
// report of the current directory and its plugins, in text or pretty JSON.
// The exit status: 2 when serve's options are refused (one line on `err`),
// 1 only when a JSON report says "ok": false.
std::expected<int, std::string> print_mcp_report(
    const std::optional<std::string>& args, bool json, runtime::permissions::PermissionMode mode, bool mode_typed,
    const SessionController::Reports& reports = SessionController::Reports::stdio());

}  // namespace velq
