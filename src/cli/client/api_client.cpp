/*
 * Sends a conversation to the model provider and turns the reply into assistant events for the
 * turn loop. AnthropicRuntimeClient::stream builds one request, opens it through try_start_stream
 * and hands back a CliStreamState, whose next() pulls provider events, translates them into the
 * queue events_ and gives out one per call. The flags set during that translation decide what a
 * broken or early-ending stream leads to: a reopening, one request without streaming, or an error.
 * Compaction takes a separate road, a single non-streaming request whose joined text is the
 * result. The functions at the end reduce a finished turn to its last text and to JSON arrays.
 */
#include "cli/client/api_client.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/render/error_text.h"
#include "json/parse.h"
#include "runtime/session/compact.h"
#include "support/overload.h"
#include "support/text.h"
#include "support/worker_pool.h"
#include "tools/message_conversion.h"

namespace velq::cli::api_client {

namespace ae = runtime::conversation::assistant_event;
using api::types::InputContentBlock;
using api::types::InputMessage;
using api::types::MessageRequest;
using api::types::OutputContentBlock;
using api::types::StreamEvent;
using runtime::conversation::RuntimeError;
using runtime::session::ConversationMessage;
using runtime::session::MessageRole;

namespace {

// Joins the half-open range [from, to) with a blank line between sections. An empty range, from ==
// to, gives an empty string, and no separator leads or trails.
std::string join_sections(std::span<const std::string> sections, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += "\n\n";
    out += sections[i];
  }
  return out;
}

}  // namespace

// Text and thinking become events at once, but a tool use is only parked in pending_tool, because
// a streamed one still lacks its input. The caller must turn it into a ToolUse event:
// response_to_events does so right away, the stream state when the block stops. observer may be
// null.
void push_output_block(const OutputContentBlock& block, RuntimeObserver* observer, std::deque<AssistantEvent>& events,
                       std::optional<PendingToolUse>& pending_tool, bool streaming) {
  std::visit(support::Overload{
                 [&](const OutputContentBlock::Text& b) {
                   if (!b.text.empty()) events.push_back(ae::TextDelta{b.text});
                 },
                 [&](const OutputContentBlock::ToolUse& b) {
                   const nlohmann::json& input = b.input.get();
                   bool empty_object = input.is_object() && input.empty();
                   // While streaming, an empty object at block start is treated as a placeholder
                   // for the fragments to come. Kept as text, it would spoil the input: "{}"
                   // followed by {"path":"a"} gives {}{"path":"a"}, which is not valid JSON.
                   // Without streaming, the empty object is the real input and is written out as
                   // "{}".
                   pending_tool = PendingToolUse{b.id, b.name, streaming && empty_object ? std::string() : b.input.dump(),
                                                 b.thought_signature};
                 },
                 [&](const OutputContentBlock::Thinking& b) {
                   if (observer != nullptr) observer->on_thinking_block(support::text::char_count(b.thinking), false);
                   events.push_back(ae::Thinking{b.thinking, b.signature});
                 },
                 [&](const OutputContentBlock::RedactedThinking&) {
                   // A redacted block has no length to report and adds no event; the observer
                   // alone learns of it.
                   if (observer != nullptr) observer->on_thinking_block(std::nullopt, true);
                 },
             },
             block.value);
}

// Produces the queue for a whole, non-streamed reply: the content in block order, then usage, then
// MessageStop, so the consumer sees an ending like that of a stream.
std::deque<AssistantEvent> response_to_events(const api::types::MessageResponse& response, RuntimeObserver* observer) {
  std::deque<AssistantEvent> events;
  for (const auto& block : response.content) {
    // Declared inside the loop so that each tool use is emitted right after its own block, and
    // several in one reply keep their order.
    std::optional<PendingToolUse> pending;
    push_output_block(block, observer, events, pending, false);
    if (pending) {
      events.push_back(ae::ToolUse{std::move(pending->id), std::move(pending->name), std::move(pending->input),
                                   std::move(pending->thought_signature)});
    }
  }
  events.push_back(usage_event(response.usage));
  events.push_back(ae::MessageStop{});
  return events;
}

