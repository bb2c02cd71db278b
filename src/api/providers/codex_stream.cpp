#include "api/providers/codex_stream.h"

#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/providers/openai_compat_body.h"
#include "json/parse.h"
#include "json/record.h"
#include "support/text.h"

namespace api::providers::codex {

using error::ApiError;
using openai_compat::json_str;
using types::ContentBlockDelta;
using types::OutputContentBlock;
using types::StreamEvent;

namespace {

const nlohmann::json& member_or_null(const nlohmann::json& value, const char* key) {
  static const nlohmann::json null;
  if (!value.is_object()) return null;
  auto it = value.find(key);
  return it == value.end() ? null : *it;
}

// "output_index" kept to its low 32 bits; 0 when it is no non-negative
// integer.
std::uint32_t output_index(const nlohmann::json& data) {
  const auto n = openai_compat::non_negative_integer(member_or_null(data, "output_index"));
  return n ? static_cast<std::uint32_t>(*n & 0xffffffffu) : 0;
}

// The failure a frame reports: "type" (else "code") and "message" of its
// error object, and as status an integer "code" when it is one (a server
// failure otherwise). Not retried: the reply has already begun.
ApiError stream_failure(const nlohmann::json& error, std::string_view body, std::string fallback_message) {
  error::Api api;
  api.status = 500;
  api.message = std::move(fallback_message);
  if (const auto code = openai_compat::non_negative_integer(member_or_null(error, "code"));
      code && *code >= 100 && *code <= 599) {
    api.status = static_cast<std::uint16_t>(*code);
  }
  for (const char* key : {"type", "code"}) {
    if (const nlohmann::json& v = member_or_null(error, key); v.is_string()) {
      api.error_type = v.get<std::string>();
      break;
    }
  }
  if (const nlohmann::json& m = member_or_null(error, "message"); m.is_string()) api.message = m.get<std::string>();
  api.body = std::string(body);
  api.retryable = false;
  return ApiError(std::move(api));
}

std::uint32_t token_count(const nlohmann::json& usage, const char* key) {
  const auto n = openai_compat::non_negative_integer(member_or_null(usage, key));
  return n ? static_cast<std::uint32_t>(*n & 0xffffffffu) : 0;
}

// The members a delta event is read by. Deltas are most of a stream, so
// they are read straight from the text; data these records cannot take
// (another type, a repeated key) goes through a JSON value instead, with
// the same outcome.
struct WireDelta {
  std::optional<std::string> delta;
  std::optional<std::uint64_t> output_index;
  static const ::json::Table<WireDelta>& json_table() {
    static const ::json::Table<WireDelta> t{"WireDelta", ::json::field("delta", &WireDelta::delta, ::json::text),
                                            ::json::field("output_index", &WireDelta::output_index, ::json::u64)};
    return t;
  }
};

std::optional<WireDelta> read_delta(std::string_view text) {
  if (!text.starts_with('{')) return std::nullopt;  // an array would be read by position
  auto d = ::json::from_text<WireDelta>(text);
  if (!d) return std::nullopt;
  return std::move(*d);
}

}  // namespace

StreamState::StreamState(std::string model) : model_(std::move(model)) {}

void StreamState::ensure_started(std::vector<StreamEvent>& events, std::string id, std::string model) {
  if (started_) return;
  started_ = true;
  types::MessageResponse start;
  start.id = std::move(id);
  start.type = "message";
  start.role = "assistant";
  start.model = std::move(model);
  events.push_back(StreamEvent{types::MessageStartEvent{std::move(start)}});
}

void StreamState::ensure_text_block(std::vector<StreamEvent>& events) {
  if (text_open_) return;
  text_open_ = true;
  text_index_ = next_index_++;
  events.push_back(StreamEvent{types::ContentBlockStartEvent{text_index_, {OutputContentBlock::Text{}}}});
}

void StreamState::stop_text(std::vector<StreamEvent>& events) {
  if (!text_open_) return;
  text_open_ = false;
  events.push_back(StreamEvent{types::ContentBlockStopEvent{text_index_}});
}

std::expected<void, ApiError> StreamState::read_frame(std::string_view event, std::string_view text,
                                                      std::vector<StreamEvent>& events) {
  if (text.empty() || text == "[DONE]") return {};
  const bool delta_event = event == "response.output_text.delta" || event == "response.function_call_arguments.delta";
  auto take_delta = [&](std::string_view data) {
    auto d = read_delta(data);
    if (!d) return false;
    ingest_delta(event, std::move(d->delta).value_or(std::string()),
                 static_cast<std::uint32_t>(d->output_index.value_or(0) & 0xffffffffu), events);
    return true;
  };
  // A delta that reads was valid UTF-8 throughout: the reader checks every
  // string and takes nothing but ASCII outside them.
  if (delta_event && take_delta(text)) return {};
  // The frame came unrepaired (kFrameUtf8): repair it before reading it
  // any other way.
  std::string repaired;
  if (!support::text::is_valid_utf8(text)) {
    repaired = support::text::to_utf8_lossy(text);
    text = repaired;
    if (delta_event && take_delta(text)) return {};
  }
  auto parsed = ::json::parse(text);
  if (!parsed) {
    return std::unexpected(
        ApiError::json_deserialize("Codex", model_, text, error::JsonSourceError{parsed.error().text()}));
  }
  const nlohmann::json& data = *parsed;

  if (event == "error") {
    // The error object, or the event itself when it carries the fields.
    const nlohmann::json& e = member_or_null(data, "error");
    return std::unexpected(stream_failure(e.is_object() ? e : data, text, "codex stream reported an error"));
  }
  if (event == "response.failed") {
    const nlohmann::json& e = member_or_null(member_or_null(data, "response"), "error");
    return std::unexpected(stream_failure(e, text, "codex response failed"));
  }
  if (event == "response.created") {
    // Only the top level names the id and model; a nested response does not.
    const nlohmann::json& model = member_or_null(data, "model");
    ensure_started(events, json_str(data, "id"), model.is_string() ? model.get<std::string>() : model_);
    return {};
  }
  if (event == "response.output_text.delta" || event == "response.function_call_arguments.delta") {
    ingest_delta(event, json_str(data, "delta"), output_index(data), events);
  } else if (event == "response.content_part.added") {
    ensure_text_block(events);
  } else if (event == "response.output_text.done") {
    stop_text(events);
  } else if (event == "response.output_item.added") {
    const nlohmann::json& item = member_or_null(data, "item");
    if (json_str(item, "type") != "function_call") return {};
    // A call announced again under the same output index starts afresh.
    tool_calls_[output_index(data)] = ToolCall{json_str(item, "call_id"), json_str(item, "name"), {}, false, false};
  } else if (event == "response.function_call_arguments.done" || event == "response.output_item.done") {
    auto it = tool_calls_.find(output_index(data));
    if (it == tool_calls_.end() || it->second.done) return {};
    it->second.done = true;
    emit_tool_calls(events, false);
  } else if (event == "response.completed") {
    const nlohmann::json& response = member_or_null(data, "response");
    const nlohmann::json& root = response.is_null() ? data : response;
    if (const nlohmann::json& usage = member_or_null(root, "usage"); !usage.is_null()) {
      types::Usage u;
      u.input_tokens = token_count(usage, "input_tokens");
      u.output_tokens = token_count(usage, "output_tokens");
      usage_ = u;
    }
    stop_reason_ = tool_calls_.empty() ? "end_turn" : "tool_use";
    emit_tool_calls(events, true);
    provider_finished_ = true;
  } else if (event == "response.incomplete") {
    const nlohmann::json& response = member_or_null(data, "response");
    const std::string reason = json_str(member_or_null(response, "incomplete_details"), "reason");
    if (reason != "max_output_tokens") {
      return std::unexpected(stream_failure(
          nlohmann::json{
              {"type", "incomplete"},
              {"message", fmt::format("codex response incomplete: {}", reason.empty() ? "no reason given" : reason)}},
          text, ""));
    }
    if (const nlohmann::json& usage = member_or_null(response, "usage"); !usage.is_null()) {
      types::Usage u;
      u.input_tokens = token_count(usage, "input_tokens");
      u.output_tokens = token_count(usage, "output_tokens");
      usage_ = u;
    }
    stop_reason_ = "max_tokens";
    emit_tool_calls(events, true);
    provider_finished_ = true;
  }
  return {};
}

std::expected<std::vector<StreamEvent>, ApiError> StreamState::ingest_frame(std::string_view event,
                                                                            std::string_view text) {
  std::vector<StreamEvent> events;
  if (auto ok = read_frame(event, text, events); !ok) return std::unexpected(std::move(ok.error()));
  if (!events.empty() && !started_) {
    // Nothing reaches a consumer before its message has started.
    std::vector<StreamEvent> started;
    ensure_started(started, std::string(), model_);
    events.insert(events.begin(), std::make_move_iterator(started.begin()), std::make_move_iterator(started.end()));
  }
  return events;
}

void StreamState::ingest_delta(std::string_view event, std::string delta, std::uint32_t output_index,
                               std::vector<StreamEvent>& events) {
  if (delta.empty()) return;
  if (event == "response.output_text.delta") {
    ensure_text_block(events);
    events.push_back(
        StreamEvent{types::ContentBlockDeltaEvent{text_index_, {ContentBlockDelta::TextDelta{std::move(delta)}}}});
  } else {
    auto it = tool_calls_.find(output_index);
    // A call that is done takes no more input.
    if (it == tool_calls_.end() || it->second.done) return;
    it->second.arguments.append(it->second.name, delta);
  }
}

void StreamState::emit_tool_calls(std::vector<StreamEvent>& events, bool all) {
  for (auto& [output_index, call] : tool_calls_) {
    if (call.emitted) continue;
    if (!all && !call.done) return;
    call.emitted = true;
    stop_text(events);
    const std::uint32_t index = next_index_++;
    std::string arguments = std::move(call.arguments).take(call.name);
    events.push_back(StreamEvent{types::ContentBlockStartEvent{
        index,
        {OutputContentBlock::ToolUse{std::move(call.call_id), std::move(call.name), nlohmann::json::object(), {}}}}});
    if (!arguments.empty()) {
      events.push_back(StreamEvent{
          types::ContentBlockDeltaEvent{index, {ContentBlockDelta::InputJsonDelta{std::move(arguments)}}}});
    }
    events.push_back(StreamEvent{types::ContentBlockStopEvent{index}});
  }
}

std::vector<StreamEvent> StreamState::finish() {
  std::vector<StreamEvent> events;
  if (finished_) return events;
  finished_ = true;
  emit_tool_calls(events, true);
  stop_text(events);
  if (!started_) return events;
  // Members set on a named local: GCC 12 warns (falsely) of an uninitialised
  // optional in the aggregate temporary the braced form builds.
  types::MessageDeltaEvent end;
  end.delta.stop_reason = stop_reason_.value_or("end_turn");
  end.usage = usage_.value_or(types::Usage{});
  events.push_back(StreamEvent{std::move(end)});
  events.push_back(StreamEvent{types::MessageStopEvent{}});
  return events;
}

std::optional<ApiError> StreamState::end_error() const {
  if (provider_finished_) return std::nullopt;
  return ApiError(
      error::Http{error::HttpError{error::HttpError::Kind::Body, "codex stream ended before response.completed"}});
}

}  // namespace api::providers::codex
