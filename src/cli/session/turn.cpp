#include "cli/session/turn.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/admin/git.h"
#include "cli/client/plan_review.h"
#include "cli/client/terminal_view.h"
#include "cli/render/markdown.h"
#include "cli/render/spinner.h"
#include "cli/render/status_line.h"
#include "cli/render/tool_format.h"
#include "cli/render/tool_result.h"
#include "cli/session/prompters.h"
#include "cli/session/session_controller.h"
#include "cli/term/handover.h"
#include "runtime/config/model_capabilities.h"
#include "runtime/session/usage.h"
#include "support/diagnostic_line.h"
#include "support/workspace.h"

namespace velq {

namespace {

std::string auto_compaction_notice(std::size_t removed) {
  return "[auto-compacted: removed " + std::to_string(removed) + " messages]";
}

// Where the turn's tools work: the session's own root (a resumed session
// keeps the directory it was made in), else the directory velq runs in.
support::Workspace turn_workspace(const SessionController& live) {
  const auto& root = live.runtime().engine().session().workspace_root;
  return support::Workspace(root && !root->empty() ? *root : live.workspace());
}

}  // namespace

nlohmann::json turn_usage_json(const runtime::session::MessageUsage& usage) {
  return nlohmann::json{{"input_tokens", usage.input_tokens},
                        {"output_tokens", usage.output_tokens},
                        {"cache_creation_input_tokens", usage.cache_creation_input_tokens},
                        {"cache_read_input_tokens", usage.cache_read_input_tokens}};
}

nlohmann::json compact_turn_json(const std::string& model, const runtime::conversation::TurnSummary& summary) {
  return nlohmann::json{{"compact", true},
                        {"message", cli::api_client::final_assistant_text(summary)},
                        {"model", model},
                        {"usage", turn_usage_json(summary.usage)}};
}

nlohmann::json full_turn_json(const std::string& model, const runtime::conversation::TurnSummary& summary) {
  nlohmann::json auto_compaction = nullptr;
  if (summary.auto_compaction) {
    auto removed = summary.auto_compaction->removed_message_count;
    auto_compaction = {{"removed_messages", removed}, {"notice", auto_compaction_notice(removed)}};
  }
  return nlohmann::json{
      {"auto_compaction", auto_compaction},
      {"estimated_cost", runtime::usage::format_usd(estimate_turn_cost(model, summary.usage))},
      {"iterations", summary.iterations},
      {"message", cli::api_client::final_assistant_text(summary)},
      {"model", model},
      {"prompt_cache_events", cli::api_client::collect_prompt_cache_events(summary)},
      {"tool_results", cli::api_client::collect_tool_results(summary)},
      {"tool_uses", cli::api_client::collect_tool_uses(summary)},
      {"usage", turn_usage_json(summary.usage)},
  };
}

namespace {

// The turn's outcome as the front ends see it: a failed write to the view
// fails the turn like a failed request.
std::expected<runtime::conversation::TurnSummary, std::string> turn_outcome(
    std::expected<runtime::conversation::TurnSummary, runtime::agent::AgentError> result,
    const cli::view::TerminalView* view) {
  if (!result) return std::unexpected(std::move(result.error().text));
  if (view != nullptr && view->write_error()) return std::unexpected(*view->write_error());
  return std::move(*result);
}

// The spinner of a classic turn as one of the terminal's owners: while a
// prompt, menu or question of the turn has the terminal its line is off, so
// no redraw erases what is asked or typed; afterwards it draws again unless
// it was paused already.
class SpinnerOwner final : public term::TerminalOwner {
 public:
  explicit SpinnerOwner(render::SpinnerRef spinner) : spinner_(std::move(spinner)) {}
  void release() override {
    was_paused_ = spinner_.shared()->paused.load();
    if (!was_paused_) spinner_.pause();
    // The wait for the user does not count as the turn's time.
    spinner_.hold_for_user();
  }
  void reclaim() override {
    spinner_.release_for_user();
    if (!was_paused_) spinner_.resume();
  }

