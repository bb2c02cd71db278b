/*
 * Runs one user turn against a model: it sends the session's messages, folds the streamed events
 * into one assistant message, runs the tool calls in it and repeats until a reply asks for no
 * tool. The session is the shared state, extended before each request is built from it, so a tool
 * use left without a result would spoil the next request; the cancel paths therefore write results
 * too. Turn gathers what happened and is moved into a TurnSummary when the turn completes or is
 * cancelled. A completed turn may then compact the session, judged by the size of its latest
 * prompt.
 */
#include "runtime/conversation/conversation.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include <fmt/format.h>

#include "runtime/config/model_capabilities.h"
#include "runtime/conversation/message_assembly.h"
#include "runtime/conversation/observer.h"
#include "runtime/conversation/tool_call.h"
#include "runtime/prompt/shared_git_facts.h"
#include "support/text.h"

namespace runtime::conversation {
namespace {

namespace ev = assistant_event;
using session::MessageRole;
using session::TextBlock;
using session::ThinkingBlock;
using session::ToolResultBlock;
using session::ToolUseBlock;

// Pushed as a user message at most once per turn, when the model answers tool results with nothing
// while a requested file is still owed. A second empty answer in that state fails the turn.
constexpr std::string_view kDeliverableReminder =
    "<system-reminder>\nThe previous model response was empty after a tool completed. The user requested a file "
    "deliverable, but the current turn has not produced a matching final file yet. Continue the same task now: "
    "create or execute whatever is needed to produce the requested file, then verify it exists before ending the "
    "turn.\n</system-reminder>";

// The sum is formed in 64 bits, where two 32-bit values cannot overflow, and then clamped:
// 4294967290 + 10 gives 4294967295 instead of wrapping to 4.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// Adds the cache counters on top of input_tokens, so the four counters are treated as disjoint.
// The result goes only into the turn_completed trace record.
std::uint32_t total_tokens(const MessageUsage& u) {
  return saturating_add(saturating_add(u.input_tokens, u.output_tokens),
                        saturating_add(u.cache_creation_input_tokens, u.cache_read_input_tokens));
}

std::string interrupt_notice() { return fmt::format("\n\n[{}]", kInterruptText); }

RuntimeError session_error(const session::SessionError& error) { return RuntimeError(error.to_string()); }

}  // namespace

// ---- records ----

std::string RuntimeError::debug_string() const { return fmt::format("RuntimeError {{ message: {:?} }}", message); }

// Searches the text blocks of user messages only, so the marker quoted in an assistant reply or in
// a tool result block does not count. It sees just the messages in this context, and an empty span
// gives false.
bool ToolDispatchContext::is_inside_fork_child() const {
  static constexpr std::string_view kMarker = "<fork-boilerplate>";
  for (const auto& message : messages) {
    if (message.role != MessageRole::User) continue;
    for (const auto& block : message.blocks) {
      const auto* text = std::get_if<TextBlock>(&block);
      if (text != nullptr && text->text.find(kMarker) != std::string::npos) return true;
    }
  }
  return false;
}

// Base answer for a client that cannot compact: an error value, which ModelSessionCompactor passes
// on as the text of a failed send.
std::expected<std::string, RuntimeError> ApiClient::send_compaction(const std::vector<ConversationMessage>&,
                                                                    std::string_view, std::string_view,
                                                                    std::uint32_t) {
  return std::unexpected(RuntimeError("compaction not supported by this API client"));
}

// Expands the input into a full request and forwards it, so a client that implements only
// send_compaction can also serve ModelSessionCompactor. The expanded request is a local that lives
// until the call returns, which keeps the referenced messages and text views valid.
std::expected<std::string, RuntimeError> ApiClient::send_compaction_input(const compact::CompactionInput& request) {
  const compact::CompactionRequest whole(request);
  return send_compaction(whole.messages, whole.model, whole.system, whole.max_output_tokens);
}

// ---- message assembly ----

void flush_text_block(std::string& text, std::vector<ContentBlock>& blocks) {
  // An empty buffer must not become a block: build_assistant_message recognises a reply without
  // content by its empty block list.
  if (text.empty()) return;
  blocks.push_back(TextBlock{std::move(text)});
  // A moved-from string has an unspecified value, and the callers go on appending later deltas to
  // this same buffer.
  text.clear();
}

// Joins thinking that arrives in pieces. A piece extends the last block if that is a thinking
// block, and the first signature seen is kept: "a" unsigned, then "b" signed s1, then "c" signed
// s2 gives one block "abc" signed s1. Text or a tool use in between starts a new block.
void push_thinking_block(std::vector<ContentBlock>& blocks, std::string text, std::optional<std::string> signature) {
  if (!blocks.empty()) {
    if (auto* last = std::get_if<ThinkingBlock>(&blocks.back())) {
      last->thinking += text;
      if (!last->signature) last->signature = std::move(signature);
      return;
    }
  }
  blocks.push_back(ThinkingBlock{std::move(text), std::move(signature)});
}

// Text deltas are buffered and written out as one block when a thinking or tool event arrives or
// the events end, which keeps blocks in stream order: "Hel", "lo", tool use gives the text "Hello"
// followed by the tool use. Usage, model name and cache events create no block and do not split
// the text around them.
std::expected<AssembledMessage, RuntimeError> build_assistant_message(std::vector<AssistantEvent> events) {
  AssembledMessage out;
  out.message.role = MessageRole::Assistant;
  auto& blocks = out.message.blocks;
  std::string text;
  bool stopped = false;
  for (auto& event : events) {
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ev::ModelName>) {
            out.model_name = std::move(e.name);
          } else if constexpr (std::is_same_v<E, ev::Thinking>) {
            flush_text_block(text, blocks);
            push_thinking_block(blocks, std::move(e.text), std::move(e.signature));
          } else if constexpr (std::is_same_v<E, ev::TextDelta>) {
            text += e.text;
          } else if constexpr (std::is_same_v<E, ev::ToolUse>) {
            flush_text_block(text, blocks);
            blocks.push_back(
                ToolUseBlock{std::move(e.id), std::move(e.name), std::move(e.input), std::move(e.thought_signature)});
          } else if constexpr (std::is_same_v<E, ev::Usage>) {
            // A later usage event replaces the earlier one; the counts are not added up.
            out.usage = e.usage;
          } else if constexpr (std::is_same_v<E, ev::PromptCache>) {
            out.prompt_cache_events.push_back(std::move(e.event));
          } else {
            // Every event type without a branch above lands here and counts as the end of the
            // message. A type added to the variant needs its own branch, or a truncated stream
            // containing it would pass as complete.
            stopped = true;
          }
        },
        static_cast<AssistantEvent::variant&>(event));
  }
  flush_text_block(text, blocks);
  // The missing stop is tested first, so a stream that broke off before any content reports that
  // and not an empty reply. run_turn depends on this: it tolerates only the empty reply, and only
  // after tool use.
  if (!stopped) return std::unexpected(RuntimeError(std::string(kNoStopError)));
  if (blocks.empty()) return std::unexpected(RuntimeError(std::string(kNoContentError)));
  // The usage also travels on the message itself, where sum_assistant_message_usage and the
  // request count at the end of the turn read it.
  out.message.usage = out.usage;
  return out;
}

