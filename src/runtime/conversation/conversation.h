// The turn engine: ConversationRuntime runs one user message as a turn over
// a model client (ApiClient) and a tool executor (ToolExecutor), writing
// every step into its session as it happens.
//
// A turn: the user's blocks (after the date-change reminder and pending task
// notifications) are pushed; then, until the model answers without tool
// uses, the model is streamed, the events are folded into one assistant
// message, and every tool use passes the PreToolUse hooks, the permission
// policy, the executor and the PostToolUse / PostToolUseFailure hooks, its
// result pushed before the next request. The turn's abort signal (its
// TurnContext's, the only one; the engine keeps none between turns) is
// checked at the loop head, after opening the stream and after every stream
// read (the abort wins when both are ready), around each PreToolUse hook and
// after each tool. A cancelled turn closes the record with the interruption
// notice and interrupted results, so every tool use has a result.
//
// Everything runs on the caller's thread. Model clients and streams must
// return promptly once the abort signal they are handed is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/config/feature_config.h"
#include "runtime/conversation/hooks.h"
#include "runtime/conversation/model_client.h"
#include "runtime/conversation/permissions.h"
#include "runtime/conversation/requested_file_intent.h"
#include "runtime/conversation/runtime_error.h"
#include "runtime/conversation/session_compactor.h"
#include "runtime/conversation/task_notifications.h"
#include "runtime/conversation/tool_executor.h"
#include "runtime/conversation/turn_context.h"
#include "runtime/conversation/turn_file_tracker.h"
#include "runtime/session/compact.h"
#include "runtime/session/session.h"
#include "runtime/session/usage.h"
#include "telemetry/session_tracer.h"

namespace runtime::conversation {

using session::ContentBlock;
using session::ConversationMessage;
using session::MessageUsage;
using session::Session;

// CLAUDE_CODE_AUTO_COMPACT_INPUT_TOKENS, 100000 when unset or unusable.
std::uint32_t auto_compaction_threshold_from_env();
// The same rule on a given value (none: unset).
std::uint32_t parse_auto_compaction_threshold(std::optional<std::string_view> value);

inline constexpr std::uint32_t kDefaultAutoCompactionThreshold = 100000;
inline constexpr std::string_view kDefaultCompactionModel = "claude-sonnet-4-6";
inline constexpr std::string_view kInterruptText = runtime::session::kInterruptedToolOutput;
inline constexpr std::string_view kHealthProbeTool = "glob_search";
inline constexpr std::string_view kHealthProbeInput = "{\"pattern\": \"*.health-check-probe-\"}";

// "turn-{pid}-{ms}-{n}": n counts the turns of the process, so engines
// started in the same millisecond never share an id.
std::string next_turn_id();

// Today's local date, "%Y-%m-%d".
std::string local_date_today();

// ---- the engine ----

class ConversationRuntime {
 public:
  // No hook commands.
  ConversationRuntime(Session session, std::unique_ptr<ApiClient> api_client,
                      std::unique_ptr<ToolExecutor> tool_executor, permissions::PermissionPolicy permission_policy,
                      std::vector<std::string> system_prompt);
  // Reads the hooks of `features`.
  static ConversationRuntime new_with_features(Session session, std::unique_ptr<ApiClient> api_client,
                                               std::unique_ptr<ToolExecutor> tool_executor,
                                               permissions::PermissionPolicy permission_policy,
                                               std::vector<std::string> system_prompt,
                                               const config::RuntimeFeatureConfig& features);

  ConversationRuntime(ConversationRuntime&&) = default;
  ConversationRuntime& operator=(ConversationRuntime&&) = default;

  // Builders: each consumes the engine and returns it with the slot set.
  ConversationRuntime with_max_iterations(std::size_t limit) &&;
  ConversationRuntime with_hook_progress_reporter(std::unique_ptr<hooks::HookProgressReporter> reporter) &&;
  ConversationRuntime with_system_prompt_date(std::string date) &&;
  // Receives the per-turn records ("turn_started", ...).
  ConversationRuntime with_session_tracer(telemetry::SessionTracer tracer) &&;
  // Null restores the default compactor.
  ConversationRuntime with_compactor(std::shared_ptr<SessionCompactor> compactor) &&;
  ConversationRuntime with_task_notifications(std::shared_ptr<TaskNotificationSource> source) &&;
  // Where "today" comes from for the date-change reminder.
  ConversationRuntime with_today_source(std::function<std::string()> today) &&;

  // One turn on the user's `blocks`, with everything per front end in
  // `context`; a context abort signal replaces the engine's own for this
  // and later turns.
  std::expected<TurnSummary, RuntimeError> run_turn(std::vector<ContentBlock> blocks, const TurnContext& context);