 private:
  render::SpinnerRef spinner_;
  bool was_paused_ = false;
};

}  // namespace

std::expected<void, std::string> run_turn(SessionController& live, const std::string& input) {
  auto started = std::chrono::steady_clock::now();
  auto signal = live.next_turn_signal();
  auto monitor = live.watch_turn(signal);

  render::SpinnerHandle spinner("🦀 Thinking...", live.config().model, render::parse_token_budget(input));
  term::OwnerRegistration spinner_owner(std::make_shared<SpinnerOwner>(spinner.ref()));
  // A retry notice takes the spinner's line away first, so it stands on a
  // line of its own above the spinner.
  support::DiagnosticLineRoute notices([ref = spinner.ref()](std::string_view line) {
    ref.suspend([&] {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    });
  });
  // ExitPlanMode is reviewed with the user in the REPLs.
  std::optional<cli::tool_executor::TerminalPlanReviewer> reviewer;
  if (live.plan_review()) reviewer.emplace();
  auto view_options = cli::view::stdout_view_options();
  view_options.spinner = spinner.ref();
  view_options.abort = signal;
  cli::view::TerminalView view(std::move(view_options));

  CliPermissionPrompter prompter(live.config().permission_mode);
  CliHookProgressReporter hook_progress;
  runtime::conversation::TurnContext context{.workspace = turn_workspace(live)};
  context.observer = &view;
  runtime::permissions::UnattendedPermissionPrompter nobody;
  context.prompter = live.unattended() ? static_cast<runtime::permissions::PermissionPrompter*>(&nobody) : &prompter;
  context.abort = signal;
  context.hook_progress = &hook_progress;
  context.plan_reviewer = reviewer ? &*reviewer : nullptr;
  // A failed turn is taken back by the agent (the session file too).
  auto result = turn_outcome(live.runtime().agent().run_turn(input, context), &view);
  // Both per-turn threads are told at once, so their wake-ups overlap.
  spinner.request_stop();
  monitor.stop();
  live.note_exit_request(monitor);
  // A plan approved during a failed turn is not carried out.
  auto plan = reviewer ? reviewer->take_pending_plan() : std::nullopt;

  if (!result) {
    spinner.fail("❌ Request failed");
    return std::unexpected(result.error());
  }
  if (result->cancelled) {
    spinner.fail("⏹ Cancelled");
  } else {
    spinner.clear();
    if (result->auto_compaction) live.out_println(auto_compaction_notice(result->auto_compaction->removed_message_count));
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (auto timeline = cli::format::format_tool_timeline(result->tool_results, elapsed)) live.out_println(*timeline);
    // The status line is for a person: beside the answer on a terminal, on
    // standard error when only that is one, else nowhere (a pipe takes the
    // answer alone). Broken at words where the screen is narrower.
    const bool out_tty = ::isatty(STDOUT_FILENO) == 1;
    if (out_tty || ::isatty(STDERR_FILENO) == 1) {
      std::string status = turn_status_line(live, *result, elapsed);
      if (auto cols = cli::format::terminal_columns()) {
        std::string joined;
        for (const auto& row : cli::format::wrap_at_words(status, *cols)) {
          if (!joined.empty()) joined += '\n';
          joined += row;
        }
        status = std::move(joined);
      }
      if (out_tty) {
        live.out_println(status);
      } else {
        live.err_println(status);
      }
    }
  }
  if (result->auto_compaction) live.note_compaction();
  if (auto r = live.save_if_changed(); !r) return r;
  return run_pending_plan(live, std::move(plan), [&live](const std::string& prompt) { return run_turn(live, prompt); });
}

std::string plan_execution_prompt(const std::string& plan) { return "Implement the following plan:\n\n" + plan; }

std::expected<void, std::string> run_pending_plan(
    SessionController& live, std::optional<std::string> plan,
    const std::function<std::expected<void, std::string>(const std::string&)>& run) {
  // Nothing more runs once the user asked to leave.
  if (!plan || live.exit_requested()) return {};
  // A fresh conversation, saved over the same session file after its turn.
  auto fresh = runtime::session::Session::create();
  fresh.workspace_root = live.runtime().engine().session().workspace_root;
  live.replace_conversation(std::move(fresh));
  return run(plan_execution_prompt(*plan));
}

namespace {

// The plan review of a full-screen turn: the review text goes to the output
// area and the choice is asked in the question view.
cli::tool_executor::PlanReviewTerminal fullscreen_plan_review_terminal(const FullscreenIo& io) {
  cli::tool_executor::PlanReviewTerminal terminal;
  terminal.stdin_is_terminal = [] { return true; };
  terminal.choice_in_view = true;
  terminal.write = [out = io.output](std::string_view text) -> std::expected<void, std::string> {
    (void)out.write(text);
    return {};
  };
  terminal.read_line = [io]() -> std::expected<std::optional<std::string>, std::string> {
    // Ends the "Your choice" line so later output starts on a line of its own.
    (void)io.output.write("\n");
    repl_ui::QuestionPromptView view;
    view.prompt = "Choose an action";
    view.options = {{"Clear context & execute plan", "1", std::nullopt, false},
                    {"Keep context & execute", "2", std::nullopt, false},
                    {"Keep planning (provide feedback)", "3", std::nullopt, false}};
    view.total = 1;
    auto answer = ask_in_question_view(io.commands, io.pending_answer, std::move(view));
    // A cancelled question is the end of input: the review keeps planning.
    if (!answer) return std::nullopt;
    io.commands.clear_question();
    return std::move(*answer);
  };
  return terminal;
}

}  // namespace

std::expected<void, std::string> run_turn_fullscreen(SessionController& live, const std::string& input,
                                                     const FullscreenIo& io) {
  auto started = std::chrono::steady_clock::now();
  auto signal = live.next_turn_signal();
  auto monitor = live.watch_turn(signal);

  auto spinner_state = io.spinner;  // copies share the interface's cells
  spinner_state.start_turn("🦀 Thinking...", live.config().model, render::parse_token_budget(input));
  std::optional<cli::tool_executor::TerminalPlanReviewer> reviewer;
  if (live.plan_review()) reviewer.emplace(fullscreen_plan_review_terminal(io));
  // Streamed text is joined into lines by the interface; tool blocks and
  // progress lines are whole lines. Pausing the spinner over the interface's
  // counters never draws on the terminal.
  cli::view::TerminalViewOptions view_options;
  view_options.out = cli::output::channel_writer([out = io.output](std::string text) {
    (void)out.write(text);
    return true;
  });
  view_options.lines = io.output.line_sender();
  view_options.spinner = render::SpinnerRef::detached(io.spinner.shared());
  view_options.width = cli::api_client::terminal_layout_width();
  view_options.width_now = cli::api_client::terminal_layout_width;
  view_options.abort = signal;
  cli::view::TerminalView view(std::move(view_options));

  FullscreenPermissionPrompter prompter(io.output, io.commands, io.pending_answer);
  FullscreenQuestionPrompter questions(io.commands, io.pending_answer);
  CliHookProgressReporter hook_progress([out = io.output](const std::string& line) { out.println(line); });
  runtime::conversation::TurnContext context{.workspace = turn_workspace(live)};
  context.observer = &view;
  context.prompter = &prompter;
  context.questions = &questions;
  context.abort = signal;
  context.hook_progress = &hook_progress;
  context.plan_reviewer = reviewer ? &*reviewer : nullptr;
  auto result = turn_outcome(live.runtime().agent().run_turn(input, context), &view);
  monitor.stop();
  io.spinner.active().store(false);
  auto plan = reviewer ? reviewer->take_pending_plan() : std::nullopt;

  if (!result) return std::unexpected(result.error());
  if (result->cancelled) {
    io.output.println("\x1b[31m⏹ Cancelled\x1b[0m");
  } else {
    if (result->auto_compaction)
      io.output.println(auto_compaction_notice(result->auto_compaction->removed_message_count));
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (auto timeline = cli::format::format_tool_timeline(result->tool_results, elapsed)) io.output.println(*timeline);
    io.commands.set_status_line(turn_status_line(live, *result, elapsed));
  }
  if (result->auto_compaction) live.note_compaction();
  if (auto r = live.save_if_changed(); !r) return r;
  return run_pending_plan(live, std::move(plan),
                          [&live, &io](const std::string& prompt) { return run_turn_fullscreen(live, prompt, io); });
}

std::string turn_status_line(const SessionController& live, const runtime::conversation::TurnSummary& summary,
                             std::chrono::steady_clock::duration elapsed) {
  const auto& tracker = live.runtime().engine().usage_tracker();
  const std::string& answering = summary.model ? *summary.model : live.config().model;
  auto window = runtime::model_capabilities::context_window_or_default(answering);
  std::optional<std::uint32_t> window32;
  if (window > 0) window32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(window, UINT32_MAX));
  std::optional<std::string> branch;
  branch = cli::git::resolve_git_branch_for(live.workspace());
  return cli::format::format_turn_status_line_with_branch(live.config().model, tracker.turns(), summary.usage,
                                                          tracker.cumulative(), window32, elapsed, branch);
}

