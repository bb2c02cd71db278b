/*
 * Folds streamed provider input into neutral stream events through two state machines that share
 * one set of helpers. Each ingest call appends events for text and reasoning at once, but gathers
 * tool calls in a map ordered by index until they can be emitted whole. BlockSequence hands out
 * the block indexes for both machines. Callers feed input in arrival order and then call finish(),
 * which flushes the remaining calls, stops the open block and ends the message.
 */
#include "api/providers/openai_compat_stream.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "api/providers/openai_compat_body.h"
#include "json/parse.h"
#include "json/object_builder.h"
#include "json/write.h"

namespace api::providers::openai_compat {

using types::ContentBlockDelta;
using types::OutputContentBlock;
using types::StreamEvent;
using Events = std::vector<StreamEvent>;
using Kind = BlockSequence::Kind;

namespace {

// The start event carries no stop reason or usage from the provider; those follow in the message
// delta that close_message sends.
StreamEvent message_start(std::string id, std::string model) {
  types::MessageResponse m;
  m.id = std::move(id);
  m.type = "message";
  m.role = "assistant";
  m.model = std::move(model);
  return StreamEvent{types::MessageStartEvent{std::move(m)}};
}

StreamEvent block_delta(std::uint32_t index, ContentBlockDelta delta) {
  return StreamEvent{types::ContentBlockDeltaEvent{index, std::move(delta)}};
}

// Ends a started message with its two closing events, in this order. A stream that gave no stop
// reason reports "end_turn", and one without usage reports a default Usage.
void close_message(Events& events, const std::optional<std::string>& stop_reason,
                   const std::optional<types::Usage>& usage) {
  types::MessageDeltaEvent delta;
  delta.delta.stop_reason = stop_reason.value_or("end_turn");
  delta.usage = usage.value_or(types::Usage{});
  events.push_back(StreamEvent{std::move(delta)});
  events.push_back(StreamEvent{types::MessageStopEvent{}});
}

// A missing key, a non-object or a value that is not a non-negative integer gives 0. Larger values
// keep their low 32 bits: 4294967297 becomes 1.
std::uint32_t low_u32(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  const auto n = it == object.end() ? std::nullopt : non_negative_integer(*it);
  return static_cast<std::uint32_t>(n.value_or(0));
}

// Lets callers chain lookups without checking each level: a missing member and a non-object both
// read as null. The reference points into `object` or at the static null, so it must not outlive
// `object`.
const nlohmann::json& member_or_null(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// The reply object of a response.* event: its "response" member when it has
// one, else the event data itself.
const nlohmann::json& response_of(const nlohmann::json& data) {
  // The result refers into `data`, so it is valid as long as the parsed event is.
  if (data.is_object()) {
    if (auto it = data.find("response"); it != data.end()) return *it;
  }
  return data;
}

// A Responses error object: its "code" names the failure when it is text,
// because the event's own "type" is the event name.
error::ApiError responses_error(const nlohmann::json& member, std::string_view data) {
  error::ApiError e = error_from_member(member, std::string(data), "provider returned an error in stream");
  // The dereference holds because error_from_member builds an error::Api on each path.
  error::Api api = *e.get_if<error::Api>();
  // A specific type is kept. With type "error" and code "rate_limit" the result is "rate_limit";
  // with type "server_error" the code is not used.
  if (auto code = json_str(member, "code"); !code.empty() && (!api.error_type || *api.error_type == "error")) {
    api.error_type = std::move(code);
  }
  return error::ApiError(std::move(api));
}

}  // namespace

// ---- blocks ----

std::uint32_t BlockSequence::open(Events& events, Kind kind, OutputContentBlock block) {
  // Closing first keeps at most one block open, and puts the old block's stop before the new
  // block's start.
  close(events);
  open_ = kind;
  // Indexes are not reused: a text block, a tool call and more text get 0, 1 and 2.
  open_index_ = next_index_++;
  events.push_back(StreamEvent{types::ContentBlockStartEvent{open_index_, std::move(block)}});
  return open_index_;
}

// Does nothing when no block is open, so callers need not check first. open_index_ keeps its old
// value afterwards, so it means something only while open_kind() is not None.
Kind BlockSequence::close(Events& events) {
  const Kind was = open_;
  if (was != Kind::None) events.push_back(StreamEvent{types::ContentBlockStopEvent{open_index_}});
  open_ = Kind::None;
  return was;
}

// Opens and closes the tool block within one call, so no other block's delta can land between its
// start and stop. Opening it also stops a running text or thinking block; later text then starts a
// new block.
void emit_whole_tool_call(BlockSequence& blocks, Events& events, std::string id, std::string name,
                          std::string arguments) {
  const std::uint32_t index = blocks.open(events, Kind::Tool,
                                          OutputContentBlock{OutputContentBlock::ToolUse{
                                              std::move(id), std::move(name), nlohmann::json::object(), std::nullopt}});
  if (!arguments.empty()) {
    events.push_back(block_delta(index, ContentBlockDelta{ContentBlockDelta::InputJsonDelta{std::move(arguments)}}));
  }
  blocks.close(events);
}

// Whole replies and streamed chunks both use this, so they report the same stop reasons. "length",
// for example, passes through as it is.
std::string map_finish_reason(std::string_view reason) {
  if (reason == "stop") return "end_turn";
  if (reason == "tool_calls") return "tool_use";
  return std::string(reason);
}

// ---- chat completions ----

ChatStreamState::ChatStreamState(std::string model) : fallback_model_(std::move(model)) {}

// Must run before a block is opened, so that message_start comes first. The id and model are fixed
// here: values that arrive in a later chunk no longer reach the event.
void ChatStreamState::ensure_message_started(Events& events) {
  if (message_started_) return;
  message_started_ = true;
  events.push_back(message_start(message_id_.value_or(""), response_model_.value_or(fallback_model_)));
}

void ChatStreamState::ingest_tool_fragment(DeltaToolCall& fragment, Events& events) {
  // The first fragment of an index creates its entry. Entries stay in the map after they are
  // emitted, which is how late fragments are recognised.
  ToolCallState& tool = tool_calls_[fragment.index];
  // A fragment for a call already emitted cannot be delivered any more.
  if (tool.emitted) return;
  // The message starts now although the call itself is emitted later, since finish() sends closing
  // events only for a started message.
  ensure_message_started(events);
  if (fragment.id) tool.id = std::move(fragment.id);
  if (fragment.function.name) tool.name = std::move(fragment.function.name);
  // The name is stored before this append because the append is given the tool's name; a fragment
  // that brings both must not append under an empty one.
  if (fragment.function.arguments) tool.arguments.append(tool.name.value_or(""), *fragment.function.arguments);
}

void ChatStreamState::emit_tool_calls(Events& events) {
  for (auto& [index, tool] : tool_calls_) {
    if (tool.emitted) continue;
    // Set before the name check, so a nameless call is dropped for good, even if its name arrives
    // later.
    tool.emitted = true;
    if (!tool.name) continue;
    // A call without an id gets one made from its index: index 2 gives "tool_call_2".
    std::string id = tool.id.value_or("tool_call_" + std::to_string(index));
    // Taken before the next line moves the name away, because take() needs it too.
    std::string arguments = std::move(tool.arguments).take(*tool.name);
    emit_whole_tool_call(blocks_, events, std::move(id), std::move(*tool.name), std::move(arguments));
  }
}

void ChatStreamState::ingest_chunk(ChatCompletionChunk& chunk, Events& events) {
  // The first id and model win. They are read before the choices, since the loop below may send
  // message_start with them.
  if (!message_id_ && chunk.id) message_id_ = std::move(chunk.id);
  if (!response_model_ && chunk.model) response_model_ = std::move(chunk.model);
  // The latest usage replaces the earlier one. A chunk with usage and no choices still counts,
  // even after the finish reason, because the message is closed in finish().
  if (chunk.usage) usage_ = to_usage(*chunk.usage);
  for (auto& choice : chunk.choices) {
    auto& delta = choice.delta;
    // Reasoning is handled before text, so a delta with both gives the thinking block first. Empty
    // strings open no block.
    if (delta.reasoning_content && !delta.reasoning_content->empty()) {
      if (blocks_.open_kind() != Kind::Thinking) {
        ensure_message_started(events);
        blocks_.open(events, Kind::Thinking, OutputContentBlock{OutputContentBlock::Thinking{}});
      }
      events.push_back(block_delta(blocks_.open_index(),
                                   ContentBlockDelta{ContentBlockDelta::ThinkingDelta{std::move(*delta.reasoning_content)}}));
    }
    if (delta.content && !delta.content->empty()) {
      // Consecutive text deltas share one block. Text after reasoning or an emitted tool call
      // finds another kind, or none, and opens a new block.
      if (blocks_.open_kind() != Kind::Text) {
        ensure_message_started(events);
        blocks_.open(events, Kind::Text, OutputContentBlock{OutputContentBlock::Text{}});
      }
      events.push_back(
          block_delta(blocks_.open_index(), ContentBlockDelta{ContentBlockDelta::TextDelta{std::move(*delta.content)}}));
    }
    if (delta.tool_calls) {
      for (auto& fragment : *delta.tool_calls) ingest_tool_fragment(fragment, events);
    }
    // Comes after the fragments, so arguments that arrive in the same chunk as the finish reason
    // are still part of the emitted calls.
    if (choice.finish_reason) {
      stop_reason_ = map_finish_reason(*choice.finish_reason);
      finish_reason_seen_ = true;
      emit_tool_calls(events);
    }
  }
}

Events ChatStreamState::finish() {
  Events events;
  if (finished_) return events;
  finished_ = true;
  // Covers streams that ended without a finish reason. Calls already sent are skipped by their
  // emitted flag.
  emit_tool_calls(events);
  blocks_.close(events);
  if (message_started_) close_message(events, stop_reason_, usage_);
  return events;
}

// ---- Responses ----

ResponsesStreamState::ResponsesStreamState(std::string model) : model_(std::move(model)) {}

// Used when content arrives before "response.created": the message then gets a fixed id and the
// requested model.
void ResponsesStreamState::ensure_message_started(Events& events) {
  if (message_started_) return;
  message_started_ = true;
  events.push_back(message_start("responses-stream", model_));
}

void ResponsesStreamState::ensure_thinking_block(Events& events) {
  if (blocks_.open_kind() == Kind::Thinking) return;
  ensure_message_started(events);
  blocks_.open(events, Kind::Thinking, OutputContentBlock{OutputContentBlock::Thinking{}});
  // The flag belongs to one block. Left set from an earlier block, it would suppress the summary
  // of an item that streamed no reasoning text.
  reasoning_seen_ = false;
}

void ResponsesStreamState::ensure_text_block(Events& events) {
  if (blocks_.open_kind() == Kind::Text) return;
  ensure_message_started(events);
  blocks_.open(events, Kind::Text, OutputContentBlock{OutputContentBlock::Text{}});
}

void ResponsesStreamState::emit_tool_calls(Events& events, bool all) {
  for (auto& [index, call] : tool_calls_) {
    if (call.emitted) continue;
    // Holds finished calls back behind an earlier one that is still streaming. If call 1 is done
    // while call 0 is not, nothing is sent; once call 0 is done, both go out, 0 first.
    if (!all && !call.done) return;
    call.emitted = true;
    std::string arguments = std::move(call.arguments).take(call.name);
    emit_whole_tool_call(blocks_, events, std::move(call.call_id), std::move(call.name), std::move(arguments));
  }
}

// A reply without a usage object leaves the earlier value alone; a count missing from the object
// is taken as 0.
void ResponsesStreamState::take_usage(const nlohmann::json& response) {
  const nlohmann::json& usage = member_or_null(response, "usage");
  if (!usage.is_object()) return;
  types::Usage u;
  u.input_tokens = low_u32(usage, "input_tokens");
  u.output_tokens = low_u32(usage, "output_tokens");
  usage_ = std::move(u);
}

// Dispatches on the frame's event name, not on a type inside the data. A name not handled here
// gives no events and no error, though its data must still parse as JSON.
std::expected<Events, error::ApiError> ResponsesStreamState::ingest_frame(const ResponsesSseFrame& frame) {
  Events events;
  if (frame.data.empty() || frame.data == "[DONE]") return events;
  auto parsed = ::json::parse(frame.data);
  if (!parsed) {
    return std::unexpected(
        error::ApiError::json_deserialize("OpenAI", model_, frame.data, error::JsonSourceError{parsed.error().text()}));
  }
  const nlohmann::json& data = *parsed;
  const std::string& name = frame.event;

  if (name == "response.created") {
    // Once a message has started, a later "response.created" changes nothing.
    if (!message_started_) {
      message_started_ = true;
      const bool named = member_or_null(data, "model").is_string();
      events.push_back(message_start(json_str(data, "id"), named ? json_str(data, "model") : model_));
    }
  } else if (name == "response.output_item.added") {
    const nlohmann::json& item = member_or_null(data, "item");
    const std::string type = json_str(item, "type");
    if (type == "reasoning") {
      ensure_thinking_block(events);
    } else if (type == "function_call") {
      if (auto index = json_u32(data)) {
        ensure_message_started(events);
        // A call announced again under the same index starts afresh.
        tool_calls_[*index] = ToolCall{json_str(item, "call_id"), json_str(item, "name"), {}, false, false};
      }
    }
  } else if (name == "response.content_part.added") {
    // Opens the block before any text arrives, so a part that stays empty still gives a start and
    // a stop.
    ensure_text_block(events);
  } else if (name == "response.output_text.delta") {
    if (std::string delta = json_str(data, "delta"); !delta.empty()) {
      ensure_text_block(events);
      events.push_back(block_delta(blocks_.open_index(), ContentBlockDelta{ContentBlockDelta::TextDelta{std::move(delta)}}));
    }
  } else if (name == "response.output_text.done") {
    if (blocks_.open_kind() == Kind::Text) blocks_.close(events);
  } else if (name == "response.reasoning_text.delta" || name == "response.reasoning_summary_text.delta") {
    if (std::string delta = json_str(data, "delta"); !delta.empty()) {
      ensure_thinking_block(events);
      reasoning_seen_ = true;
      events.push_back(
          block_delta(blocks_.open_index(), ContentBlockDelta{ContentBlockDelta::ThinkingDelta{std::move(delta)}}));
    }
  } else if (name == "response.output_item.done") {
    const nlohmann::json& item = member_or_null(data, "item");
    if (json_str(item, "type") == "reasoning") {
      // The thinking block stays open until its item is done, so the item
      // itself can still travel as the block's signature.
      if (blocks_.open_kind() == Kind::Thinking) {
        const std::uint32_t index = blocks_.open_index();
        // The summary is a fallback for items whose reasoning was not streamed; sending it after
        // deltas would repeat the text.
        if (std::string summary = responses_reasoning_summary_text(item); !summary.empty() && !reasoning_seen_) {
          reasoning_seen_ = true;
          events.push_back(block_delta(index, ContentBlockDelta{ContentBlockDelta::ThinkingDelta{std::move(summary)}}));
        }
        events.push_back(block_delta(index, ContentBlockDelta{ContentBlockDelta::SignatureDelta{::json::dump(item)}}));
        blocks_.close(events);
      }
    } else if (auto index = json_u32(data)) {
      end_tool_call(*index, events);
    }
  } else if (name == "response.function_call_arguments.delta") {
    if (auto index = json_u32(data)) {
      auto call = tool_calls_.find(*index);
      // Deltas for a call that was not announced, or was already emitted, are dropped.
      if (call != tool_calls_.end() && !call->second.emitted)
        call->second.arguments.append(call->second.name, json_str(data, "delta"));
    }
  } else if (name == "response.function_call_arguments.done") {
    if (auto index = json_u32(data)) end_tool_call(*index, events);
  } else if (name == "response.completed" || name == "response.incomplete") {
    const nlohmann::json& response = response_of(data);
    take_usage(response);
    if (name == "response.incomplete" || json_str(response, "status") == "incomplete") {
      stop_reason_ = "max_tokens";
    } else {
      // Emitted calls stay in the map, so a reply that announced a call at any point ends in
      // "tool_use".
      stop_reason_ = tool_calls_.empty() ? "end_turn" : "tool_use";
    }
    // Sends calls that got no done event too, with the arguments received so far.
    emit_tool_calls(events, true);
    provider_finished_ = true;
  } else if (name == "response.failed") {
    return std::unexpected(responses_error(member_or_null(response_of(data), "error"), frame.data));
  } else if (name == "error") {
    // The error may be nested under "error" or be the event data itself.
    const nlohmann::json& nested = member_or_null(data, "error");
    return std::unexpected(responses_error(nested.is_object() ? nested : data, frame.data));
  }
  return events;
}

// Both the arguments' done event and the item's done event lead here. Whichever comes second finds
// the call emitted, or still waiting behind an earlier one, and does no harm.
void ResponsesStreamState::end_tool_call(std::uint32_t output_index, Events& events) {
  auto call = tool_calls_.find(output_index);
  if (call == tool_calls_.end()) return;
  call->second.done = true;
  emit_tool_calls(events, false);
}

Events ResponsesStreamState::finish() {
  Events events;
  if (finished_) return events;
  finished_ = true;
  emit_tool_calls(events, true);
  blocks_.close(events);
  if (message_started_) close_message(events, stop_reason_, usage_);
  return events;
}

}  // namespace api::providers::openai_compat
