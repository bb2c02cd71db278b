/*
 * Turns the bytes of a server-sent-event body into Anthropic stream events or an error. Bytes
 * enter through SseParser::push, SseFrameReader cuts them into frames, read_fields picks out the
 * event name and data, and event_of makes of these an event, nothing or a failure. The fields are
 * views into the reader's buffer or its storage, so a frame has to be used up before the reader is
 * called again. finish comes after the last push, because it reads leftover bytes as a frame of
 * their own.
 */
#include "api/sse.h"

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "support/text.h"

namespace api::sse {
namespace {

namespace text = support::text;

// The HTTP status an Anthropic error type stands for; the stream itself was
// answered with 200, so the error object is all there is to go by.
std::uint16_t status_for_error_type(std::string_view type) {
  if (type == "invalid_request_error") return 400;
  if (type == "authentication_error") return 401;
  if (type == "billing_error") return 402;
  if (type == "permission_error") return 403;
  if (type == "not_found_error") return 404;
  if (type == "request_too_large") return 413;
  if (type == "rate_limit_error") return 429;
  if (type == "api_error") return 500;
  if (type == "overloaded_error") return 503;
  if (type == "timeout_error") return 504;
  return 500;  // a server-side failure of a kind we do not know
}

// Decides ApiError's retryable flag from the mapped status. Error types unknown to the table above
// become 500 and so count as retryable, while a billing_error (402) does not.
bool retryable_status(std::uint16_t status) {
  switch (status) {
    case 408: case 409: case 429: case 500: case 502: case 503: case 504: return true;
    default: return false;
  }
}

}  // namespace

std::optional<error::ApiError> provider_error_object(std::string_view data) {
  auto v = json::parse(data);
  // Text that is not a JSON object gives none rather than an error, so event_of can go on to
  // report its own read failure.
  if (!v || !v->is_object()) return std::nullopt;
  auto tag = v->find("type");
  if (tag == v->end() || !tag->is_string() || tag->get_ref<const std::string&>() != "error") {
    return std::nullopt;
  }
  // A member that is absent or not a string is left unset instead of failing the whole object:
  // {"type":"error","error":"x"} still gives an error, with no type and no message.
  auto text_member = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  error::Api e;
  if (auto it = v->find("error"); it != v->end()) {
    e.error_type = text_member(*it, "type");
    e.message = text_member(*it, "message");
  }
  // The request id stands beside the "error" object, not inside it, hence the lookup in the outer
  // object.
  e.request_id = text_member(*v, "request_id");
  // A missing type is looked up as "", which matches no name and ends at 500.
  e.status = status_for_error_type(e.error_type.value_or(""));
  e.retryable = retryable_status(e.status);
  e.body = std::string(data);
  return error::ApiError(std::move(e));
}

namespace {

// The length is compared first, so memcmp never reads past the end of a short line.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// White space trimmed from both ends; the Unicode rules only when an end is
// not plain ASCII.
std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_blank(s.back())) s.remove_suffix(1);
  // In UTF-8 a non-ASCII space begins and ends with bytes of 0x80 or more. Once the ASCII blanks
  // are gone, two ASCII ends mean nothing is left to trim.
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80)) {
    return s;
  }
  return text::trim_unicode_ws(s);
}

// The event of an Anthropic frame, none for a frame that carries none, or
// the frame's failure.
std::expected<std::optional<types::StreamEvent>, error::ApiError> event_of(const SseFrame& frame,
                                                                           std::string_view provider,
                                                                           std::string_view model) {
  // The test is on data_lines, not on empty data: a bare "data:" line counts as one and goes on to
  // the JSON reader.
  if (frame.event == "ping" || frame.data_lines == 0 || frame.data == "[DONE]") return std::nullopt;
  auto event = types::read_stream_event(frame.data);
  if (event) return std::optional<types::StreamEvent>(std::move(*event));
  // "error" is not among the stream event tags, so a provider error first fails as an event and is
  // recognised here. Ordinary events never pay for this second parse.
  if (auto provider_error = provider_error_object(frame.data)) return std::unexpected(std::move(*provider_error));
  return std::unexpected(
      error::ApiError::json_deserialize(provider, model, frame.data, error::JsonSourceError{std::move(event.error())}));
}

}  // namespace

// ---- frames ----

