#include "api/providers/openai_compat_sse.h"

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/http_transport.h"
#include "api/providers/openai_compat_body.h"
#include "json/parse.h"
#include "support/text.h"

namespace api::providers::openai_compat {
namespace {

namespace text = support::text;

// Calls `line` with each line of `frame` (ends: LF, CRLF or CR).
template <class F>
void for_each_line(std::string_view frame, F&& line) {
  while (!frame.empty()) {
    std::size_t end = 0;
    while (end < frame.size() && frame[end] != '\n' && frame[end] != '\r') ++end;
    line(frame.substr(0, end));
    if (end == frame.size()) return;
    const std::size_t term = frame[end] == '\r' && end + 1 < frame.size() && frame[end + 1] == '\n' ? 2 : 1;
    frame.remove_prefix(end + term);
  }
}

// The frame as valid UTF-8: itself, or its lossy copy in `storage`.
std::string_view decoded(std::string_view frame, std::string& storage) {
  if (text::is_valid_utf8(frame)) return frame;
  storage = text::to_utf8_lossy(frame);
  return storage;
}

}  // namespace

// ---- frames ----

void SseFrameBuffer::append(std::string_view bytes) {
  if (start_ > 0) {
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
    has_cr_ = has_cr_ && std::memchr(buf_.data(), '\r', buf_.size()) != nullptr;
  }
  buf_.append(bytes);
  if (!has_cr_) has_cr_ = std::memchr(bytes.data(), '\r', bytes.size()) != nullptr;
}

// Without any CR a frame ends only at "\n\n": one search for LF suffices.
std::optional<SseFrameBuffer::Frame> SseFrameBuffer::next_lf_only() {
  const char* base = buf_.data();
  const std::size_t size = buf_.size();
  std::size_t pos = scan_ < start_ ? start_ : scan_;
  while (pos < size) {
    const void* lf = std::memchr(base + pos, '\n', size - pos);
    if (lf == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
    if (at + 1 >= size) {
      scan_ = at;
      return std::nullopt;
    }
    if (base[at + 1] != '\n') {
      multi_line_ = true;
      pos = at + 1;
      continue;
    }
    Frame frame{std::string_view(base + start_, at - start_), !multi_line_};
    start_ = scan_ = at + 2;
    multi_line_ = false;
    return frame;
  }
  scan_ = size;
  return std::nullopt;
}

std::optional<SseFrameBuffer::Frame> SseFrameBuffer::next() {
  if (!has_cr_) return next_lf_only();
  const char* base = buf_.data();
  const std::size_t size = buf_.size();
  std::size_t pos = scan_ < start_ ? start_ : scan_;
  while (pos < size) {
    // The next line-end byte: LF by memchr, then any CR before it.
    const void* lf = std::memchr(base + pos, '\n', size - pos);
    const std::size_t lf_at = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : size;
    const void* cr = std::memchr(base + pos, '\r', lf_at - pos);
    const std::size_t at = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - base) : lf_at;
    if (at == size) break;
    std::size_t sep = 0;
    if (base[at] == '\n') {
      if (at + 1 >= size) {
        scan_ = at;
        return std::nullopt;
      }
      if (base[at + 1] == '\n') sep = 2;
    } else if (at + 1 >= size) {
      scan_ = at;
      return std::nullopt;
    } else if (base[at + 1] == '\r') {
      sep = 2;
    } else if (base[at + 1] == '\n') {
      if (at + 3 >= size) {
        // "\r\n" at the end, or "\r\n\r" still waiting for its LF.
        if (at + 2 >= size || base[at + 2] == '\r') {
          scan_ = at;
          return std::nullopt;
        }
      } else if (base[at + 2] == '\r' && base[at + 3] == '\n') {
        sep = 4;
      }
    }
    if (sep == 0) {
      pos = at + 1;
      continue;
    }
    Frame frame{std::string_view(base + start_, at - start_), false};
    start_ = scan_ = at + sep;
    multi_line_ = false;
    return frame;
  }
  scan_ = size;
  return std::nullopt;
}

std::string SseFrameBuffer::take_rest() {
  std::string rest = buf_.substr(start_);
  buf_.clear();
  start_ = scan_ = 0;
  has_cr_ = multi_line_ = false;
  return rest;
}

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

// ---- chat completions ----

OpenAiSseParser::OpenAiSseParser(std::string provider, std::string model)
    : provider_(std::move(provider)), model_(std::move(model)) {}

namespace {

bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// White space trimmed from both ends; the Unicode rules only when an end is
// not plain ASCII.
std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_blank(s.back())) s.remove_suffix(1);
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80)) {
    return s;
  }
  return text::trim_unicode_ws(s);
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && ascii_blank(s.front())) s.remove_prefix(1);
  if (s.empty() || static_cast<unsigned char>(s.front()) < 0x80) return s;
  return text::trim_start_unicode_ws(s);
}

