// The turn engine: ConversationRuntime runs one user message as a turn over
// a model client (ApiClient) and a tool executor (ToolExecutor), writing
// every step into its session as it happens.
//
// A turn: the user's blocks (after the date-change reminder and pending task
// notifications) are pushed; then, until the model answers without tool
// uses, the model is streamed, the events are folded into one assistant
// message, and every tool use passes the PreToolUse hooks, the permission
// policy, the executor and the PostToolUse / PostToolUseFailure hooks, its
// result pushed before the next request. The turn's HookAbortSignal is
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
#include "runtime/conversation/permissions.h"
#include "runtime/conversation/question_prompter.h"
#include "runtime/conversation/requested_file_intent.h"
#include "runtime/conversation/turn_file_tracker.h"
#include "runtime/session/compact.h"
#include "runtime/session/session.h"
#include "runtime/session/usage.h"
#include "telemetry/session_tracer.h"

namespace tools {
struct ToolHandlers;
}  // namespace tools

namespace runtime::prompt {
class SharedGitFacts;
}  // namespace runtime::prompt

namespace runtime::conversation {

using hooks::HookAbortSignal;
using session::ContentBlock;
using session::ConversationMessage;
using session::MessageUsage;
using session::Session;

// ---- errors ----

// The one error a turn fails with. Its display form is the message alone.
struct RuntimeError {
  std::string message;

  RuntimeError() = default;
  explicit RuntimeError(std::string text) : message(std::move(text)) {}

  const std::string& to_string() const { return message; }
  // `RuntimeError { message: "..." }`
  std::string debug_string() const;

  bool operator==(const RuntimeError&) const = default;
};

struct ToolError {
  std::string message;

  const std::string& to_string() const { return message; }
  bool operator==(const ToolError&) const = default;
};

// ---- records crossing the interfaces ----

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
// full-screen REPLs, the one-shot prompt, JSON output, later ACP sessions and
// sub-agents). Borrowed for the turn: each pointer must outlive run_turn.
struct TurnContext {
  // Told about the turn as it runs; null: nobody watches.
  RuntimeObserver* observer = nullptr;
  // Asked before a tool the policy does not allow outright; null: such tools
  // are denied.
  permissions::PermissionPrompter* prompter = nullptr;
  // Answers AskUserQuestion; null: the tool's own handler decides.
  permissions::QuestionPrompter* questions = nullptr;
  // Set to cancel the turn; none: the engine's own signal.
  std::optional<HookAbortSignal> abort;
  // Told how the tool hooks run; null: the engine's own reporter, if any.
  hooks::HookProgressReporter* hook_progress = nullptr;
  // The turn's workspace; empty: the session's workspace root, else the
  // start directory.
  std::filesystem::path workspace;
  // Reviews ExitPlanMode's plan with the user; null: the tool just runs.
  PlanReviewer* plan_reviewer = nullptr;
  // Sent with each of the turn's model requests (an editor's trace); none:
  // no trace header.
  std::optional<std::string> trace_id;
};

struct ApiRequest {
  // The system prompt's rendered sections, static then dynamic.
  std::span<const std::string> system_prompt;
  // Every message of the session at the moment of the request, oldest
  // first. A view into the engine's session, valid during stream() and for
  // as long as the stream it returned is read (the engine changes the
  // session only after dropping it), so a request may convert its history
  // as it writes it.
  std::span<const ConversationMessage> messages;
  // Copied from the engine; no owner sets it today.
  std::optional<std::string> model_override;
  // The turn's observer (null: none), so a client can report its phases.
  RuntimeObserver* observer = nullptr;
  // The turn's trace id, when it has one.
  std::optional<std::string> trace_id;
};

struct PromptCacheEvent {
  bool unexpected = false;
  std::string reason;
  std::uint32_t previous_cache_read_input_tokens = 0;
  std::uint32_t current_cache_read_input_tokens = 0;
  std::uint32_t token_drop = 0;