// ---- the stream state ----

CliStreamState::CliStreamState(std::unique_ptr<api::provider::ProviderStream> stream,
                               std::optional<StreamEvent> pending_first,
                               std::shared_ptr<api::provider::Provider> provider,
                               std::shared_ptr<const MessageRequest> fallback, bool post_tool, std::string session_id,
                               RuntimeObserver* observer, support::AbortSignal attempt_abort,
                               support::AbortRegistration abort_link, std::optional<std::string> trace_id)
    : request_(fallback),
      trace_id_(std::move(trace_id)),
      fallback_(std::move(fallback)),
      post_tool_(post_tool),
      stream_(std::move(stream)),
      pending_first_(std::move(pending_first)),
      provider_(std::move(provider)),
      session_id_(std::move(session_id)),
      observer_(observer),
      attempt_abort_(std::move(attempt_abort)),
      abort_link_(std::move(abort_link)) {}

CliStreamState::~CliStreamState() {
  // The link goes first so the turn's signal no longer reaches this attempt.
  abort_link_.reset();
}

// Only a record that carries a cache break becomes an event; the others are taken and dropped. It
// runs when a stream ends and again after the fallback request, since that is a provider call of
// its own.
void CliStreamState::queue_prompt_cache_event() {
  auto record = provider_->take_last_prompt_cache_record();
  if (!record || !record->cache_break) return;
  const auto& b = *record->cache_break;
  // The values are matched by position, so their order has to follow the fields of
  // PromptCacheEvent.
  events_.push_back(ae::PromptCache{runtime::conversation::PromptCacheEvent{
      b.unexpected, b.reason, b.previous_cache_read_input_tokens, b.current_cache_read_input_tokens, b.token_drop}});
}

// Translates one provider event into zero or more queued events and updates the flags that
// on_stream_end and on_stream_error decide by. Tool input is gathered across three kinds of event:
// block start opens it, the JSON deltas append to it, and block stop emits the finished ToolUse.
void CliStreamState::process_provider_event(const StreamEvent& event) {
  std::visit(
      support::Overload{
          [&](const api::types::MessageStartEvent& e) {
            if (!e.message.model.empty()) events_.push_back(ae::ModelName{e.message.model});
            for (const auto& block : e.message.content)
              push_output_block(block, observer_, events_, pending_tool_, true);
            // Whatever input came with the block seeds the accumulator, and later fragments are
            // appended to it. From here on pending_input_ holds the input; the string in
            // pending_tool_ has been moved out.
            if (pending_tool_) pending_input_ = api::tool_input_cap::StreamedToolInput(std::move(pending_tool_->input));
          },
          [&](const api::types::MessageDeltaEvent& e) {
            // A stop reason counts as proof of a complete message even if no MessageStop follows;
            // on_stream_end then supplies the missing stop.
            if (e.delta.stop_reason) stop_reason_seen_ = true;
            events_.push_back(usage_event(e.usage));
          },
          [&](const api::types::ContentBlockStartEvent& e) {
            push_output_block(e.content_block, observer_, events_, pending_tool_, true);
            if (pending_tool_) pending_input_ = api::tool_input_cap::StreamedToolInput(std::move(pending_tool_->input));
          },
          [&](const api::types::ContentBlockDeltaEvent& e) {
            using D = api::types::ContentBlockDelta;
            std::visit(support::Overload{
                           [&](const D::TextDelta& d) {
                             // An empty delta returns before the flags are set, so it neither
                             // blocks a reopening nor counts as an answer.
                             if (d.text.empty()) return;
                             output_produced_ = true;
                             shown_ = true;
                             events_.push_back(ae::TextDelta{d.text});
                           },
                           [&](const D::InputJsonDelta& d) {
                             // A fragment with no open tool block is ignored. The tool's name goes
                             // along with each piece, as it does with take() when the block ends.
                             if (pending_tool_) pending_input_.append(pending_tool_->name, d.partial_json);
                           },
                           [&](const D::ThinkingDelta& d) {
                             // Thinking sets shown_ but not output_produced_. A stream that fails
                             // after thinking is therefore not reopened, while one that merely
                             // ends after thinking, with no stop seen, can still go to the
                             // non-streaming fallback.
                             shown_ = true;
                             events_.push_back(ae::Thinking{d.thinking, std::nullopt});
                           },
                           [&](const D::SignatureDelta&) {},
                       },
                       e.delta.value);
          },
          [&](const api::types::ContentBlockStopEvent&) {
            // Text and thinking blocks stop too, and they have nothing parked; their deltas were
            // queued as they came.
            if (!pending_tool_) return;
            PendingToolUse tool = std::move(*pending_tool_);
            pending_tool_.reset();
            tool.input = std::move(pending_input_).take(tool.name);
            // The accumulator was moved from by take(), so it is replaced with a fresh one before
            // another tool block can use it.
            pending_input_ = {};
            // A tool called without arguments may send no fragments at all. The empty string is
            // not JSON, so it becomes an empty object, matching what the non-streamed path yields.
            if (tool.input.empty()) tool.input = "{}";
            output_produced_ = true;
            shown_ = true;
            events_.push_back(ae::ToolUse{std::move(tool.id), std::move(tool.name), std::move(tool.input),
                                          std::move(tool.thought_signature)});
          },
          [&](const api::types::MessageStopEvent&) {
            message_stop_seen_ = true;
            events_.push_back(ae::MessageStop{});
          },
      },
      event.value);
}