bool has_pending_tool_uses(const ConversationMessage& message) {
  for (const auto& block : message.blocks)
    if (std::holds_alternative<ToolUseBlock>(block)) return true;
  return false;
}

// Helps run_turn decide whether an empty reply deserves a reminder: only a reply that called one
// of these tools counts as work on a file. The comparison is exact and case-sensitive, so "Bash"
// does not match.
bool message_has_generation_tool_use(const ConversationMessage& message) {
  for (const auto& block : message.blocks) {
    const auto* use = std::get_if<ToolUseBlock>(&block);
    if (use == nullptr) continue;
    for (std::string_view name : {"bash", "REPL", "edit_file", "write_file", "PowerShell", "NotebookEdit"})
      if (use->name == name) return true;
  }
  return false;
}

// Messages without usage are skipped and do not affect the price. A cost is reported only if every
// message with usage carries one: 120 and 80 give 200, but a third message with unpriced usage
// leaves the total cost unset, because a partial sum would look like the full price.
MessageUsage sum_assistant_message_usage(const std::vector<ConversationMessage>& messages) {
  MessageUsage sum;
  bool any = false;
  bool all_priced = true;
  std::uint64_t cost = 0;
  for (const auto& message : messages) {
    if (!message.usage) continue;
    const MessageUsage& u = *message.usage;
    any = true;
    sum.input_tokens = saturating_add(sum.input_tokens, u.input_tokens);
    sum.output_tokens = saturating_add(sum.output_tokens, u.output_tokens);
    sum.cache_creation_input_tokens = saturating_add(sum.cache_creation_input_tokens, u.cache_creation_input_tokens);
    sum.cache_read_input_tokens = saturating_add(sum.cache_read_input_tokens, u.cache_read_input_tokens);
    if (!u.cost_units || !u.cost_currency) {
      all_priced = false;
    } else {
      // The limit is compared with max - cost, because adding first could already wrap and hide
      // the overflow.
      cost = *u.cost_units > std::numeric_limits<std::uint64_t>::max() - cost ? std::numeric_limits<std::uint64_t>::max()
                                                                             : cost + *u.cost_units;
    }
  }
  if (any && all_priced) {
    sum.cost_units = cost;
    sum.cost_currency = true;
  }
  return sum;
}

// Looks at the first block only, so one message reports at most one result. A null observer or a
// message without blocks is a no-op.
void notify_tool_result(RuntimeObserver* observer, const ConversationMessage& message) {
  if (observer == nullptr || message.blocks.empty()) return;
  if (const auto* result = std::get_if<ToolResultBlock>(&message.blocks.front()))
    observer->on_tool_result(result->tool_use_id, result->tool_name, result->output, result->is_error);
}

// Model name and prompt cache events are not forwarded to the observer; they reach the caller
// through the turn summary instead.
void notify_assistant_event(RuntimeObserver& observer, const AssistantEvent& event) {
  if (const auto* thinking = std::get_if<ev::Thinking>(&event)) observer.on_thinking_delta(thinking->text);
  else if (const auto* delta = std::get_if<ev::TextDelta>(&event)) observer.on_text_delta(delta->text);
  else if (const auto* use = std::get_if<ev::ToolUse>(&event)) observer.on_tool_use(use->id, use->name, use->input);
  else if (const auto* used = std::get_if<ev::Usage>(&event)) observer.on_usage(used->usage);
  else if (std::holds_alternative<ev::MessageStop>(event)) observer.on_message_stop();
}

std::string format_hook_message(const hooks::HookRunResult& result, std::string_view fallback) {
  if (result.messages.empty()) return std::string(fallback);
  return fmt::format("{}", fmt::join(result.messages, "\n"));
}

// Appends hook messages to a tool's output: "ok" with the message "a" becomes "ok", a blank line,
// then "Hook feedback:" and "a" on its own line. Output that is empty or only whitespace is
// replaced by the section. The flag changes the heading only; whether the call counts as an error
// is decided by run_tool_call.
std::string merge_hook_feedback(const std::vector<std::string>& messages, std::string output, bool is_error) {
  if (messages.empty()) return output;
  const std::string section =
      fmt::format("{}:\n{}", is_error ? "Hook feedback (error)" : "Hook feedback", fmt::join(messages, "\n"));
  if (support::text::trim_unicode_ws(output).empty()) return section;
  return output + "\n\n" + section;
}

