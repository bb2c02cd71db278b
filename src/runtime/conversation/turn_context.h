// What one turn gets from its front end (TurnContext) and what it hands
// back (TurnSummary).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/conversation/model_client.h"
#include "support/abort_signal.h"
#include "support/workspace.h"

namespace runtime::hooks {
class HookProgressReporter;
}  // namespace runtime::hooks

namespace runtime::permissions {
class PermissionPrompter;
class QuestionPrompter;
}  // namespace runtime::permissions

namespace runtime::conversation {

using HookAbortSignal = support::AbortSignal;

class RuntimeObserver;

// Talks the plan of an ExitPlanMode call over with the user before plan mode
// ends (a REPL's review). Asked by the tool executor on the turn's thread;
// `run` runs the tool itself, and the answer is the call's result.
class PlanReviewer {
 public:
  virtual ~PlanReviewer() = default;
  virtual std::expected<std::string, std::string> review(
      std::string_view plan, const std::function<std::expected<std::string, std::string>()>& run,
      RuntimeObserver* observer) = 0;
};

// Everything one turn needs that differs per front end (the line-editor and
// full-screen REPLs, the one-shot prompt, JSON output, ACP sessions and
// sub-agents). Borrowed for the turn: each pointer must outlive run_turn.
struct TurnContext {
  // The turn's workspace: its tools' relative paths and processes start
  // there. Required: the front end names it (its session's directory).
  support::Workspace workspace;
  // Told about the turn as it runs; null: nobody watches.
  RuntimeObserver* observer = nullptr;
  // Asked before a tool the policy does not allow outright; null: such tools
  // are denied.
  permissions::PermissionPrompter* prompter = nullptr;
  // Answers AskUserQuestion; null: the tool's own handler decides.
  permissions::QuestionPrompter* questions = nullptr;
  // Set to cancel the turn: the model stream, the hooks and the tool calls
  // stop when it fires. The engine keeps no signal of its own; none: nothing
  // cancels the turn.
  std::optional<HookAbortSignal> abort{};
  // Told how the tool hooks run; null: the engine's own reporter, if any.
  hooks::HookProgressReporter* hook_progress = nullptr;
  // Reviews ExitPlanMode's plan with the user; null: the tool just runs.
  PlanReviewer* plan_reviewer = nullptr;
  // Sent with each of the turn's model requests (an editor's trace); none:
  // no trace header.
  std::optional<std::string> trace_id{};
};

struct AutoCompactionEvent {
  std::size_t removed_message_count = 0;
  bool operator==(const AutoCompactionEvent&) const = default;
};

struct TurnSummary {
  MessageUsage usage;             // summed over the turn's assistant messages
  MessageUsage cumulative_usage;  // the usage tracker's, when the turn ended
  std::optional<AutoCompactionEvent> auto_compaction;
  std::vector<ConversationMessage> assistant_messages;
  std::vector<ConversationMessage> tool_results;
  std::vector<PromptCacheEvent> prompt_cache_events;
  std::optional<std::string> model;  // as the last response reported it
  std::uint64_t iterations = 0;      // model requests made
  bool cancelled = false;
  // Set when the health probe of a compacted session failed; the turn ran
  // anyway. Recorded in the trace ("session_health_probe_failed"); no front
  // end shows it.
  std::optional<std::string> health_probe_failure;
};

}  // namespace runtime::conversation