// Decides what the end of the provider's stream means. With a stop or stop reason seen, the reply
// is whole and the queue is drained. With output but neither of these, the turn fails. With no
// output and neither of these, the request is sent once more without streaming, as long as
// fallback_ is still there. Every road sets finished_, so next() does not read the stream again.
std::expected<std::optional<AssistantEvent>, RuntimeError> CliStreamState::on_stream_end() {
  queue_prompt_cache_event();
  const bool whole = message_stop_seen_ || stop_reason_seen_;
  if (!whole && output_produced_) {
    // The body ended before the message did (a dropped connection, a proxy
    // that gave up): what was shown stays on screen, and the turn fails
    // rather than pass a cut answer off as the whole one.
    finished_ = true;
    // The text still buffered for rendering goes to the screen first.
    if (observer_ != nullptr) observer_->on_message_stop();
    return std::unexpected(RuntimeError(std::string(kAnswerCutOff)));
  }
  // Reached with output only when the message is whole, so this is the case of a stop reason
  // without a MessageStop. The consumer still gets its closing event.
  if (!message_stop_seen_ && output_produced_) events_.push_back(ae::MessageStop{});
  auto pop = [&]() -> std::optional<AssistantEvent> {
    if (events_.empty()) return std::nullopt;
    AssistantEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  };
  // Nothing was shown of a stream that ended early (or gave no events at
  // all): it is asked again, once, without streaming.
  if (whole || output_produced_ || !fallback_) {
    finished_ = true;
    return pop();
  }
  // The copy is made before fallback_ is released, as it reads from it. The attempt's abort signal
  // is passed on below, so cancelling the turn reaches this request too.
  MessageRequest request = fallback_request(*fallback_, post_tool_);
  fallback_.reset();
  finished_ = true;
  auto response = provider_->send_message(request, std::nullopt, attempt_abort_);
  if (!response) return std::unexpected(RuntimeError(format::format_user_visible_api_error(session_id_, response.error())));
  for (auto& e : response_to_events(*response, observer_)) events_.push_back(std::move(e));
  queue_prompt_cache_event();
  return pop();
}