// Accepts a positive decimal number with surrounding whitespace and one leading plus sign, so "
// +5000 " gives 5000. Everything else yields the default: no value, invalid UTF-8, "+", "-1",
// "12k", zero, or a number above the 32-bit range. Zero is excluded because it would trigger
// compaction after every turn that reports usage.
std::uint32_t parse_auto_compaction_threshold(std::optional<std::string_view> value) {
  if (!value || !support::text::is_valid_utf8(*value)) return kDefaultAutoCompactionThreshold;
  std::string_view text = support::text::trim_unicode_ws(*value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultAutoCompactionThreshold;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultAutoCompactionThreshold;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit arithmetic cannot overflow however long the text is.
    if (n > std::numeric_limits<std::uint32_t>::max()) return kDefaultAutoCompactionThreshold;
  }
  return n == 0 ? kDefaultAutoCompactionThreshold : static_cast<std::uint32_t>(n);
}

// The constructor calls this once per runtime, so a later change of the variable does not affect a
// runtime that already exists.
std::uint32_t auto_compaction_threshold_from_env() {
  const char* value = std::getenv("CLAUDE_CODE_AUTO_COMPACT_INPUT_TOKENS");
  return parse_auto_compaction_threshold(value ? std::optional<std::string_view>(value) : std::nullopt);
}

// The process-wide counter separates turns started in the same millisecond, while process id and
// time separate processes. Process 4242 at 1000 ms gives "turn-4242-1000-1" for its first turn. A
// clock set before the epoch contributes 0 instead of a negative number.
std::string next_turn_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return fmt::format("turn-{}-{}-{}", static_cast<long>(::getpid()), ms, counter.fetch_add(1) + 1);
}

// Uses the reentrant conversion with a local buffer, so concurrent callers share no static
// storage. The text is empty if the time cannot be converted or does not fit the buffer.
std::string local_date_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return {};
  char buf[16];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

// ---- the engine ----

struct ConversationRuntime::Turn {
  // Holds accepted replies only. The partial reply of a cancelled stream is written to the session
  // by finalize_cancelled_turn but never added here, so it is missing from the summary and its
  // usage.
  std::vector<ConversationMessage> assistant_messages;
  std::vector<ConversationMessage> tool_results;
  std::vector<PromptCacheEvent> prompt_cache_events;
  // Counts passes through the loop and is raised before the limit is checked, so a turn stopped by
  // the limit records one more than the limit.
  std::uint64_t iterations = 0;
  // The name reported by the stream for the last accepted reply, as opposed to the session's
  // configured model. A cancelled summary does not carry it.
  std::optional<std::string> model;
  bool reminder_sent = false;
  std::optional<std::string> health_probe_failure;
};

// The usage and file trackers read the member session_, because the parameter has been moved from
// by then. Members are initialised in declaration order, so session_ has to be declared before
// both. The compactor and the notification source start with non-null defaults, since the turn
// code calls them without a check.
ConversationRuntime::ConversationRuntime(Session session, std::unique_ptr<ApiClient> api_client,
                                         std::unique_ptr<ToolExecutor> tool_executor,
                                         permissions::PermissionPolicy permission_policy,
                                         std::vector<std::string> system_prompt)
    : session_(std::move(session)),
      api_client_(std::move(api_client)),
      tool_executor_(std::move(tool_executor)),
      permission_policy_(std::move(permission_policy)),
      system_prompt_(std::move(system_prompt)),
      usage_tracker_(usage::UsageTracker::from_session(session_)),
      compactor_(default_session_compactor()),
      task_notifications_(std::make_shared<NoTaskNotifications>()),
      today_(&local_date_today),
      file_tracker_(session_.workspace_root.value_or(std::filesystem::path{})),
      auto_compaction_threshold_(auto_compaction_threshold_from_env()) {}

ConversationRuntime ConversationRuntime::new_with_features(Session session, std::unique_ptr<ApiClient> api_client,
                                                           std::unique_ptr<ToolExecutor> tool_executor,
                                                           permissions::PermissionPolicy permission_policy,
                                                           std::vector<std::string> system_prompt,
                                                           const config::RuntimeFeatureConfig& features) {
  ConversationRuntime runtime(std::move(session), std::move(api_client), std::move(tool_executor),
                              std::move(permission_policy), std::move(system_prompt));
  runtime.hook_runner_ = hooks::HookRunner::from_feature_config(features);
  return runtime;
}

// This and the other with_ functions work only on an rvalue: they change the object in place and
// return it moved. Calls can therefore be chained onto a constructor expression, and the returned
// object is the one to keep.
ConversationRuntime ConversationRuntime::with_max_iterations(std::size_t limit) && {
  max_iterations_ = limit;
  return std::move(*this);
}

ConversationRuntime ConversationRuntime::with_hook_progress_reporter(
    std::unique_ptr<hooks::HookProgressReporter> reporter) && {
  hook_progress_reporter_ = std::move(reporter);
  return std::move(*this);
}

// Turns on the date reminder. Without a stored date, inject_date_change_reminder returns the
// blocks untouched and never asks for today's date.
ConversationRuntime ConversationRuntime::with_system_prompt_date(std::string date) && {
  system_prompt_date_ = std::move(date);
  return std::move(*this);
}

ConversationRuntime ConversationRuntime::with_session_tracer(telemetry::SessionTracer tracer) && {
  session_tracer_ = std::move(tracer);
  return std::move(*this);
}

ConversationRuntime ConversationRuntime::with_compactor(std::shared_ptr<SessionCompactor> compactor) && {
  // Null selects the default, which keeps the rule that compactor_ can be called without a check.
  compactor_ = compactor ? std::move(compactor) : default_session_compactor();
  return std::move(*this);
}

ConversationRuntime ConversationRuntime::with_task_notifications(std::shared_ptr<TaskNotificationSource> source) && {
  task_notifications_ = source ? std::move(source) : std::make_shared<NoTaskNotifications>();
  return std::move(*this);
}

