#include "api/providers/openai_compat_sse.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "api/http_transport.h"
#include "api/providers/openai_compat_body.h"
#include "json/parse.h"
#include "support/text.h"

namespace api::providers::openai_compat {

// ---- errors inside a 200 reply ----

error::ApiError error_from_member(const nlohmann::json& member, std::string body, std::string_view fallback_message) {
  error::Api api;
  api.status = 400;
  api.message = std::string(fallback_message);
  if (member.is_object()) {
    if (auto m = member.find("message"); m != member.end() && m->is_string()) api.message = m->get<std::string>();
    if (auto t = member.find("type"); t != member.end() && t->is_string()) api.error_type = t->get<std::string>();
    if (auto c = member.find("code"); c != member.end()) {
      if (auto code = non_negative_integer(*c)) {
        const auto status = static_cast<std::uint16_t>(*code & 0xffff);
        if (status >= 100 && status <= 999) api.status = status;
      }
    }
  }
  api.body = std::move(body);
  api.retryable = false;
  api.suggested_action = http_transport::suggested_action_for_status(api.status);
  return error::ApiError(std::move(api));
}

namespace {

// The text is one complete JSON value once bad UTF-8 is repaired.
bool is_whole_json(std::string_view text) {
  if (support::text::is_valid_utf8(text)) return ::json::parse(text).has_value();
  return ::json::parse(support::text::to_utf8_lossy(text)).has_value();
}

}  // namespace

// ---- chat completions ----

OpenAiSseParser::OpenAiSseParser(std::string provider, std::string model)
    : provider_(std::move(provider)), model_(std::move(model)) {}

ChatCompletionChunk& OpenAiSseParser::slot() {
  if (used_ == slots_.size()) slots_.emplace_back();
  return slots_[used_];
}

ChatSseBatch OpenAiSseParser::batch(std::optional<error::ApiError> error) {
  return ChatSseBatch{std::span<ChatCompletionChunk>(slots_.data(), used_), std::move(error)};
}

bool OpenAiSseParser::read_frame(const sse::SseFrame& frame, std::optional<error::ApiError>& error, bool last) {
  if (frame.data_lines == 0) return true;
  std::string_view payload = frame.data;
  // An unterminated last event whose JSON is not whole was cut in transit:
  // it is dropped, and the stream ends as one cut between events does.
  if (last && payload != "[DONE]" && !is_whole_json(payload)) return true;
  if (payload == "[DONE]") {
    done_seen_ = true;
    return true;
  }
  // The usual frame, one plain chunk, is read straight from the bytes;
  // anything else takes the full road below, repaired first.
  if (read_plain_chunk_into(payload, slot())) {
    ++used_;
    return true;
  }
  std::string repaired;
  if (!support::text::is_valid_utf8(payload)) {
    repaired = support::text::to_utf8_lossy(payload);
    payload = repaired;
  }
  if (auto value = ::json::parse(payload); value && value->is_object()) {
    if (auto e = value->find("error"); e != value->end() && !e->is_null()) {
      error = error_from_member(*e, std::string(payload), "provider returned an error in stream");
      return false;
    }
  }
  auto chunk = read_chunk(payload);
  if (!chunk) {
    error = error::ApiError::json_deserialize(provider_, model_, payload, error::JsonSourceError{chunk.error()});
    return false;
  }
  slot() = std::move(*chunk);
  ++used_;
  return true;
}

std::optional<error::ApiError> OpenAiSseParser::drain() {
  std::optional<error::ApiError> error;
  while (auto frame = reader_.next()) {
    if (!read_frame(*frame, error, false)) break;
  }
  return error;
}

ChatSseBatch OpenAiSseParser::push(std::string_view bytes) {
  used_ = 0;
  reader_.append(bytes);
  return batch(drain());
}

ChatSseBatch OpenAiSseParser::finish() {
  used_ = 0;
  auto error = drain();
  if (!error) {
    if (auto rest = reader_.take_rest()) read_frame(*rest, error, true);
  }
  return batch(std::move(error));
}

// ---- Responses ----

namespace {

ResponsesSseFrame owned(const sse::SseFrame& frame) {
  return ResponsesSseFrame{std::string(frame.event), std::string(frame.data)};
}

}  // namespace

std::vector<ResponsesSseFrame> ResponsesSseParser::push(std::string_view bytes) {
  std::vector<ResponsesSseFrame> out;
  reader_.append(bytes);
  while (auto frame = reader_.next()) {
    if (!frame->event.empty() || !frame->data.empty()) out.push_back(owned(*frame));
  }
  return out;
}

std::vector<ResponsesSseFrame> ResponsesSseParser::finish() {
  std::vector<ResponsesSseFrame> out;
  while (auto frame = reader_.next()) {
    if (!frame->event.empty() || !frame->data.empty()) out.push_back(owned(*frame));
  }
  // An unterminated last frame whose data is not whole JSON was cut in
  // transit: dropped, so the stream ends as one cut between frames does.
  if (auto rest = reader_.take_rest(); rest && (!rest->event.empty() || !rest->data.empty())) {
    if (rest->data.empty() || rest->data == "[DONE]" || is_whole_json(rest->data)) out.push_back(owned(*rest));
  }
  return out;
}

}  // namespace api::providers::openai_compat