// Gives the next event, nullopt at the end, or an error. It loops because one provider event may
// queue several events or none: an empty text delta, for instance, queues nothing, and the next
// one is read.
std::expected<std::optional<AssistantEvent>, RuntimeError> CliStreamState::next(const support::AbortSignal& abort) {
  while (true) {
    // The queue is emptied before finished_ and the abort are looked at, so events already
    // translated, including those queued when the stream ended, are still delivered.
    if (!events_.empty()) {
      AssistantEvent e = std::move(events_.front());
      events_.pop_front();
      return e;
    }
    if (finished_) return std::nullopt;
    // An abort ends the stream like a normal end, with nullopt and no error; the caller has to
    // consult its own signal to tell the two apart.
    if (abort.is_aborted()) {
      finished_ = true;
      return std::nullopt;
    }
    std::expected<std::optional<StreamEvent>, api::error::ApiError> outcome = std::optional<StreamEvent>();
    if (pending_first_) {
      outcome = std::move(pending_first_);
      // A moved-from optional still counts as holding a value. Without the reset the first event
      // would be replayed on each pass and the stream never read.
      pending_first_.reset();
    } else {
      outcome = stream_->next_event();
    }
    if (!outcome) {
      auto reopened = on_stream_error(outcome.error());
      if (!reopened) return std::unexpected(std::move(reopened.error()));
      // The stream was reopened, so the loop goes on reading from the new one; the caller notices
      // nothing.
      continue;
    }
    if (!*outcome) return on_stream_end();
    process_provider_event(**outcome);
  }
}

// The cast drops fractions of a second: 90500 ms is reported as 90 s.
std::string stream_stalled_error(std::chrono::milliseconds idle) {
  return fmt::format("the model's stream stalled for {} s",
                     std::chrono::duration_cast<std::chrono::seconds>(idle).count());
}

// Either reopens the stream and returns true, or sets finished_ and returns the error to show. The
// transport error is looked for in the innermost error, since it may be wrapped in others.
std::expected<bool, RuntimeError> CliStreamState::on_stream_error(const api::error::ApiError& error) {
  const auto* http = error.innermost().get_if<api::error::Http>();
  const bool stalled = http != nullptr && http->error.kind == api::error::HttpError::Kind::Timeout;
  const bool cut = http != nullptr && http->error.kind == api::error::HttpError::Kind::Body;
  // Used for the message only, and chosen from the request's own limit first so that the text
  // names the limit that was asked for.
  const std::chrono::milliseconds idle =
      request_ ? request_->stream_idle_timeout.value_or(kDefaultStreamIdleTimeout) : kDefaultStreamIdleTimeout;
  // Nothing of the reply reached the user: it is asked for again, as a
  // connection that failed before the reply would be.
  if ((stalled || cut) && !shown_ && reopens_left_ > 0 && request_ && !attempt_abort_.is_aborted()) {
    --reopens_left_;
    stream_.reset();  // the dead transfer goes first
    auto opened = provider_->stream_message(*request_, trace_id_, attempt_abort_);
    if (!opened) {
      finished_ = true;
      return std::unexpected(RuntimeError(format::format_user_visible_api_error(session_id_, opened.error())));
    }
    stream_ = std::move(*opened);
    // State from the dead stream must not leak into the new one: a half-gathered tool input would
    // otherwise be joined to the new reply's fragments, and an old stop flag would make a cut
    // reply look whole. shown_ needs no reset, as it is false here.
    events_.clear();
    pending_tool_.reset();
    pending_input_ = {};
    message_stop_seen_ = false;
    output_produced_ = false;
    return true;
  }
  finished_ = true;
  if (stalled) return std::unexpected(RuntimeError(stream_stalled_error(idle)));
  return std::unexpected(RuntimeError(format::format_user_visible_api_error(session_id_, error)));
}

// ---- the client ----

AnthropicRuntimeClient::AnthropicRuntimeClient(std::shared_ptr<api::provider::Provider> provider, ClientSettings settings)
    : provider_(std::move(provider)), settings_(std::move(settings)), written_history_(tools::make_written_history()) {}

