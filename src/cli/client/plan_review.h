// ExitPlanMode reviewed with the user before plan mode ends, and ToolSearch
// answered with the MCP state's pending servers and degraded report.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "cli/client/mcp_tools.h"
#include "runtime/conversation/observer.h"
#include "runtime/conversation/tool_executor.h"
#include "runtime/conversation/turn_context.h"
#include "tools/registry.h"

namespace velq::cli::tool_executor {

inline constexpr std::string_view kNoPlanText = "(no plan text available)";
inline constexpr std::string_view kKeepPlanningError =
    "User chose to continue planning. Please ask the user for feedback and refine the plan based on their input.";

// The text blocks of the context's assistant message joined with no
// separator, or "(no plan text available)".
std::string plan_text_from_context(const runtime::conversation::ToolDispatchContext& context);

// Everything shown before the choice prompt, line feeds included.
std::string format_plan_review(std::string_view plan);
// The review above a dialog that asks the choice: the heading and the whole
// plan rendered as Markdown, indented and wrapped at spaces to `width`
// terminal cells, ending without a line feed.
std::string format_plan_review_for_dialog(std::string_view plan, std::size_t width);

// The terminal the review talks to.
struct PlanReviewTerminal {
  std::function<bool()> stdin_is_terminal;
  // Writes and flushes standard output.
  std::function<std::expected<void, std::string>(std::string_view)> write;
  // One line of standard input; none at its end.
  std::function<std::expected<std::optional<std::string>, std::string>()> read_line;
  // The choice is asked in a dialog of its own (the full-screen interface's
  // question view): the review then shows the plan rendered as Markdown,
  // without the text menu and the "Your choice" prompt.
  bool choice_in_view = false;

  static PlanReviewTerminal process();
};

// The review of one ExitPlanMode call; `run_exit_plan_mode` runs the
// registry's tool. Choice 1 puts the plan in `pending_plan` (replacing one
// already there). The observer (may be null) is told the dialogue's start
// and end, so live status stops drawing meanwhile.
std::expected<std::string, std::string> review_exit_plan_mode(
    std::string_view plan, const PlanReviewTerminal& terminal,
    const std::function<std::expected<std::string, std::string>()>& run_exit_plan_mode,
    runtime::conversation::RuntimeObserver* observer, std::optional<std::string>& pending_plan);

// The review of a turn's ExitPlanMode calls with the user, through
// `terminal` (the process's standard input and output by default). The plan
// approved with "Clear context & execute plan" is kept for the front end.
class TerminalPlanReviewer final : public runtime::conversation::PlanReviewer {
 public:
  explicit TerminalPlanReviewer(PlanReviewTerminal terminal = PlanReviewTerminal::process())
      : terminal_(std::move(terminal)) {}

  std::expected<std::string, std::string> review(
      std::string_view plan, const std::function<std::expected<std::string, std::string>()>& run,
      runtime::conversation::RuntimeObserver* observer) override {
    return review_exit_plan_mode(plan, terminal_, run, observer, pending_plan_);
  }
  // The approved plan, taken out (none left behind).
  std::optional<std::string> take_pending_plan() { return std::exchange(pending_plan_, std::nullopt); }

 private:
  PlanReviewTerminal terminal_;
  std::optional<std::string> pending_plan_;
};

// ToolSearch: "query" (required) and "max_results" (5 when absent).
std::expected<std::string, std::string> execute_tool_search(const tools::GlobalToolRegistry& registry,
                                                             mcp::SharedMcpState* mcp_state,
                                                             const nlohmann::json& input);

}  // namespace velq::cli::tool_executor