  bool operator==(const PromptCacheEvent&) const = default;
};

namespace assistant_event {
struct ModelName {
  std::string name;
  bool operator==(const ModelName&) const = default;
};
struct Thinking {
  std::string text;
  std::optional<std::string> signature;
  bool operator==(const Thinking&) const = default;
};
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ToolUse {
  std::string id;
  std::string name;
  std::string input;  // JSON text
  std::optional<std::string> thought_signature;
  bool operator==(const ToolUse&) const = default;
};
struct Usage {
  MessageUsage usage;
  bool operator==(const Usage&) const = default;
};
struct PromptCache {
  PromptCacheEvent event;
  bool operator==(const PromptCache&) const = default;
};
struct MessageStop {
  bool operator==(const MessageStop&) const = default;
};
}  // namespace assistant_event

// One event of a model response, variants in tag order.
struct AssistantEvent
    : std::variant<assistant_event::ModelName, assistant_event::Thinking, assistant_event::TextDelta,
                   assistant_event::ToolUse, assistant_event::Usage, assistant_event::PromptCache,
                   assistant_event::MessageStop> {
  using variant::variant;
};

struct ToolDispatchContext {
  // The session's workspace: relative paths resolve against it and the
  // call's processes start in it. Empty: the start directory.
  std::filesystem::path workspace;
  // The message whose tool uses run; none for the engine's own probe call.
  const ConversationMessage* assistant_message = nullptr;
  // The session's messages up to and including that message (a view into the
  // engine's session, valid during the call only).
  std::span<const ConversationMessage> messages;
  // The turn's observer, question prompter, abort signal and plan reviewer
  // (each may be null).
  RuntimeObserver* observer = nullptr;
  permissions::QuestionPrompter* questions = nullptr;
  const HookAbortSignal* abort = nullptr;
  PlanReviewer* plan_reviewer = nullptr;
  // The engine's permission policy and the turn's prompter (each may be
  // null), so a tool that starts a sub-agent can hold it to no more than
  // the parent may do.
  const permissions::PermissionPolicy* permission_policy = nullptr;
  permissions::PermissionPrompter* prompter = nullptr;
  // The tools the calling conversation may use (its --allowedTools, or a
  // sub-agent's own set); null: no such limit. Set by the tool executor.
  const std::set<std::string>* allowed_tools = nullptr;
  // The handler table the call is dispatched through; null: the process's.
  // Set by a registry with a table of its own, so a sub-agent the call
  // starts runs its tools through the same handlers as its parent.
  std::shared_ptr<const tools::ToolHandlers> tool_handlers = nullptr;
  // One look at git for the whole batch of tool calls (made by the engine
  // per batch): the sub-agents the batch starts share it; null: each
  // sub-agent probes git itself.
  std::shared_ptr<prompt::SharedGitFacts> git_facts = nullptr;
  // The model of the calling session, when it names one: a sub-agent
  // whose own default model is not configured runs on it.
  std::optional<std::string> session_model;
  // The user approved this call at a prompt for danger-full-access: its
  // shell and plugin children are not confined to the workspace.
  bool full_access_approved = false;

  // Whether a user message holds "<fork-boilerplate>": the conversation is a
  // forked sub-agent's.
  bool is_inside_fork_child() const;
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
  // anyway, so the owner can warn the user.
  std::optional<std::string> health_probe_failure;
};

// ---- interfaces ----

// One model response, pulled event by event.
class AssistantEventStream {
 public:
  virtual ~AssistantEventStream() = default;
  // Blocks until the next event; nothing once the response is over. Must
  // return promptly once `abort` is set; the engine then drops whatever it
  // returned.
  virtual std::expected<std::optional<AssistantEvent>, RuntimeError> next(const HookAbortSignal& abort) = 0;
};

class ApiClient {
 public:
  virtual ~ApiClient() = default;

  // Starts one response. Must return promptly once `abort` is set.
  virtual std::expected<std::unique_ptr<AssistantEventStream>, RuntimeError> stream(ApiRequest request,
                                                                                   const HookAbortSignal& abort) = 0;

  // One summarisation request; the summary text. Clients without one keep
  // this default and compaction falls back to the local summary.
  virtual std::expected<std::string, RuntimeError> send_compaction(const std::vector<ConversationMessage>& messages,
                                                                   std::string_view model, std::string_view system,
                                                                   std::uint32_t max_output_tokens);
  // The same request with its messages made from the session one at a time
  // as they are written; the default makes them all and calls the one above.
  virtual std::expected<std::string, RuntimeError> send_compaction_input(const compact::CompactionInput& request);
};

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  // Runs one tool on the caller's thread.
  virtual std::expected<std::string, ToolError> execute_with_context(std::string_view tool_name,
                                                                     std::string_view input,
                                                                     const ToolDispatchContext& context) = 0;
  // Executors that start commands keep the signal to stop them on abort.
  virtual void set_hook_abort_signal(HookAbortSignal signal) { (void)signal; }
};

