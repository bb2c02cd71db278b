// The command line's tool executor: every tool call of a command-line turn
// passes through execute_with_context, which enforces --allowedTools, reads
// the input as JSON, answers AskUserQuestion (with a question prompter),
// the ExitPlanMode review (interactive turns), ToolSearch and the runtime
// (MCP) tools itself, and sends everything else to the tool registry. While
// a tool runs it shows shell and MCP progress lines; a finished call is shown
// as a result block.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/client/mcp_tools.h"
#include "cli/client/output.h"
#include "cli/client/plan_review.h"
#include "cli/render/spinner.h"
#include "runtime/config/feature_config.h"
#include "runtime/conversation/conversation.h"
#include "runtime/conversation/permissions.h"
#include "runtime/conversation/question_prompter.h"
#include "runtime/workspace/bash.h"
#include "support/abort_signal.h"
#include "tools/registry.h"

namespace velq::cli::tool_executor {

using output::OutputLineSender;

class CliToolExecutor final : public runtime::conversation::ToolExecutor {
 public:
  // No output channel, spinner, prompter or abort signal; no plan review.
  CliToolExecutor(tools::AllowedTools allowed_tools, tools::GlobalToolRegistry registry,
                  std::shared_ptr<mcp::SharedMcpState> mcp_state, bool emit_output);

  std::expected<std::string, runtime::conversation::ToolError> execute_with_context(
      std::string_view tool_name, std::string_view input,
      const runtime::conversation::ToolDispatchContext& context) override;

  void set_hook_abort_signal(support::AbortSignal signal) override { abort_signal_ = std::move(signal); }

  // Set by the live session for its turns.
  void set_output_lines(std::optional<OutputLineSender> sender) { output_lines_ = std::move(sender); }
  void set_spinner(std::optional<render::SpinnerRef> spinner) { spinner_ = std::move(spinner); }
  void set_question_prompter(std::unique_ptr<runtime::permissions::QuestionPrompter> prompter) {
    question_prompter_ = std::move(prompter);
  }
  void set_plan_review(bool on) { plan_review_ = on; }
  void set_emit_output(bool on) { emit_output_ = on; }
  // Test seams: the stand-in for standard output and for the review's terminal.
  void set_terminal(std::shared_ptr<output::OutputWriter> terminal) { terminal_ = std::move(terminal); }
  void set_plan_review_terminal(PlanReviewTerminal terminal) { review_terminal_ = std::move(terminal); }

  const tools::AllowedTools& allowed_tools() const { return allowed_tools_; }
  const tools::GlobalToolRegistry& tool_registry() const { return registry_; }
  const std::shared_ptr<mcp::SharedMcpState>& mcp_state() const { return mcp_state_; }
  const std::optional<support::AbortSignal>& abort_signal() const { return abort_signal_; }
  bool emit_output() const { return emit_output_; }
  bool plan_review() const { return plan_review_; }

  // Progress callbacks delivering to the channel when there is one, else
  // through the spinner (or straight to the terminal without one).
  static runtime::bash::BashProgressCallback make_bash_progress_callback(
      std::optional<OutputLineSender> output_lines, std::optional<render::SpinnerRef> spinner,
      std::shared_ptr<output::OutputWriter> terminal = nullptr);
  static mcp::McpProgressCallback make_mcp_progress_callback(std::optional<OutputLineSender> output_lines,
                                                             std::optional<render::SpinnerRef> spinner,
                                                             std::shared_ptr<output::OutputWriter> terminal = nullptr);

 private:
  std::expected<std::string, std::string> run_registry_tool(std::string_view tool_name, const nlohmann::json& input,
                                                            const runtime::conversation::ToolDispatchContext& context);

  tools::AllowedTools allowed_tools_;
  tools::GlobalToolRegistry registry_;
  std::shared_ptr<mcp::SharedMcpState> mcp_state_;
  std::optional<OutputLineSender> output_lines_;
  std::optional<render::SpinnerRef> spinner_;
  std::unique_ptr<runtime::permissions::QuestionPrompter> question_prompter_;
  std::optional<support::AbortSignal> abort_signal_;
  bool emit_output_ = true;
  bool plan_review_ = false;
  std::shared_ptr<output::OutputWriter> terminal_;
  std::optional<PlanReviewTerminal> review_terminal_;
};

// "  \x1b[2m⟳ LAST LINE  (N lines, SIZE)\x1b[0m"; none for blank output.
std::optional<std::string> format_bash_progress_line(const runtime::bash::BashProgress& progress);

// The session's permission policy: the active mode, the configured rules,
// the memory directory's allow rules and every tool's required mode.
std::expected<runtime::permissions::PermissionPolicy, std::string> permission_policy(
    runtime::permissions::PermissionMode mode, const runtime::config::RuntimeFeatureConfig& features,
    const tools::GlobalToolRegistry& registry, const std::filesystem::path& cwd);

}  // namespace velq::cli::tool_executor
