/*
 * Asks the user to approve a plan before the tool that leaves plan mode runs, and answers tool
 * searches. The review prints the plan, reads one line and turns it into a decision: "1" and "2"
 * run the tool, with "1" also saving the plan for later, and other answers return an error that
 * asks for more planning. Terminal access goes through the function fields of PlanReviewTerminal,
 * so the same flow serves the plain prompt and a separate dialog. The search copies the MCP
 * state's reports under its mutex and passes them to the registry.
 */
#include "cli/client/plan_review.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/client/text_layout.h"
#include "cli/render/markdown.h"
#include "cli/render/neutralize.h"
#include "cli/term/handover.h"
#include "cli/term/stdin_lines.h"
#include "json/record.h"
#include "support/text.h"

namespace velq::cli::tool_executor {
namespace {

// The search input as decoded from JSON. max_results stays optional here so that the default is
// applied where the search is made.
struct ToolSearchRequest {
  std::string query;
  std::optional<std::uint64_t> max_results;
  static const json::Table<ToolSearchRequest>& json_table() {
    static const json::Table<ToolSearchRequest> t{"ToolSearchRequest",
                                                  json::field("query", &ToolSearchRequest::query, json::text),
                                                  json::field("max_results", &ToolSearchRequest::max_results, json::u64)};
    return t;
  }
};

// Splits at line feeds and drops one carriage return before each, so "a\r\nb\n" gives "a" and "b"
// with no empty last line. A carriage return on an unterminated last line stays. The results are
// views into `text`, which must outlive them.
std::vector<std::string_view> plan_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

std::string plan_text_from_context(const runtime::conversation::ToolDispatchContext& context) {
  std::string text;
  // Without an assistant message the text stays empty, and the placeholder is returned just as for
  // a message with no text.
  if (context.assistant_message) {
    for (const auto& block : context.assistant_message->blocks)
      if (const auto* t = std::get_if<runtime::session::TextBlock>(&block)) text += t->text;
  }
  return text.empty() ? std::string(kNoPlanText) : text;
}

std::string format_plan_review(std::string_view plan) {
  std::string out = "\n\x1b[1m\U0001f4cb Plan ready for review:\x1b[0m\n\n";
  auto lines = plan_lines(plan);
  // Shows at most 20 lines; a plan of 25 prints 20 and then "... (5 more lines)". Each line is
  // neutralized before the styling is added, so control characters in the plan can't act on the
  // terminal while the dim codes still do.
  for (std::size_t i = 0; i < lines.size() && i < 20; ++i) out += fmt::format("  \x1b[2m{}\x1b[0m\n", render::neutralize(lines[i], render::LineBreaks::visible));
  if (lines.size() > 20) out += fmt::format("  \x1b[2m... ({} more lines)\x1b[0m\n", lines.size() - 20);
  out += "\n\x1b[1mChoose an action:\x1b[0m\n";
  out += "  \x1b[36m[1]\x1b[0m Clear context & execute plan\n";
  out += "  \x1b[36m[2]\x1b[0m Keep context & execute\n";
  out += "  \x1b[36m[3]\x1b[0m Keep planning (provide feedback)\n\n";
  return out;
}

std::string format_plan_review_for_dialog(std::string_view plan, std::size_t width) {
  std::string out = "\n\x1b[1m\U0001f4cb Plan ready for review:\x1b[0m\n\n";
  // Trailing line feeds are removed after rendering, since the dialog follows directly below.
  std::string rendered = render::TerminalRenderer(render::RenderEnvironment::from_process()).render_markdown(plan);
  while (!rendered.empty() && rendered.back() == '\n') rendered.pop_back();
  // Laid out as a reply is, every line under the continuation indent: the
  // interface prints lines as they are, and the terminal would break a
  // long one inside a word.
  api_client::ResponseGlyphState layout(width);
  // Must be set before apply: the layout then treats the reply's glyph as already shown and
  // indents the first line like the rest.
  layout.glyph_shown = true;
  return out + layout.apply(rendered);
}

// Binds the review to the process's own stdin and stdout. choice_in_view keeps its default of
// false, so the text menu and prompt are used.
PlanReviewTerminal PlanReviewTerminal::process() {
  PlanReviewTerminal t;
  t.stdin_is_terminal = [] { return ::isatty(STDIN_FILENO) == 1; };
  t.write = [](std::string_view text) -> std::expected<void, std::string> {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
      return std::unexpected(std::string(std::strerror(errno)));
    if (std::fflush(stdout) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  };
  // The abort monitor stops reading meanwhile; keys typed before the review
  // was drawn stay type-ahead, and a Ctrl-C cancels the turn.
  t.read_line = [] { return term::read_dialogue_answer("plan review cancelled"); };
  return t;
}

// A non-terminal stdin skips the review. Otherwise the plan is shown, an answer read, and the tool
// run only for "1" or "2".
std::expected<std::string, std::string> review_exit_plan_mode(
    std::string_view plan, const PlanReviewTerminal& terminal,
    const std::function<std::expected<std::string, std::string>()>& run_exit_plan_mode,
    runtime::conversation::RuntimeObserver* observer, std::optional<std::string>& pending_plan) {
  // Nobody can answer here, so the tool runs at once; the observer hears nothing and pending_plan
  // is left alone.
  if (!terminal.stdin_is_terminal()) return run_exit_plan_mode();
  if (observer != nullptr) observer->on_user_dialogue(true);
  // Ends the dialogue from a destructor, so the observer is told on each way out below, failed
  // writes and reads included.
  struct End {
    runtime::conversation::RuntimeObserver* o;
    ~End() {
      if (o != nullptr) o->on_user_dialogue(false);
    }
  } end{observer};

  // Display errors before the prompt are not the user's concern; the flush
  // before reading is.
  if (terminal.choice_in_view) {
    if (auto w = terminal.write(format_plan_review_for_dialog(plan, api_client::terminal_layout_width())); !w)
      return std::unexpected(w.error());
  } else {
    (void)terminal.write(format_plan_review(plan));
    if (auto w = terminal.write("\x1b[1mYour choice (1/2/3): \x1b[0m"); !w) return std::unexpected(w.error());
  }
  auto line = terminal.read_line();
  // A failed or cancelled read ends the review with its own error, before the tool has run.
  if (!line) return std::unexpected(line.error());
  // End of input becomes an empty choice, which falls through to "keep planning" and so never
  // counts as approval. Surrounding whitespace is ignored: " 1 " selects 1.
  std::string choice = *line ? std::string(support::text::trim_unicode_ws(**line)) : std::string();

  if (choice == "1" || choice == "2") {
    auto result = run_exit_plan_mode();
    // Checked before pending_plan is touched: if the tool fails, no plan is left behind for
    // execution and no confirmation is printed.
    if (!result) return result;
    if (choice == "1") {
      pending_plan = std::string(plan);
      (void)terminal.write("\x1b[32m\u2714 Plan confirmed. Will clear context and execute...\x1b[0m\n");
    } else {
      (void)terminal.write("\x1b[32m\u2714 Exiting plan mode, keeping context.\x1b[0m\n");
    }
    return result;
  }
  (void)terminal.write("\x1b[33m\u21a9 Staying in plan mode. Provide feedback to refine the plan.\x1b[0m\n");
  // Returned as an error although nothing failed, because the tool was not run and the text
  // carries the request for feedback.
  return std::unexpected(std::string(kKeepPlanningError));
}

std::expected<std::string, std::string> execute_tool_search(const tools::GlobalToolRegistry& registry,
                                                             mcp::SharedMcpState* mcp_state,
                                                             const nlohmann::json& input) {
  auto req = json::from_value<ToolSearchRequest>(input);
  if (!req) return std::unexpected("invalid tool input JSON: " + req.error());
  std::optional<std::vector<std::string>> pending;
  std::optional<api::types::JsonValue> degraded;
  if (mcp_state != nullptr && mcp_state->state) {
    // Both reports are read under one lock, so they describe the same moment; the lock is released
    // before the search starts.
    std::lock_guard lock(mcp_state->mutex);
    auto names = mcp_state->state->pending_servers();
    // An empty list is passed on as none, not as an empty list.
    if (!names.empty()) pending = std::move(names);
    degraded = mcp_state->state->degraded_report();
  }
  auto output = registry.search(req->query, static_cast<std::size_t>(req->max_results.value_or(5)), std::move(pending),
                                std::move(degraded));
  return tools::to_json_text(output);
}

}  // namespace velq::cli::tool_executor