// The payload of a frame: its "data:" values joined by LF (`joined` holds
// them when there are several); none when it has no data line.
std::optional<std::string_view> payload_of(std::string_view frame, bool single_line, std::string& joined) {
  frame = trim(frame);
  if (single_line) {
    if (!frame.starts_with("data:")) return std::nullopt;
    return trim_start(frame.substr(5));
  }
  std::optional<std::string_view> first;
  std::size_t data_lines = 0;
  for_each_line(frame, [&](std::string_view line) {
    if (!line.starts_with("data:")) return;
    const std::string_view value = trim_start(line.substr(5));
    if (data_lines == 0) {
      first = value;
    } else {
      if (data_lines == 1) joined.assign(*first);
      joined += '\n';
      joined.append(value);
    }
    ++data_lines;
  });
  if (data_lines > 1) return std::string_view(joined);
  return first;
}

}  // namespace

ChatCompletionChunk& OpenAiSseParser::slot() {
  if (used_ == slots_.size()) slots_.emplace_back();
  return slots_[used_];
}

ChatSseBatch OpenAiSseParser::batch(std::optional<error::ApiError> error) {
  return ChatSseBatch{std::span<ChatCompletionChunk>(slots_.data(), used_), std::move(error)};
}

bool OpenAiSseParser::read_frame(std::string_view raw, bool single_line, std::optional<error::ApiError>& error) {
  // The usual frame, one plain chunk in valid UTF-8, is read straight from
  // the bytes; anything else takes the full road below.
  std::string joined;
  auto payload = payload_of(raw, single_line, joined);
  if (!payload) return true;
  if (*payload == "[DONE]") {
    done_seen_ = true;
    return true;
  }
  if (read_plain_chunk_into(*payload, slot())) {
    ++used_;
    return true;
  }

  std::string storage;
  payload = payload_of(decoded(raw, storage), single_line, joined);
  if (*payload == "[DONE]") {
    done_seen_ = true;
    return true;
  }
  if (auto value = ::json::parse(*payload); value && value->is_object()) {
    if (auto e = value->find("error"); e != value->end() && !e->is_null()) {
      error = error_from_member(*e, std::string(*payload), "provider returned an error in stream");
      return false;
    }
  }
  auto chunk = read_chunk(*payload);
  if (!chunk) {
    error = error::ApiError::json_deserialize(provider_, model_, *payload, error::JsonSourceError{chunk.error()});
    return false;
  }
  slot() = std::move(*chunk);
  ++used_;
  return true;
}

std::optional<error::ApiError> OpenAiSseParser::drain() {
  std::optional<error::ApiError> error;
  while (auto frame = buffer_.next()) {
    if (!read_frame(frame->text, frame->single_line, error)) break;
  }
  return error;
}

ChatSseBatch OpenAiSseParser::push(std::string_view bytes) {
  used_ = 0;
  buffer_.append(bytes);
  return batch(drain());
}

ChatSseBatch OpenAiSseParser::finish() {
  used_ = 0;
  auto error = drain();
  if (!error) {
    const std::string rest = buffer_.take_rest();
    read_frame(rest, false, error);
  }
  return batch(std::move(error));
}

// ---- Responses ----

namespace {

std::optional<ResponsesSseFrame> read_responses_frame(std::string_view raw) {
  std::string storage;
  const std::string_view frame = decoded(raw, storage);
  ResponsesSseFrame out;
  bool first_data = true;
  for_each_line(frame, [&](std::string_view line) {
    if (line.starts_with("event:")) {
      out.event.assign(text::trim_unicode_ws(line.substr(6)));
    } else if (line.starts_with("data:")) {
      if (!first_data) out.data += '\n';
      first_data = false;
      out.data.append(text::trim_unicode_ws(line.substr(5)));
    }
  });
  if (out.event.empty() && out.data.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::vector<ResponsesSseFrame> ResponsesSseParser::push(std::string_view bytes) {
  std::vector<ResponsesSseFrame> out;
  buffer_.append(bytes);
  while (auto frame = buffer_.next()) {
    if (auto f = read_responses_frame(frame->text)) out.push_back(std::move(*f));
  }
  return out;
}

std::vector<ResponsesSseFrame> ResponsesSseParser::finish() {
  std::vector<ResponsesSseFrame> out;
  while (auto frame = buffer_.next()) {
    if (auto f = read_responses_frame(frame->text)) out.push_back(std::move(*f));
  }
  if (auto f = read_responses_frame(buffer_.take_rest())) out.push_back(std::move(*f));
  return out;
}

}  // namespace api::providers::openai_compat