std::expected<void, std::string> run_turn_with_output(SessionController& live, const std::string& input,
                                                      TurnOutput output, bool compact) {
  if (output == TurnOutput::Text && !compact) return run_turn(live, input);
  auto signal = live.next_turn_signal();
  auto monitor = live.watch_turn(signal);

  std::unique_ptr<runtime::permissions::PermissionPrompter> prompter;
  if (compact && ::isatty(STDIN_FILENO) != 1)
    prompter = std::make_unique<AutoDenyPermissionPrompter>();
  else
    // Under JSON output standard output carries the result object alone.
    prompter = std::make_unique<CliPermissionPrompter>(
        live.config().permission_mode, PromptIo::from_process(output == TurnOutput::Json ? stderr : stdout));
  // Nothing watches: the one JSON object (or the final text) is all there is.
  runtime::conversation::TurnContext context{.workspace = turn_workspace(live)};
  context.prompter = prompter.get();
  context.abort = signal;
  auto result = turn_outcome(live.runtime().agent().run_turn(input, context), nullptr);
  monitor.stop();
  live.note_exit_request(monitor);
  if (!result) return std::unexpected(result.error());
  if (result->auto_compaction) live.note_compaction();
  if (auto r = live.save_if_changed(); !r) return r;
  // Asked to leave: the aborted turn's result is not printed.
  if (live.exit_requested()) return {};
  if (output == TurnOutput::Text) {
    live.out_println(cli::api_client::final_assistant_text(*result));
  } else if (compact) {
    live.out_println(compact_turn_json(live.config().model, *result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    live.out_println(full_turn_json(live.config().model, *result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return {};
}

}  // namespace velq
