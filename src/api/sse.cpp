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

bool retryable_status(std::uint16_t status) {
  switch (status) {
    case 408: case 409: case 429: case 500: case 502: case 503: case 504: return true;
    default: return false;
  }
}

}  // namespace

std::optional<error::ApiError> provider_error_object(std::string_view data) {
  auto v = json::parse(data);
  if (!v || !v->is_object()) return std::nullopt;
  auto tag = v->find("type");
  if (tag == v->end() || !tag->is_string() || tag->get_ref<const std::string&>() != "error") {
    return std::nullopt;
  }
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
  e.request_id = text_member(*v, "request_id");
  e.status = status_for_error_type(e.error_type.value_or(""));
  e.retryable = retryable_status(e.status);
  e.body = std::string(data);
  return error::ApiError(std::move(e));
}

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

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

// The event of an Anthropic frame, none for a frame that carries none, or
// the frame's failure.
std::expected<std::optional<types::StreamEvent>, error::ApiError> event_of(const SseFrame& frame,
                                                                           std::string_view provider,
                                                                           std::string_view model) {
  if (frame.event == "ping" || frame.data_lines == 0 || frame.data == "[DONE]") return std::nullopt;
  auto event = types::read_stream_event(frame.data);
  if (event) return std::optional<types::StreamEvent>(std::move(*event));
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
  while (!rest.empty()) {
    std::size_t end = 0;
    if (const void* lf = std::memchr(rest.data(), '\n', rest.size())) {
      end = static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data());
    } else {
      end = rest.size();
    }
    if (const void* cr = std::memchr(rest.data(), '\r', end)) {
      end = static_cast<std::size_t>(static_cast<const char*>(cr) - rest.data());
    }
    const std::string_view line = rest.substr(0, end);
    if (end == rest.size()) {
      rest = {};
    } else {
      const std::size_t term = rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n' ? 2 : 1;
      rest.remove_prefix(end + term);
    }
    read_line(line, out, first_data, storage);
  }
  out.data = out.data_lines > 1 ? std::string_view(storage.data) : first_data;
  return out;
}

}  // namespace

SseFrame read_frame_fields(std::string_view frame, SseFrameStorage& storage) {
  return read_fields(frame, storage, false, true);
}

void SseFrameReader::append(std::string_view bytes) {
  if (start_ > 0) {
    buf_.erase(0, start_);
    pos_ -= start_;
    scan_ -= start_;
    start_ = 0;
    has_cr_ = has_cr_ && std::memchr(buf_.data(), '\r', buf_.size()) != nullptr;
  }
  buf_.append(bytes);
  if (!has_cr_) has_cr_ = std::memchr(bytes.data(), '\r', bytes.size()) != nullptr;
}

std::optional<SseFrame> SseFrameReader::next() {
  const char* base = buf_.data();
  const std::size_t size = buf_.size();
  for (;;) {
    if (skip_lf_) {
      if (pos_ >= size) return std::nullopt;
      if (base[pos_] == '\n') {
        if (start_ == pos_) ++start_;  // the LF of a CR that ended the last frame
        ++pos_;
      }
      skip_lf_ = false;
      if (scan_ < pos_) scan_ = pos_;
    }
    // The next line end at or after scan_: a LF, or a CR before it. The
    // search resumes where the last one stopped, so a long line arriving in
    // many chunks is scanned once.
    if (scan_ >= size) return std::nullopt;
    const void* lf = std::memchr(base + scan_, '\n', size - scan_);
    std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : size;
    if (has_cr_) {
      if (const void* cr = std::memchr(base + scan_, '\r', end - scan_)) {
        end = static_cast<std::size_t>(static_cast<const char*>(cr) - base);
      }
    }
    if (end == size) {
      scan_ = size;
      return std::nullopt;
    }
    std::size_t next = end + 1;
    if (base[end] == '\r') {
      if (end + 1 == size) {
        skip_lf_ = true;  // a LF may still come and belongs to this line end
      } else if (base[end + 1] == '\n') {
        next = end + 2;
      }
    }
    const bool blank = end == pos_;
    pos_ = scan_ = next;
    if (!blank) {
      ++lines_;
      continue;
    }
    // A blank line: the frame is everything before it.
    const std::string_view text(base + start_, end - start_);
    const bool single_line = lines_ == 1;
    start_ = next;
    lines_ = 0;
    SseFrame frame = read_fields(text, storage_, single_line, utf8_ == Utf8::repair);
    if (frame.event.empty() && frame.data_lines == 0) continue;
    return frame;
  }
}

std::optional<SseFrame> SseFrameReader::take_rest() {
  rest_.assign(buf_, start_, std::string::npos);
  buf_.clear();
  start_ = pos_ = scan_ = 0;
  lines_ = 0;
  skip_lf_ = has_cr_ = false;
  SseFrame frame = read_fields(rest_, storage_, false, utf8_ == Utf8::repair);
  if (frame.event.empty() && frame.data_lines == 0) return std::nullopt;
  return frame;
}

// ---- Anthropic frames ----

std::expected<std::optional<types::StreamEvent>, error::ApiError> parse_frame_with_provider(std::string_view frame,
                                                                                            std::string_view provider,
                                                                                            std::string_view model) {
  SseFrameStorage storage;
  return event_of(read_frame_fields(frame, storage), provider, model);
}

SseParser&& SseParser::with_context(std::string provider, std::string model) && {
  provider_ = std::move(provider);
  model_ = std::move(model);
  return std::move(*this);
}

SseParser& SseParser::with_context(std::string provider, std::string model) & {
  provider_ = std::move(provider);
  model_ = std::move(model);
  return *this;
}

void SseParser::drain(SseBatch& out) {
  while (auto frame = reader_.next()) {
    auto r = event_of(*frame, provider(), model());
    if (!r) {
      out.error = std::move(r.error());
      return;
    }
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
