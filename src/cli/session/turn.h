// The turn forms' shared pieces: the full-screen turn's link to the
// interface and the one-shot result objects of a finished turn (keys in
// lexicographic order, printed compactly on one line).
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "cli/session/live_cli.h"
#include "cli/session/prompters.h"
#include "cli/term/repl_ui.h"
#include "runtime/conversation/conversation.h"

namespace velq {

struct LiveCli::FullscreenIo {
  repl_ui::OutputSender output;
  repl_ui::UiCommandSender commands;
  repl_ui::SpinnerState spinner;
  PendingAnswerSlot pending_answer;
};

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