// Told about a turn as it runs; notifications only, on the turn's thread
// (on_tool_progress may also come from a tool's reader thread, never two at
// once). Every event has an empty default so an observer takes what it needs.
class RuntimeObserver {
 public:
  virtual ~RuntimeObserver() = default;
  // A model request is about to be sent (iteration counts from 1).
  virtual void on_model_request(std::uint64_t iteration) { (void)iteration; }
  virtual void on_thinking_delta(std::string_view text) { (void)text; }
  // A whole thinking block of a reply that was not streamed (its character
  // count; none when redacted), told by the model client before the block's
  // text arrives as a thinking delta.
  virtual void on_thinking_block(std::optional<std::size_t> chars, bool redacted) { (void)chars, (void)redacted; }
  virtual void on_text_delta(std::string_view text) { (void)text; }
  // The model's reply is complete (tool uses, if any, were told already).
  virtual void on_message_stop() {}
  // The model asked for a tool; it has not run yet.
  virtual void on_tool_use(std::string_view id, std::string_view name, std::string_view input) {
    (void)id, (void)name, (void)input;
  }
  // The tool passed hooks and permissions and now runs.
  virtual void on_tool_started(std::string_view id, std::string_view name) { (void)id, (void)name; }
  // A running tool's live output (a shell command's latest lines, an MCP
  // server's progress) as one line of plain text, not yet made safe for a
  // terminal.
  virtual void on_tool_progress(std::string_view tool_name, std::string_view line) { (void)tool_name, (void)line; }
  // A running tool talks to the user itself (a plan review): live status
  // drawing stops until the matching call with false.
  virtual void on_user_dialogue(bool active) { (void)active; }
  virtual void on_tool_result(std::string_view tool_use_id, std::string_view tool_name, std::string_view output,
                              bool is_error) {
    (void)tool_use_id, (void)tool_name, (void)output, (void)is_error;
  }
  // The usage of one model response, once it is known.
  virtual void on_usage(const MessageUsage& usage) { (void)usage; }
};

// Tells `observer` what one event of a model reply shows (the engine does
// this for every event it reads).
void notify_assistant_event(RuntimeObserver& observer, const AssistantEvent& event);

// Notifications for the coordinator that arrived since the last turn. They
// go in front of the user's blocks and count as consumed only once that
// message is in the session.
struct PendingTaskNotifications {
  std::string text;  // the batch as one text block
  std::function<void()> mark_consumed;
};

class TaskNotificationSource {
 public:
  virtual ~TaskNotificationSource() = default;
  // Nothing when none are waiting; an error counts as none.
  virtual std::expected<std::optional<PendingTaskNotifications>, std::string> pending(
      const std::filesystem::path& workspace) = 0;
};

// Yields nothing: what an engine has until the coordinator is attached.
class NoTaskNotifications final : public TaskNotificationSource {
 public:
  std::expected<std::optional<PendingTaskNotifications>, std::string> pending(const std::filesystem::path&) override {
    return std::nullopt;
  }
};

using compact::CompactionConfig;
using compact::CompactionError;
using compact::CompactionResult;

// The compaction the engine drives: through the model (with the engine's
// client) or locally. Never writes files.
class SessionCompactor {
 public:
  virtual ~SessionCompactor() = default;
  virtual std::expected<CompactionResult, CompactionError> compact_session(
      const Session& session, const CompactionConfig& config, const std::optional<std::string>& custom_instructions,
      std::string_view model, ApiClient& client) = 0;
  virtual CompactionResult compact_session_sync(const Session& session, const CompactionConfig& config) = 0;
};

// Summarises through the client's send_compaction, with the model's output
// limit from the capabilities table; locally without a model.
std::shared_ptr<SessionCompactor> default_session_compactor();

// ---- message assembly ----

struct AssembledMessage {
  ConversationMessage message;  // role assistant, no model
  std::optional<MessageUsage> usage;
  std::vector<PromptCacheEvent> prompt_cache_events;
  std::optional<std::string> model_name;
};

inline constexpr std::string_view kNoContentError = "assistant stream produced no content";
inline constexpr std::string_view kNoStopError = "assistant stream ended without a message stop event";

// Folds one response's events into an assistant message.
std::expected<AssembledMessage, RuntimeError> build_assistant_message(std::vector<AssistantEvent> events);
// A non-empty `text` becomes a text block; `text` is emptied.
void flush_text_block(std::string& text, std::vector<ContentBlock>& blocks);
// Extends a thinking block that ends the list (keeping its signature when it
// has one), else appends a new one.
void push_thinking_block(std::vector<ContentBlock>& blocks, std::string text, std::optional<std::string> signature);