// out.model must be set before this call, because both branches convert for that model. With keep,
// the record in written_history_ is passed along for reuse by later requests; compaction passes
// false and leaves it out.
void AnthropicRuntimeClient::set_history(MessageRequest& out, std::span<const ConversationMessage> messages, bool keep,
                                         const runtime::session::MessageListStamp& stamp) const {
  // The Anthropic body converts and writes one message at a time, so a long
  // history is not held converted beside the session; other providers' body
  // writers take the converted history whole.
  if (provider_->takes_history_source()) {
    out.history = tools::converted_history(messages, out.model, keep ? written_history_ : nullptr, stamp);
    return;
  }
  out.messages = convert_messages(messages);
  tools::fit_images_to_model(out.messages, out.model);
}

// Called before the compaction requests built here, so the next turn's request starts from a fresh
// record.
void AnthropicRuntimeClient::forget_written_history() { written_history_ = tools::make_written_history(); }

void AnthropicRuntimeClient::set_tool_registry(tools::GlobalToolRegistry registry) {
  settings_.tool_registry = std::move(registry);
  std::lock_guard lock(tool_list_mutex_);
  // The cached definitions came from the old registry. Dropping them makes the next build_request
  // compute them again; otherwise the model would still be offered the old tools.
  tool_list_.reset();
}

// Builds the streaming request for one turn. The model is filled in first, since set_history reads
// it.
MessageRequest AnthropicRuntimeClient::build_request(const runtime::conversation::ApiRequest& request) const {
  MessageRequest out;
  out.model = settings_.model;
  out.max_tokens = settings_.max_tokens;
  set_history(out, request.messages, true, request.messages_stamp);
  const auto& sections = request.system_prompt;
  if (!sections.empty()) {
    // Sections before the split are the static part, the rest the dynamic one. With 5 sections and
    // a static count of 3, sections 0 to 2 are static and 3 to 4 dynamic. A count of 8 is cut to
    // 5, which leaves the dynamic part empty and keeps join_sections within bounds.
    std::size_t split = std::min(settings_.static_section_count, sections.size());
    out.system = join_sections(sections, 0, sections.size());
    api::types::CacheHints hints;
    hints.static_system = join_sections(sections, 0, split);
    hints.dynamic_system = join_sections(sections, split, sections.size());
    hints.cache_last_message = true;
    out.cache_hints = std::move(hints);
  }
  if (settings_.enable_tools) {
    std::lock_guard lock(tool_list_mutex_);
    // The definitions are computed on first use and then copied into each request, under the lock
    // that set_tool_registry takes to drop them.
    if (!tool_list_) tool_list_ = settings_.tool_registry.definitions(settings_.allowed_tools);
    out.tools = *tool_list_;
    out.tool_choice = api::types::ToolChoice{api::types::ToolChoice::Auto{}};
  }
  out.stream = true;
  out.stream_idle_timeout = settings_.stream_idle_timeout;
  out.reasoning_effort = reasoning_effort_;
  return out;
}

// Works on a copy, so the shared original stays as it was sent. After a tool result the copy also
// loses its tools and gains a closing user message, so the model is asked to answer in text rather
// than call another tool.
MessageRequest fallback_request(const MessageRequest& request, bool post_tool) {
  MessageRequest fallback = request;
  fallback.stream = false;
  if (post_tool) {
    fallback.tools.reset();
    fallback.tool_choice.reset();
    fallback.messages.push_back(InputMessage::user_text(kContinuationNudge));
  }
  return fallback;
}

namespace {

// The first event of a watched attempt, read on a helper thread so the wait
// can end at the deadline; the attempt's own abort then stops the read.
struct FirstRead {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<std::optional<StreamEvent>, api::error::ApiError>> result;
};

}  // namespace