// The function must hold a callable once a system prompt date is set, because it is then called at
// the start of each turn without a test for emptiness.
ConversationRuntime ConversationRuntime::with_today_source(std::function<std::string()> today) && {
  today_ = std::move(today);
  return std::move(*this);
}

void ConversationRuntime::record(std::string_view name, const nlohmann::json& attributes) const {
  if (session_tracer_) session_tracer_->record(name, attributes);
}

// Only writes the trace record and hands the error back. Messages already pushed and the open file
// tracking stay as they are until roll_back undoes them.
RuntimeError ConversationRuntime::fail_turn(const Turn& turn, RuntimeError error) const {
  record("turn_failed", {{"iteration", turn.iterations}, {"error", error.message}});
  return error;
}

std::vector<ContentBlock> ConversationRuntime::inject_date_change_reminder(std::vector<ContentBlock> blocks) {
  if (!system_prompt_date_) return blocks;
  std::string today = today_();
  if (today == *system_prompt_date_) return blocks;
  std::string reminder = fmt::format(
      "<system-reminder>The local calendar date has changed since this session started. The system prompt was "
      "cached on {}; today is now {}. Treat {} as the current date for any reasoning that depends on it."
      "</system-reminder>",
      *system_prompt_date_, today, today);
  // Remembering the new date makes the reminder appear once per change: the first turn after
  // midnight gets it, and later turns of that day compare equal and do not. The move has to follow
  // the formatting above, which reads both the old and the new date.
  system_prompt_date_ = std::move(today);
  blocks.insert(blocks.begin(), ContentBlock::text(std::move(reminder)));
  return blocks;
}

// Calls the executor directly, past hooks and permissions, because only its ability to answer is
// in question; the output of a successful probe is dropped. An empty session passes without a
// call. The failure is plain text since run_turn reports it and does not fail on it.
std::expected<void, std::string> ConversationRuntime::run_session_health_probe(const support::Workspace& workspace,
                                                                               const HookAbortSignal& abort) {
  if (session_.messages.empty()) return {};
  ToolDispatchContext probe{.workspace = workspace};
  probe.abort = &abort;
  auto probed = tool_executor_->execute_with_context(kHealthProbeTool, kHealthProbeInput, probe);
  if (!probed) return std::unexpected(fmt::format("Tool executor probe failed: {}", probed.error().message));
  return {};
}

// Forgets the turn's id and intent, so it has to come after the last use of either. The completed,
// cancelled and rolled-back endings all go through it.
void ConversationRuntime::finish_current_turn_tracking() {
  file_tracker_.end_turn();
  current_turn_id_.reset();
  current_intent_.reset();
}

TurnSummary ConversationRuntime::cancelled_summary(Turn& turn) {
  // Must precede finish_current_turn_tracking, which clears the id needed to find the drafts. The
  // result is ignored so that a failed cleanup does not stop the cancellation.
  if (current_turn_id_) (void)file_tracker_.cleanup_turn_drafts(*current_turn_id_);
  finish_current_turn_tracking();
  TurnSummary summary;
  // The usage is summed from the messages before they are moved into the summary below; afterwards
  // the list could no longer be relied on.
  summary.usage = sum_assistant_message_usage(turn.assistant_messages);
  summary.cumulative_usage = usage_tracker_.cumulative();
  summary.assistant_messages = std::move(turn.assistant_messages);
  summary.tool_results = std::move(turn.tool_results);
  summary.prompt_cache_events = std::move(turn.prompt_cache_events);
  summary.iterations = turn.iterations;
  summary.cancelled = true;
  summary.health_probe_failure = std::move(turn.health_probe_failure);
  return summary;
}

// Keeps what the user has already seen of an interrupted reply. Unlike build_assistant_message it
// needs no stop event and ignores usage. After "Hel" and tool use t1, the session receives an
// assistant message with the text, the tool use and the notice, followed by an error result for
// t1. With no events the message holds the notice alone.
TurnSummary ConversationRuntime::finalize_cancelled_turn(Turn& turn, const std::vector<AssistantEvent>& events) {
  std::vector<ContentBlock> blocks;
  std::string text;
  for (const auto& event : events) {
    if (const auto* delta = std::get_if<ev::TextDelta>(&event)) {
      text += delta->text;
    } else if (const auto* thinking = std::get_if<ev::Thinking>(&event)) {
      flush_text_block(text, blocks);
      push_thinking_block(blocks, thinking->text, thinking->signature);
    } else if (const auto* use = std::get_if<ev::ToolUse>(&event)) {
      flush_text_block(text, blocks);
      blocks.push_back(ToolUseBlock{use->id, use->name, use->input, use->thought_signature});
    }
  }
  flush_text_block(text, blocks);
  blocks.push_back(ContentBlock::text(interrupt_notice()));

  // Ids and names are copied out before the blocks are moved into the message, because the results
  // can be pushed only after the message that contains the tool uses.
  std::vector<std::pair<std::string, std::string>> uses;
  for (const auto& block : blocks)
    if (const auto* use = std::get_if<ToolUseBlock>(&block)) uses.emplace_back(use->id, use->name);

  ConversationMessage interrupted;
  interrupted.role = MessageRole::Assistant;
  interrupted.blocks = std::move(blocks);
  // Cancellation always completes: a failed write here is not the turn's error.
  (void)session_.push_message(std::move(interrupted));
  // These results go straight to the session, without the observer or the turn's result list,
  // unlike those of push_interrupted_tool_results, whose assistant message was already accepted.
  for (auto& [id, name] : uses)
    (void)session_.push_message(ConversationMessage::tool_result(std::move(id), std::move(name), kInterruptText, true));
  return cancelled_summary(turn);
}

