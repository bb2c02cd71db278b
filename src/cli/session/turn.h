// The three forms of a turn on the live session, one per kind of front end:
// the line-editor turn (spinner and summary lines on the terminal), the
// full-screen turn (everything through the interface's channels) and the
// one-shot turn of velq prompt (text, or one JSON object). Each runs one
// agent turn with its own observer and prompters, then saves the session;
// a plan approved with "Clear context & execute plan" runs as a further
// turn on a fresh conversation. Also the one-shot result objects of a
// finished turn (keys in lexicographic order, printed compactly on one line).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "cli/session/prompters.h"
#include "cli/term/repl_ui.h"
#include "runtime/conversation/turn_context.h"

namespace velq {

class SessionController;

// Where a full-screen turn talks to the interface: output lines, interface
// commands, the spinner state and the pending-answer slot.
struct FullscreenIo {
  repl_ui::OutputSender output;
  repl_ui::UiCommandSender commands;
  repl_ui::SpinnerState spinner;
  PendingAnswerSlot pending_answer;
};

enum class TurnOutput { Text, Json };

// The line-editor turn: spinner, summary lines, save.
std::expected<void, std::string> run_turn(SessionController& live, const std::string& input);
// The one-shot turn: text, or one JSON object on standard output.
std::expected<void, std::string> run_turn_with_output(SessionController& live, const std::string& input,
                                                      TurnOutput output, bool compact);
// The full-screen turn: spinner state, output lines and status line go to
// the interface; questions and permission requests to its question view.
std::expected<void, std::string> run_turn_fullscreen(SessionController& live, const std::string& input,
                                                     const FullscreenIo& io);
// Carries out a plan approved with "Clear context & execute plan" during
// the turn that just ended: a fresh conversation, then one turn through
// `run`. Nothing without a plan, nor once the user asked to leave.
std::expected<void, std::string> run_pending_plan(
    SessionController& live, std::optional<std::string> plan,
    const std::function<std::expected<void, std::string>(const std::string&)>& run);
// The dim status line after a successful turn.
std::string turn_status_line(const SessionController& live, const runtime::conversation::TurnSummary& summary,
                             std::chrono::steady_clock::duration elapsed);

// The prompt of the turn that carries out a plan approved with "Clear
// context & execute plan".
std::string plan_execution_prompt(const std::string& plan);

nlohmann::json turn_usage_json(const runtime::session::MessageUsage& usage);
// Keys "compact", "message", "model", "usage".
nlohmann::json compact_turn_json(const std::string& model, const runtime::conversation::TurnSummary& summary);
// Keys "auto_compaction", "estimated_cost", "iterations", "message", "model",
// "prompt_cache_events", "tool_results", "tool_uses", "usage".
nlohmann::json full_turn_json(const std::string& model, const runtime::conversation::TurnSummary& summary);

}  // namespace velq