std::expected<std::unique_ptr<CliStreamState>, std::string> AnthropicRuntimeClient::try_start_stream(
    const std::shared_ptr<const MessageRequest>& request, bool watch_stall, bool post_tool, RuntimeObserver* observer,
    const std::optional<std::string>& trace_id, const support::AbortSignal& abort) {
  // The attempt has a signal of its own, so a stall can cancel this attempt and leave the turn
  // alive for a second one. The link passes the turn's abort down to it, not the other way.
  support::AbortSignal attempt_abort;
  support::AbortRegistration link = abort.on_abort([attempt_abort]() mutable { attempt_abort.abort(); });

  // The turn's trace id (an ACP client's) is every request's id; none: each
  // request gets a fresh one.
  auto opened = provider_->stream_message(*request, trace_id, attempt_abort);
  if (!opened) return std::unexpected(format::format_user_visible_api_error(settings_.session_id, opened.error()));
  std::unique_ptr<api::provider::ProviderStream> stream = std::move(*opened);

  std::optional<StreamEvent> first;
  if (watch_stall) {
    auto read = std::make_shared<FirstRead>();
    api::provider::ProviderStream* raw = stream.get();
    auto reader = support::WorkerPool::shared().run([raw, read] {
      // The read happens outside the lock; holding it during a slow read would block the waiting
      // thread past its deadline.
      auto r = raw->next_event();
      std::lock_guard lock(read->mu);
      read->result = std::move(r);
      read->cv.notify_all();
    });
    auto deadline = std::chrono::steady_clock::now() + settings_.stall_timeout;
    bool timed_out = false;
    {
      std::unique_lock lock(read->mu);
      while (!read->result) {
        if (abort.is_aborted()) break;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
          timed_out = true;
          break;
        }
        // The turn's abort does not notify this condition variable, so the wait is cut into steps
        // of at most 20 ms to notice it. Near the deadline the step is shorter: with 5 ms left it
        // waits 5 ms.
        read->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(20)));
      }
    }
    if (!read->result) attempt_abort.abort();
    // The reader works through a raw pointer into stream, so it must be done before any return
    // below destroys the stream. After the join the result is set, whatever ended the wait.
    reader.join();
    // A deadline that passed counts as a stall even if the reader delivered something meanwhile.
    // If the turn was aborted as well, the read's own result decides instead.
    if (timed_out && !abort.is_aborted()) return std::unexpected(std::string(kStallTimeoutError));
    auto& result = *read->result;
    if (!result) return std::unexpected(format::format_user_visible_api_error(settings_.session_id, result.error()));
    // No first event means the stream closed empty. In an unwatched attempt the same case is left
    // to on_stream_end, which can use the fallback.
    if (!*result) return std::unexpected(std::string(kStallEndedError));
    // Already taken off the stream, this event is handed to CliStreamState, whose next() processes
    // it before reading further.
    first = std::move(**result);
  }

  return std::make_unique<CliStreamState>(std::move(stream), std::move(first), provider_, request, post_tool,
                                          settings_.session_id, observer, std::move(attempt_abort), std::move(link),
                                          trace_id);
}

std::expected<std::unique_ptr<runtime::conversation::AssistantEventStream>, RuntimeError>
AnthropicRuntimeClient::stream(runtime::conversation::ApiRequest request, const support::AbortSignal& abort) {
  bool post_tool = !request.messages.empty() && request.messages.back().role == MessageRole::Tool;
  // Shared with the stream, which makes its fallback from it only when the
  // reply turns out empty.
  auto provider_request = std::make_shared<const MessageRequest>(build_request(request));

  // Only a turn that continues from a tool result gets a second attempt. Its first attempt is
  // watched for a stall; the second is not, so it may take longer than stall_timeout to begin.
  int limit = post_tool ? 2 : 1;
  for (int attempt = 1;; ++attempt) {
    auto started = try_start_stream(provider_request, post_tool && attempt == 1, post_tool, request.observer,
                                    request.trace_id, abort);
    if (started) return std::unique_ptr<runtime::conversation::AssistantEventStream>(std::move(*started));
    // A stall is recognised by the marker in the error text, so the wording of the stall errors
    // and the marker have to be changed together. Other errors end the turn at once.
    bool stalled = started.error().find(kStallMarker) != std::string::npos;
    if (stalled && attempt < limit && !abort.is_aborted()) continue;
    return std::unexpected(RuntimeError(std::move(started.error())));
  }
}