std::expected<void, RuntimeError> ConversationRuntime::push_tool_result_message(Turn& turn, RuntimeObserver* observer,
                                                                                ConversationMessage message) {
  // The observer hears of the result before it is stored, so it is informed even if the session
  // write fails. In that case the result does not enter the turn's list and the turn ends with the
  // session error.
  notify_tool_result(observer, message);
  if (auto pushed = session_.push_message(message); !pushed) return std::unexpected(session_error(pushed.error()));
  if (!message.blocks.empty()) {
    if (const auto* result = std::get_if<ToolResultBlock>(&message.blocks.front()))
      record("tool_execution_finished",
             {{"iteration", turn.iterations}, {"tool_name", result->tool_name}, {"is_error", result->is_error}});
  }
  turn.tool_results.push_back(std::move(message));
  return {};
}

// Answers the calls from index `from` on with an interrupt error. With three calls and an abort
// before the second ran, 1 is passed and the last two are answered; if the second did run and its
// own result is stored, 2 is passed. An index at the end does nothing.
std::expected<void, RuntimeError> ConversationRuntime::push_interrupted_tool_results(
    Turn& turn, RuntimeObserver* observer, const std::vector<PendingToolUse>& pending, std::size_t from) {
  for (std::size_t i = from; i < pending.size(); ++i) {
    auto pushed = push_tool_result_message(
        turn, observer, ConversationMessage::tool_result(pending[i].id, pending[i].name, kInterruptText, true));
    if (!pushed) return pushed;
  }
  return {};
}

// Distinguishes three endings. No value means the tool never started and the caller must write its
// result; an outcome marked aborted means it ran but the turn must stop; any other outcome is an
// ordinary result. Denials and tool failures are error results for the model to react to, not
// failures of the turn.
std::optional<ToolCallOutcome> run_tool_call(const ToolCallGate& gate, std::string_view name, std::string_view input_text,
                                             const ToolDispatchContext& context,
                                             permissions::PermissionPrompter* prompter, const HookAbortSignal& abort,
                                             const std::function<void()>& on_started) {
  if (abort.is_aborted()) return std::nullopt;
  const hooks::HookRunResult pre =
      gate.hooks.run_pre_tool_use_with_context(name, input_text, &abort, gate.hook_progress, context.workspace);
  // The signal may fire while the hook runs, so it is tested again before the hook's verdict is
  // used or the user is asked for permission.
  if (abort.is_aborted()) return std::nullopt;

  // A hook may rewrite the input. Permission check, tool and post hooks all use this one view, so
  // what gets approved is what gets executed. The view points into `pre`, which lives until the
  // function returns.
  const std::string_view input = pre.updated_input ? std::string_view(*pre.updated_input) : input_text;
  std::optional<std::string> denial;
  bool full_access_approved = false;
  // The first matching state picks the fallback text, and in each of the three the permission
  // policy is not consulted, so no prompt appears for a call a hook has already stopped.
  if (pre.cancelled) {
    denial = format_hook_message(pre, fmt::format("PreToolUse hook cancelled tool `{}`", name));
  } else if (pre.failed) {
    denial = format_hook_message(pre, fmt::format("PreToolUse hook failed for tool `{}`", name));
  } else if (pre.denied) {
    denial = format_hook_message(pre, fmt::format("PreToolUse hook denied tool `{}`", name));
  } else {
    // A hook's permission override is only handed to the policy as context; the decision is still
    // the policy's.
    const permissions::PermissionContext permission_context{pre.permission_override, pre.permission_reason};
    auto outcome = gate.policy.authorize_with_context(name, input, permission_context, prompter);
    if (!outcome.allowed) denial = std::move(outcome.reason);
    full_access_approved = outcome.full_access_approved;
  }
  if (denial) return ToolCallOutcome{merge_hook_feedback(pre.messages, std::move(*denial), true), true, false};

  if (on_started) on_started();
  // The approval is set on a copy, so it holds for this call and does not leak into the caller's
  // context.
  ToolDispatchContext call_context = context;
  call_context.full_access_approved = full_access_approved;
  auto executed = gate.executor.execute_with_context(name, input, call_context);
  const bool is_error = !executed.has_value();
  std::string output = executed ? std::move(*executed) : std::move(executed.error().message);

  // The tool may already have had effects, so its output is kept, though marked as an error. Post
  // hooks are skipped.
  if (abort.is_aborted()) return ToolCallOutcome{merge_hook_feedback(pre.messages, std::move(output), true), true, true};

  // Merged before the post hooks run, so they receive the output together with the pre hook's
  // feedback.
  output = merge_hook_feedback(pre.messages, std::move(output), false);
  const hooks::HookRunResult post =
      is_error ? gate.hooks.run_post_tool_use_failure_with_context(name, input, output, &abort, gate.hook_progress,
                                                                   context.workspace)
               : gate.hooks.run_post_tool_use_with_context(name, input, output, false, &abort, gate.hook_progress,
                                                           context.workspace);
  const bool post_flag = post.denied || post.failed || post.cancelled;
  output = merge_hook_feedback(post.messages, std::move(output), post_flag);
  // A post hook can turn a success into an error but cannot clear the tool's own error. An abort
  // during the post hooks is not flagged here; the next tool call or the top of the turn loop
  // notices it.
  return ToolCallOutcome{std::move(output), is_error || post_flag, false};
}

std::optional<ConversationMessage> ConversationRuntime::run_tool_use(Turn& turn, const PendingToolUse& use,
                                                                     const ToolDispatchContext& context,
                                                                     permissions::PermissionPrompter* prompter,
                                                                     RuntimeObserver* observer, bool& aborted_after) {
  // A reporter given for this turn takes precedence over the one set on the runtime; both may be
  // null.
  hooks::HookProgressReporter* reporter =
      turn_hook_progress_ != nullptr ? turn_hook_progress_ : hook_progress_reporter_.get();
  const ToolCallGate gate{hook_runner_, permission_policy_, *tool_executor_, reporter};
  // The context's abort pointer is dereferenced without a check, so the caller has to set it. The
  // callback fires only after hooks and policy have let the call through, hence a denied call
  // leaves a finished record but no started one.
  auto outcome = run_tool_call(gate, use.name, use.input, context, prompter, *context.abort, [&] {
    record("tool_execution_started", {{"iteration", turn.iterations}, {"tool_name", use.name}});
    if (observer != nullptr) observer->on_tool_started(use.id, use.name);
  });
  aborted_after = outcome && outcome->aborted;
  if (!outcome) return std::nullopt;
  return ConversationMessage::tool_result(use.id, use.name, std::move(outcome->output), outcome->is_error);
}