namespace {

// A line's field, when it is one of the two a frame is read by.
void read_line(std::string_view line, SseFrame& out, std::string_view& first_data, SseFrameStorage& storage) {
  if (starts_with(line, "data:")) {
    const std::string_view value = trim(line.substr(5));
    // A single data line stays a view and is not copied. Joining starts with the second line:
    // values a, b, c give storage "a\nb", then "a\nb\nc". The assign also drops what an earlier
    // frame left in the storage.
    if (out.data_lines == 0) {
      first_data = value;
    } else {
      if (out.data_lines == 1) storage.data.assign(first_data);
      storage.data += '\n';
      storage.data.append(value);
    }
    ++out.data_lines;
  } else if (starts_with(line, "event:")) {
    out.event = trim(line.substr(6));
  }
}

// `single_line`: the frame is known to hold no line end but its last.
SseFrame read_fields(std::string_view frame, SseFrameStorage& storage, bool single_line, bool repair) {
  std::string_view rest = frame;
  // The repaired text is kept in the storage because the returned views point into it.
  if (repair && !text::is_valid_utf8(frame)) {
    storage.text = text::to_utf8_lossy(frame);
    rest = storage.text;
  }
  SseFrame out;
  std::string_view first_data;
  if (single_line) {
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    read_line(rest, out, first_data, storage);
    out.data = first_data;
    return out;
  }
  while (!rest.empty()) read_line(support::sse::take_line(rest, support::sse::LineEnds::any), out, first_data, storage);
  // The view of the joined text is taken only after the last line, since each append may move the
  // string's buffer.
  out.data = out.data_lines > 1 ? std::string_view(storage.data) : first_data;
  return out;
}

}  // namespace

SseFrame read_frame_fields(std::string_view frame, SseFrameStorage& storage) {
  return read_fields(frame, storage, false, true);
}

std::optional<SseFrame> SseFrameReader::next() {
  while (auto frame = frames_.next()) {
    // A frame of one line skips the line splitting. The storage is reused, which is why the
    // previous frame's views end with this call.
    SseFrame fields = read_fields(frame->text, storage_, frame->lines == 1, utf8_ == Utf8::repair);
    if (!fields.event.empty() || fields.data_lines > 0) return fields;
  }
  return std::nullopt;
}

std::optional<SseFrame> SseFrameReader::take_rest() {
  auto rest = frames_.take_rest();
  if (!rest) return std::nullopt;
  // The rest may hold several lines, so it is read line by line.
  SseFrame fields = read_fields(rest->text, storage_, false, utf8_ == Utf8::repair);
  if (fields.event.empty() && fields.data_lines == 0) return std::nullopt;
  return fields;
}

// ---- Anthropic frames ----

std::expected<std::optional<types::StreamEvent>, error::ApiError> parse_frame_with_provider(std::string_view frame,
                                                                                            std::string_view provider,
                                                                                            std::string_view model) {
  // The frame's views may point into this storage, so it has to live until event_of has returned.
  SseFrameStorage storage;
  return event_of(read_frame_fields(frame, storage), provider, model);
}

// Sets both names even when they are empty strings; "unknown" is used only while they are unset.
// The result refers to this same object.
SseParser&& SseParser::with_context(std::string provider, std::string model) && {
  provider_ = std::move(provider);
  model_ = std::move(model);
  return std::move(*this);
}

void SseParser::drain(SseBatch& out) {
  while (auto frame = reader_.next()) {
    auto r = event_of(*frame, provider(), model());
    if (!r) {
      out.error = std::move(r.error());
      return;
    }
    // An empty result is a frame without an event, such as a ping, and is passed over.
    if (*r) out.events.push_back(std::move(**r));
  }
}

SseBatch SseParser::push(std::string_view chunk) {
  SseBatch out;
  reader_.append(chunk);
  drain(out);
  return out;
}

SseBatch SseParser::finish() {
  SseBatch out;
  drain(out);
  // A batch carries one error, so a failure among the complete frames is returned before the rest
  // is looked at.
  if (out.error) return out;
  if (auto rest = reader_.take_rest()) {
    auto r = event_of(*rest, provider(), model());
    if (!r) {
      out.error = std::move(r.error());
    } else if (*r) {
      out.events.push_back(std::move(**r));
    }
  }
  return out;
}

}  // namespace api::sse