std::expected<std::string, RuntimeError> AnthropicRuntimeClient::send_compaction(
    const std::vector<ConversationMessage>& messages, std::string_view model, std::string_view system,
    std::uint32_t max_output_tokens) {
  forget_written_history();
  MessageRequest request;
  request.model = std::string(model);
  request.max_tokens = max_output_tokens;
  set_history(request, messages, false);
  request.system = std::string(system);
  return send_summary_request(request);
}

std::expected<std::string, RuntimeError> AnthropicRuntimeClient::send_compaction_input(
    const runtime::compact::CompactionInput& input) {
  // Only a writer that takes its history one message at a time gains from
  // messages made as they are written; the others take them whole.
  if (!provider_->takes_history_source()) return ApiClient::send_compaction_input(input);
  forget_written_history();
  MessageRequest request;
  request.model = input.model;
  request.max_tokens = input.max_output_tokens;
  // The lambda refers to input instead of copying it, so the request must not outlive this call.
  // That holds because send_summary_request finishes the exchange before returning.
  request.history = tools::converted_history(
      [&input](const std::function<void(const ConversationMessage&)>& visit) {
        input.each_message([&](ConversationMessage&& message) { visit(message); });
      },
      request.model);
  request.system = input.system;
  return send_summary_request(request);
}

// Sends the request without trace id or abort signal and joins the text blocks of the reply
// without a separator. A reply with no text is an error, so an empty summary cannot replace the
// conversation.
std::expected<std::string, RuntimeError> AnthropicRuntimeClient::send_summary_request(MessageRequest& request) {
  request.stream = false;
  auto response = provider_->send_message(request, std::nullopt, std::nullopt);
  if (!response) {
    return std::unexpected(RuntimeError(
        "compaction API error: " + format::format_user_visible_api_error(settings_.session_id, response.error())));
  }
  std::string text;
  for (const auto& block : response->content)
    if (const auto* t = std::get_if<OutputContentBlock::Text>(&block.value)) text += t->text;
  if (text.empty()) return std::unexpected(RuntimeError("compaction response contained no text content"));
  return text;
}

// ---- turn results ----

std::string final_assistant_text(const runtime::conversation::TurnSummary& summary) {
  if (summary.assistant_messages.empty()) return {};
  std::string text;
  for (const auto& block : summary.assistant_messages.back().blocks)
    if (const auto* t = std::get_if<runtime::session::TextBlock>(&block)) text += t->text;
  return text;
}

nlohmann::json collect_tool_uses(const runtime::conversation::TurnSummary& summary) {
  // Starts as an explicit array, so a turn without tool calls serialises as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& message : summary.assistant_messages)
    for (const auto& block : message.blocks)
      if (const auto* u = std::get_if<runtime::session::ToolUseBlock>(&block))
        out.push_back({{"id", u->id}, {"name", u->name}, {"input", u->input}});
  return out;
}

// One flat array over all result messages, in turn order. tool_use_id matches the id given by
// collect_tool_uses, which lets a reader pair each result with its call.
nlohmann::json collect_tool_results(const runtime::conversation::TurnSummary& summary) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& message : summary.tool_results)
    for (const auto& block : message.blocks)
      if (const auto* r = std::get_if<runtime::session::ToolResultBlock>(&block))
        out.push_back({{"tool_use_id", r->tool_use_id},
                       {"tool_name", r->tool_name},
                       {"output", r->output},
                       {"is_error", r->is_error}});
  return out;
}

nlohmann::json collect_prompt_cache_events(const runtime::conversation::TurnSummary& summary) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : summary.prompt_cache_events)
    out.push_back({{"unexpected", e.unexpected},
                   {"reason", e.reason},
                   {"previous_cache_read_input_tokens", e.previous_cache_read_input_tokens},
                   {"current_cache_read_input_tokens", e.current_cache_read_input_tokens},
                   {"token_drop", e.token_drop}});
  return out;
}

}  // namespace velq::cli::api_client