// Replaces the hooks only. The gate is built anew for each tool call, so the change applies from
// the next call on.
void ConversationRuntime::set_features(const config::RuntimeFeatureConfig& features) {
  hook_runner_ = hooks::HookRunner::from_feature_config(features);
}

// The usage tracker is rebuilt from the new session, hence after the assignment. The prompt size
// measured for the old session is dropped, as it could otherwise trigger compaction of the new
// one, and automatic compaction gets a fresh set of attempts.
void ConversationRuntime::replace_session(Session session) {
  session_ = std::move(session);
  usage_tracker_ = usage::UsageTracker::from_session(session_);
  latest_request_context_tokens_.reset();
  auto_compaction_failures_ = 0;
}

// Stores the number of messages and not the messages themselves, so it can undo appended messages
// but cannot bring back a history that was compacted or replaced in the meantime.
ConversationRuntime::TurnCheckpoint ConversationRuntime::checkpoint() const {
  return TurnCheckpoint{session_.messages.size(), usage_tracker_, latest_request_context_tokens_};
}

// Also ends the turn tracking, which the error returns of run_turn leave open.
void ConversationRuntime::roll_back(const TurnCheckpoint& checkpoint) {
  session_.truncate_messages(checkpoint.message_count);
  usage_tracker_ = checkpoint.usage_tracker;
  latest_request_context_tokens_ = checkpoint.latest_request_context_tokens;
  finish_current_turn_tracking();
}