  // ---- updated in place between turns ----
  void set_permission_policy(permissions::PermissionPolicy policy) { permission_policy_ = std::move(policy); }
  void set_permission_mode(permissions::PermissionMode mode) { permission_policy_.set_active_mode(mode); }
  // Re-reads the hooks of `features`.
  void set_features(const config::RuntimeFeatureConfig& features);
  void set_system_prompt(std::vector<std::string> sections) { system_prompt_ = std::move(sections); }
  // A model client for the turns that follow (another model, auth or
  // session id); the conversation and everything else stay.
  void set_api_client(std::unique_ptr<ApiClient> client) { api_client_ = std::move(client); }
  // Replaces the conversation (a cleared, resumed or compacted session, or a
  // turn taken back); per-session counters start again from it.
  void replace_session(Session session);
  // The usage tracker and compaction state, saved and restored around a
  // turn that is taken back.
  struct TurnCheckpoint {
    std::size_t message_count = 0;
    usage::UsageTracker usage_tracker;
    std::optional<std::uint32_t> latest_request_context_tokens;
  };
  TurnCheckpoint checkpoint() const;
  // Drops what the turn since `checkpoint` added to memory (not the file).
  void roll_back(const TurnCheckpoint& checkpoint);
  const std::vector<std::string>& system_prompt() const { return system_prompt_; }

  // The end-of-turn check: compacts (through the model, else locally) once
  // the latest request's context passed the threshold; present when the
  // session was replaced. Gives up after three fruitless tries in a row.
  std::optional<AutoCompactionEvent> maybe_auto_compact();
  // Manual compaction: through the model, locally when that fails. Never
  // replaces the session; the caller adopts the result if it wants to.
  CompactionResult compact(const CompactionConfig& config, const std::optional<std::string>& custom_instructions);

  Session& session() { return session_; }
  const Session& session() const { return session_; }
  ApiClient& api_client() { return *api_client_; }
  const permissions::PermissionPolicy& permission_policy() const { return permission_policy_; }
  const usage::UsageTracker& usage_tracker() const { return usage_tracker_; }
  const hooks::HookRunner& hook_runner() const { return hook_runner_; }
  const file_tracker::TurnFileTracker& file_tracker() const { return file_tracker_; }
  file_tracker::TurnFileTracker& file_tracker() { return file_tracker_; }
  const std::optional<std::string>& system_prompt_date() const { return system_prompt_date_; }
  const std::optional<std::string>& current_turn_id() const { return current_turn_id_; }
  const std::optional<file_intent::UserRequestIntent>& current_intent() const { return current_intent_; }
  std::uint8_t auto_compaction_failures() const { return auto_compaction_failures_; }

 private:
  struct Turn;
  struct PendingToolUse {
    std::string id;
    std::string name;
    std::string input;
  };

  std::vector<ContentBlock> inject_date_change_reminder(std::vector<ContentBlock> blocks);
  std::expected<void, std::string> run_session_health_probe(const support::Workspace& workspace,
                                                            const HookAbortSignal& abort);
  void finish_current_turn_tracking();
  TurnSummary finalize_cancelled_turn(Turn& turn, const std::vector<AssistantEvent>& events);
  TurnSummary cancelled_summary(Turn& turn);
  std::expected<void, RuntimeError> push_tool_result_message(Turn& turn, RuntimeObserver* observer,
                                                             ConversationMessage message);
  std::expected<void, RuntimeError> push_interrupted_tool_results(Turn& turn, RuntimeObserver* observer,
                                                                  const std::vector<PendingToolUse>& pending,
                                                                  std::size_t from);
  // Runs one tool use to its result message; none when the abort was seen
  // before it ran. The abort signal is the context's (never null).
  std::optional<ConversationMessage> run_tool_use(Turn& turn, const PendingToolUse& use,
                                                  const ToolDispatchContext& context,
                                                  permissions::PermissionPrompter* prompter, RuntimeObserver* observer,
                                                  bool& aborted_after);

  void record(std::string_view name, const nlohmann::json& attributes) const;
  RuntimeError fail_turn(const Turn& turn, RuntimeError error) const;

  Session session_;
  std::unique_ptr<ApiClient> api_client_;
  std::unique_ptr<ToolExecutor> tool_executor_;
  permissions::PermissionPolicy permission_policy_;
  std::vector<std::string> system_prompt_;
  usage::UsageTracker usage_tracker_;
  hooks::HookRunner hook_runner_;
  std::unique_ptr<hooks::HookProgressReporter> hook_progress_reporter_;
  std::optional<telemetry::SessionTracer> session_tracer_;
  std::shared_ptr<SessionCompactor> compactor_;
  std::shared_ptr<TaskNotificationSource> task_notifications_;
  std::function<std::string()> today_;
  file_tracker::TurnFileTracker file_tracker_;
  std::optional<std::string> system_prompt_date_;
  // The running turn's hook reporter (its context's), else the engine's own.
  hooks::HookProgressReporter* turn_hook_progress_ = nullptr;
  std::optional<std::string> current_turn_id_;
  std::optional<file_intent::UserRequestIntent> current_intent_;
  std::size_t max_iterations_ = std::numeric_limits<std::size_t>::max();
  std::uint32_t auto_compaction_threshold_ = kDefaultAutoCompactionThreshold;
  std::uint8_t auto_compaction_failures_ = 0;
  // The prompt size (input plus cache tokens) of the latest response this
  // engine recorded; cleared when a compaction replaced the session.
  std::optional<std::uint32_t> latest_request_context_tokens_;
  std::optional<std::string> model_override_;
};

}  // namespace runtime::conversation