bool has_pending_tool_uses(const ConversationMessage& message);
// A tool use of "bash", "REPL", "edit_file", "write_file", "PowerShell" or "NotebookEdit".
bool message_has_generation_tool_use(const ConversationMessage& message);
// Saturating sums; a cost only when every message with usage carried one.
MessageUsage sum_assistant_message_usage(const std::vector<ConversationMessage>& messages);
void notify_tool_result(RuntimeObserver* observer, const ConversationMessage& message);
// The hook's messages joined with "\n", else `fallback`.
std::string format_hook_message(const hooks::HookRunResult& result, std::string_view fallback);
// `output`, then "Hook feedback:" (or "Hook feedback (error):") and the
// messages, separated by a blank line; the output is left out when blank.
std::string merge_hook_feedback(const std::vector<std::string>& messages, std::string output, bool is_error);

// ---- one tool call ----

// What every tool call passes through: a turn's and a served call's
// (`velq mcp serve`) alike.
struct ToolCallGate {
  const hooks::HookRunner& hooks;
  const permissions::PermissionPolicy& policy;
  ToolExecutor& executor;
  hooks::HookProgressReporter* hook_progress = nullptr;
};

struct ToolCallOutcome {
  std::string output;  // the hooks' messages merged in
  bool is_error = false;
  bool aborted = false;  // the abort fired while the tool ran (an error)
};

// One tool call: the PreToolUse hooks, the permission policy (asking
// `prompter`, when there is one), the executor, then the PostToolUse or
// PostToolUseFailure hooks. A hook's or the policy's refusal is an error
// outcome. `on_started` runs once the call passed both, just before the
// tool runs. None when `abort` fired before the tool ran.
std::optional<ToolCallOutcome> run_tool_call(const ToolCallGate& gate, std::string_view name, std::string_view input,
                                             const ToolDispatchContext& context,
                                             permissions::PermissionPrompter* prompter, const HookAbortSignal& abort,
                                             const std::function<void()>& on_started = {});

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
  // The abort signal is handed to the tool executor too.
  ConversationRuntime with_hook_abort_signal(HookAbortSignal signal) &&;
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
  // The session's workspace root, else the start directory.
  const std::filesystem::path& workspace() const;
  ApiClient& api_client() { return *api_client_; }
  ToolExecutor& tool_executor() { return *tool_executor_; }
  const permissions::PermissionPolicy& permission_policy() const { return permission_policy_; }
  const usage::UsageTracker& usage_tracker() const { return usage_tracker_; }
  const hooks::HookRunner& hook_runner() const { return hook_runner_; }
  const HookAbortSignal& hook_abort_signal() const { return hook_abort_signal_; }
  const file_tracker::TurnFileTracker& file_tracker() const { return file_tracker_; }
  file_tracker::TurnFileTracker& file_tracker() { return file_tracker_; }
  const std::optional<std::string>& system_prompt_date() const { return system_prompt_date_; }
  const std::optional<std::string>& current_turn_id() const { return current_turn_id_; }
  const std::optional<file_intent::UserRequestIntent>& current_intent() const { return current_intent_; }
  std::size_t max_iterations() const { return max_iterations_; }
  std::uint32_t auto_compaction_threshold() const { return auto_compaction_threshold_; }
  std::uint8_t auto_compaction_failures() const { return auto_compaction_failures_; }

 private:
  struct Turn;
  struct PendingToolUse {
    std::string id;
    std::string name;
    std::string input;
  };

  std::vector<ContentBlock> inject_date_change_reminder(std::vector<ContentBlock> blocks);
  std::expected<void, std::string> run_session_health_probe();
  void finish_current_turn_tracking();
  TurnSummary finalize_cancelled_turn(Turn& turn, const std::vector<AssistantEvent>& events);
  TurnSummary cancelled_summary(Turn& turn);
  std::expected<void, RuntimeError> push_tool_result_message(Turn& turn, RuntimeObserver* observer,
                                                             ConversationMessage message);
  std::expected<void, RuntimeError> push_interrupted_tool_results(Turn& turn, RuntimeObserver* observer,
                                                                  const std::vector<PendingToolUse>& pending,
                                                                  std::size_t from);
  // Runs one tool use to its result message; none when the abort was seen
  // before it ran.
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
  HookAbortSignal hook_abort_signal_;
  std::unique_ptr<hooks::HookProgressReporter> hook_progress_reporter_;
  std::optional<telemetry::SessionTracer> session_tracer_;
  std::shared_ptr<SessionCompactor> compactor_;
  std::shared_ptr<TaskNotificationSource> task_notifications_;
  std::function<std::string()> today_;
  file_tracker::TurnFileTracker file_tracker_;
  std::optional<std::string> system_prompt_date_;
  // The running turn's hook reporter (its context's), else the engine's own.
  hooks::HookProgressReporter* turn_hook_progress_ = nullptr;
  // The running turn's workspace (its context's, else the session's).
  std::filesystem::path turn_workspace_;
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