// Returns a summary for a completed or a cancelled turn and an error otherwise. On an error, the
// messages pushed so far remain in the session; a caller that wants them gone takes a checkpoint
// before the call and rolls back to it.
std::expected<TurnSummary, RuntimeError> ConversationRuntime::run_turn(std::vector<ContentBlock> blocks,
                                                                       const TurnContext& context) {
  // The turn's own signal, or one nothing fires: the model client, the
  // hooks and every tool call of this turn get it.
  const HookAbortSignal abort = context.abort ? *context.abort : HookAbortSignal{};
  permissions::PermissionPrompter* prompter = context.prompter;
  RuntimeObserver* observer = context.observer;
  turn_hook_progress_ = context.hook_progress;
  Turn turn;

  // ---- start ----
  blocks = inject_date_change_reminder(std::move(blocks));
  std::function<void()> mark_notifications_consumed;
  {
    // A source that fails or has nothing pending is passed over silently and the turn goes on.
    // Otherwise the text goes in front of all other blocks.
    auto pending = task_notifications_->pending(context.workspace);
    if (pending && *pending) {
      blocks.insert(blocks.begin(), ContentBlock::text(std::move((*pending)->text)));
      mark_notifications_consumed = std::move((*pending)->mark_consumed);
    }
  }

  std::string user_input;
  for (const auto& block : blocks) {
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      user_input = text->text;
      break;
    }
  }

  if (session_.compaction) {
    // A failing probe must not make the session unusable (an allow-list may
    // simply omit the probe's tool): the turn runs and the failure is
    // reported in the summary.
    if (auto probed = run_session_health_probe(context.workspace, abort); !probed) {
      turn.health_probe_failure = fmt::format(
          "Session health probe failed after compaction: {}. The session may be in an inconsistent state. "
          "Consider starting a fresh session with /session new.",
          probed.error());
      record("session_health_probe_failed", {{"error", *turn.health_probe_failure}});
    }
  }

  std::string turn_id = next_turn_id();
  current_turn_id_ = turn_id;
  file_tracker_.start_turn(std::move(turn_id));
  current_intent_ = file_intent::UserRequestIntent::analyze(user_input);
  record("turn_started", {{"user_input", user_input}});

  if (auto pushed = session_.push_user_blocks(std::move(blocks)); !pushed) return std::unexpected(session_error(pushed.error()));
  // Called only once the message holding the notifications is stored; if the push fails, they have
  // not been marked and are not lost.
  if (mark_notifications_consumed) mark_notifications_consumed();

  // ---- iterations ----
  for (;;) {
    // Covers a signal that fired before the first request, during the last tool's post hooks or
    // after a reminder. The history then ends with an assistant message holding only the interrupt
    // notice.
    if (abort.is_aborted()) return finalize_cancelled_turn(turn, {});
    ++turn.iterations;
    // With a limit of 2, two requests can be sent and the third pass fails here, before anything
    // goes to the model.
    if (turn.iterations > max_iterations_)
      return std::unexpected(
          fail_turn(turn, RuntimeError("conversation loop exceeded the maximum number of iterations")));

    // Whatever left a tool use unanswered (a crash, an old file), the history
    // sent must be well paired.
    if (auto repaired = runtime::session::repair_unmatched_tool_uses(session_); !repaired)
      return std::unexpected(session_error(repaired.error()));
    if (observer != nullptr) observer->on_model_request(turn.iterations);
    ApiRequest request{system_prompt_, session_.messages, model_override_, observer, context.trace_id};
    // Read with no session change since the messages were put into the request, so stamp and
    // messages describe the same history. The repair above has to come before both.
    request.messages_stamp = session_.messages_stamp();
    auto opened = api_client_->stream(std::move(request), abort);
    // Tested before the error, because an aborted request may well come back as a failure and
    // should end as a cancelled turn.
    if (abort.is_aborted()) return finalize_cancelled_turn(turn, {});
    if (!opened) return std::unexpected(fail_turn(turn, std::move(opened.error())));

    std::vector<AssistantEvent> events;
    {
      std::unique_ptr<AssistantEventStream> stream = std::move(*opened);
      for (;;) {
        auto item = stream->next(abort);
        if (abort.is_aborted()) {
          // The stream is destroyed before the cancelled turn is written out. The item just
          // fetched is dropped, so only events the observer has already received enter the
          // history.
          stream.reset();
          return finalize_cancelled_turn(turn, events);
        }
        if (!item) return std::unexpected(fail_turn(turn, std::move(item.error())));
        if (!*item) break;
        AssistantEvent& event = **item;
        // The observer must be told first, since the next line moves the event away.
        if (observer != nullptr) notify_assistant_event(*observer, event);
        events.push_back(std::move(event));
      }
    }

    auto assembled = build_assistant_message(std::move(events));
    bool empty_after_tools = false;
    if (!assembled) {
      // An empty reply is tolerated only directly after a reply with tool uses; as the first reply
      // of a turn it is an error. The case is recognised by the exact error text, so
      // build_assistant_message must keep returning kNoContentError for it.
      if (assembled.error().message == kNoContentError && !turn.assistant_messages.empty() &&
          has_pending_tool_uses(turn.assistant_messages.back())) {
        empty_after_tools = true;
      } else {
        return std::unexpected(fail_turn(turn, std::move(assembled.error())));
      }
    }

    if (empty_after_tools) {
      record("empty_post_tool_completion", {{"iteration", turn.iterations}});
      // A file is owed if the request asked for one, no tool result so far contains it and the
      // previous reply used a tool that can produce files. If the user wants a report, the model
      // runs bash and then says nothing, it is reminded once; if it merely looked something up,
      // the empty reply ends the turn normally.
      const bool owed = current_intent_ && current_intent_->requests_deliverable() &&
                        !file_intent::tool_results_include_requested_deliverable(turn.tool_results, *current_intent_) &&
                        message_has_generation_tool_use(turn.assistant_messages.back());
      if (owed && turn.reminder_sent)
        return std::unexpected(fail_turn(
            turn, RuntimeError(
                      "model returned an empty response after tool use before producing the requested file deliverable")));
      if (owed) {
        turn.reminder_sent = true;
        if (auto pushed = session_.push_user_text(std::string(kDeliverableReminder)); !pushed)
          return std::unexpected(session_error(pushed.error()));
        // The retry goes through the top of the loop, so it is subject to the abort check and
        // counts towards the iteration limit.
        continue;
      }
      // The reply that ends the turn was empty and not accepted, so the summary does not name the
      // model of an earlier one.
      turn.model.reset();
      break;
    }

    // ---- accept the assistant message ----
    AssembledMessage& parts = *assembled;
    turn.model = std::move(parts.model_name);
    // The message stores the session's configured model, while the name reported by the stream
    // goes into the summary.
    parts.message.model = session_.model;
    if (parts.usage) {
      usage_tracker_.record(*parts.usage);
      // Cached tokens occupy the context too, so they count: 1000 input, 200 written to and 50000
      // read from the cache make 51200. Each reply replaces the value, and one without usage
      // leaves the previous value in place.
      latest_request_context_tokens_ = saturating_add(
          parts.usage->input_tokens,
          saturating_add(parts.usage->cache_creation_input_tokens, parts.usage->cache_read_input_tokens));
    }
    for (auto& e : parts.prompt_cache_events) turn.prompt_cache_events.push_back(std::move(e));

    std::vector<PendingToolUse> pending;
    for (const auto& block : parts.message.blocks)
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) pending.push_back({use->id, use->name, use->input});
    record("assistant_iteration_completed", {{"iteration", turn.iterations},
                                             {"assistant_blocks", parts.message.blocks.size()},
                                             {"pending_tool_use_count", pending.size()}});
    // The message is stored before any tool runs, because the results pushed below have to follow
    // the tool uses they answer.
    if (auto pushed = session_.push_message(parts.message); !pushed) return std::unexpected(session_error(pushed.error()));
    turn.assistant_messages.push_back(std::move(parts.message));
    if (pending.empty()) break;

    // One snapshot serves the whole batch: a later tool does not see the
    // results of earlier ones in it.
    // A view of the messages up to this one: later pushes may move the
    // session's storage, so the span is bounded and re-taken per tool.
    const std::size_t snapshot_size = session_.messages.size();
    // So is one look at git, probed only when a tool asks for it.
    const auto git_facts = std::make_shared<prompt::SharedGitFacts>();
    for (std::size_t k = 0; k < pending.size(); ++k) {
      bool aborted_after = false;
      ToolDispatchContext dispatch{.workspace = context.workspace};
      // The pointer stays valid for the whole batch, since the list of assistant messages does not
      // grow inside this loop.
      dispatch.assistant_message = &turn.assistant_messages.back();
      dispatch.messages = std::span<const ConversationMessage>(session_.messages.data(), snapshot_size);
      dispatch.observer = observer;
      dispatch.questions = context.questions;
      dispatch.abort = &abort;
      dispatch.plan_reviewer = context.plan_reviewer;
      dispatch.permission_policy = &permission_policy_;
      dispatch.prompter = prompter;
      dispatch.git_facts = git_facts;
      dispatch.session_model = session_.model;
      auto result = run_tool_use(turn, pending[k], dispatch, prompter, observer, aborted_after);
      if (!result) {
        // The tool at k never ran, so it is answered as interrupted along with the rest.
        if (auto pushed = push_interrupted_tool_results(turn, observer, pending, k); !pushed)
          return std::unexpected(pushed.error());
        return cancelled_summary(turn);
      }
      if (auto pushed = push_tool_result_message(turn, observer, std::move(*result)); !pushed)
        return std::unexpected(pushed.error());
      if (aborted_after) {
        // The result of tool k has just been stored, so only the calls after it still need one;
        // starting at k would answer it twice.
        if (auto pushed = push_interrupted_tool_results(turn, observer, pending, k + 1); !pushed)
          return std::unexpected(pushed.error());
        return cancelled_summary(turn);
      }
    }
  }

  // ---- completion ----
  TurnSummary summary;
  // Reached only by completed turns; cancelled and failed ones return earlier and never compact.
  // The summary's messages come from Turn, so replacing the session here does not alter them.
  summary.auto_compaction = maybe_auto_compact();
  finish_current_turn_tracking();
  summary.usage = sum_assistant_message_usage(turn.assistant_messages);
  summary.cumulative_usage = usage_tracker_.cumulative();
  summary.assistant_messages = std::move(turn.assistant_messages);
  summary.tool_results = std::move(turn.tool_results);
  summary.prompt_cache_events = std::move(turn.prompt_cache_events);
  summary.iterations = turn.iterations;
  summary.model = std::move(turn.model);
  summary.health_probe_failure = std::move(turn.health_probe_failure);

  // Counts accepted replies that reported usage, which can be fewer than the iterations: an empty
  // reply after tool use adds an iteration but no message.
  std::size_t model_requests = 0;
  for (const auto& m : summary.assistant_messages)
    if (m.usage) ++model_requests;
  record("turn_completed", {{"iterations", summary.iterations},
                            {"assistant_messages", summary.assistant_messages.size()},
                            {"tool_results", summary.tool_results.size()},
                            {"prompt_cache_events", summary.prompt_cache_events.size()},
                            {"model_request_count", model_requests},
                            {"turn_total_tokens", total_tokens(summary.usage)},
                            {"session_total_tokens", total_tokens(summary.cumulative_usage)}});
  return summary;
}

