// The command line's tool executor: every tool call of a command-line turn
// passes through execute_with_context, which enforces --allowedTools, reads
// the input as JSON, answers by the tool's traits (tools::ToolTraits) the
// tools that ask the user (with a question prompter), are reviewed as a plan
// (interactive turns) or search the session's tools, runs the runtime (MCP)
// tools itself, and sends everything else to the tool registry. The
// executor draws no tool call itself: the turn's observer shows the calls,
// their results and MCP progress. Two dialogues do talk to the user from
// inside a call: the question prompter of AskUserQuestion, and the turn's
// plan reviewer, which writes the ExitPlanMode review to its terminal
// (standard output by default) and reads the choice.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/client/mcp_tools.h"
#include "cli/client/plan_review.h"
#include "runtime/config/feature_config.h"
#include "runtime/conversation/permissions.h"
#include "runtime/conversation/tool_executor.h"
#include "support/abort_signal.h"
#include "tools/registry.h"

namespace velq::cli::tool_executor {

class CliToolExecutor final : public runtime::conversation::ToolExecutor {
 public:
  // ExitPlanMode is reviewed through the turn's plan reviewer, when it has
  // one; every call stops on its context's abort signal.
  CliToolExecutor(tools::AllowedTools allowed_tools, tools::GlobalToolRegistry registry,
                  std::shared_ptr<mcp::SharedMcpState> mcp_state);

  std::expected<std::string, runtime::conversation::ToolError> execute_with_context(
      std::string_view tool_name, std::string_view input,
      const runtime::conversation::ToolDispatchContext& context) override;

  // The tools the calls that follow dispatch to (an MCP server came or went).
  void set_tool_registry(tools::GlobalToolRegistry registry) { registry_ = std::move(registry); }

  // Told after EnterPlanMode or ExitPlanMode ran, with whether plan mode is
  // on for the workspace now, so the session's mode follows at once.
  void set_plan_mode_listener(std::function<void(bool active)> listener) {
    plan_mode_listener_ = std::move(listener);
  }

  const tools::AllowedTools& allowed_tools() const { return allowed_tools_; }
  const tools::GlobalToolRegistry& tool_registry() const { return registry_; }
  const std::shared_ptr<mcp::SharedMcpState>& mcp_state() const { return mcp_state_; }

 private:
  std::expected<std::string, std::string> run_registry_tool(std::string_view tool_name, const nlohmann::json& input,
                                                            const runtime::conversation::ToolDispatchContext& context);

  tools::AllowedTools allowed_tools_;
  tools::GlobalToolRegistry registry_;
  std::shared_ptr<mcp::SharedMcpState> mcp_state_;
  std::function<void(bool)> plan_mode_listener_;
};

// The session's permission policy: the active mode, the configured rules,
// the memory directory's allow rules, every tool's required mode and the
// session's plan mode (when it has one).
std::expected<runtime::permissions::PermissionPolicy, std::string> permission_policy(
    runtime::permissions::PermissionMode mode, const runtime::config::RuntimeFeatureConfig& features,
    const tools::GlobalToolRegistry& registry, const std::filesystem::path& cwd,
    std::shared_ptr<const runtime::permissions::SessionPlanMode> plan_mode = nullptr);

// A session's plan mode as its front end follows EnterPlanMode and
// ExitPlanMode (one per session, shared by its policies).
class FollowedPlanMode final : public runtime::permissions::SessionPlanMode {
 public:
  using PermissionMode = runtime::permissions::PermissionMode;
  // Reads the mode the settings give at the moment.
  using SettingsMode = std::function<std::optional<PermissionMode>()>;

  // The plan mode of a new session in `cwd` running in `mode`. A session
  // whose mode came from the settings (`mode_typed` false, and no mode in
  // VELLOQ_PERMISSION_MODE) while they hold EnterPlanMode's plan mode
  // begins in plan mode with a mode to go back to: the one EnterPlanMode
  // replaced, else workspace-write (the least EnterPlanMode runs in).
  static std::shared_ptr<FollowedPlanMode> for_session(PermissionMode mode, bool mode_typed,
                                                       const std::filesystem::path& cwd);

  // Plan mode on from the start: `mode` is the one to go back to, never
  // wider than what `settings_mode` reads once ExitPlanMode has put the
  // settings back.
  void begin(PermissionMode mode, SettingsMode settings_mode);
  // EnterPlanMode or ExitPlanMode left plan mode `active` in a session
  // running in `current`: the mode it runs in from now on (read-only in
  // plan mode, the replaced one once it is left), or none for no change.
  // Called between tool calls.
  std::optional<PermissionMode> follow(bool active, PermissionMode current);

 private:
  std::mutex mutex_;
  SettingsMode settings_mode_;
};

}  // namespace velq::cli::tool_executor