// ---- compaction ----

namespace {

// Bridges the runtime's client to the compaction code by wrapping it as a send function. It has no
// state of its own, which lets all runtimes share one instance.
class ModelSessionCompactor final : public SessionCompactor {
 public:
  std::expected<CompactionResult, CompactionError> compact_session(const Session& session,
                                                                   const CompactionConfig& config,
                                                                   const std::optional<std::string>& custom_instructions,
                                                                   std::string_view model, ApiClient& client) override {
    // The client is captured by reference, so the function may be used only during this call. It
    // also reduces a RuntimeError to its text, the error type the compaction code expects.
    const compact::SendCompaction send =
        [&client](const compact::CompactionInput& request) -> std::expected<std::string, std::string> {
      auto answer = client.send_compaction_input(request);
      if (!answer) return std::unexpected(std::move(answer.error().message));
      return std::move(*answer);
    };
    const std::string model_name(model);
    return compact::compact_session(session, send, config, custom_instructions, model_name,
                                    model_capabilities::max_output_tokens_or_default(model_name));
  }
  CompactionResult compact_session_sync(const Session& session, const CompactionConfig& config) override {
    return compact::compact_session_sync(session, config);
  }
};

}  // namespace

// Created on first use, with the language guaranteeing a single initialisation even when threads
// race for it.
std::shared_ptr<SessionCompactor> default_session_compactor() {
  static const std::shared_ptr<SessionCompactor> instance = std::make_shared<ModelSessionCompactor>();
  return instance;
}

std::optional<AutoCompactionEvent> ConversationRuntime::maybe_auto_compact() {
  // The latest request's prompt size, not the cumulative input, which only
  // grows: a cumulative trigger would compact again on every later turn.
  if (!latest_request_context_tokens_ || *latest_request_context_tokens_ < auto_compaction_threshold_) return std::nullopt;
  // Three fruitless attempts in a row switch automatic compaction off, so a session that cannot
  // shrink does not pay for another attempt after every turn. replace_session switches it on
  // again.
  if (auto_compaction_failures_ > 2) return std::nullopt;

  auto count_failure = [&] {
    // Stops at the type's maximum, because wrapping to 0 would re-enable the attempts.
    if (auto_compaction_failures_ < std::numeric_limits<std::uint8_t>::max()) ++auto_compaction_failures_;
  };
  const CompactionConfig config{4, 0};
  const std::string model = session_.model.value_or(std::string(kDefaultCompactionModel));
  auto compacted = compactor_->compact_session(session_, config, std::nullopt, model, *api_client_);
  if (!compacted) {
    // With nothing to compact, the synchronous method is not tried and the attempt counts as
    // fruitless. Any other error, such as a failed model request, falls through to it.
    if (compacted.error().kind == CompactionError::Kind::NothingToCompact) {
      count_failure();
      return std::nullopt;
    }
    // The assignment puts a value in place of the error, so the result can be dereferenced below
    // on both paths.
    compacted = compactor_->compact_session_sync(session_, config);
  }
  if (compacted->removed_message_count == 0) {
    count_failure();
    return std::nullopt;
  }
  // Only the session is moved out of the result; the removed count is still read for the event
  // below.
  session_ = std::move(compacted->compacted_session);
  auto_compaction_failures_ = 0;
  // The old figure described the prompt before compaction; if kept, a next turn without reported
  // usage would compact again.
  latest_request_context_tokens_.reset();
  return AutoCompactionEvent{compacted->removed_message_count};
}

// Leaves session_ unchanged and returns the compacted one for the caller to install, for example
// with replace_session. Unlike the automatic path, it falls back to the synchronous method on
// every error, including nothing to compact, and it neither reads nor changes the failure count.
CompactionResult ConversationRuntime::compact(const CompactionConfig& config,
                                              const std::optional<std::string>& custom_instructions) {
  const std::string model = session_.model.value_or(std::string(kDefaultCompactionModel));
  auto compacted = compactor_->compact_session(session_, config, custom_instructions, model, *api_client_);
  if (compacted) return std::move(*compacted);
  return compactor_->compact_session_sync(session_, config);
}

}  // namespace runtime::conversation
