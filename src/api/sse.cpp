#include "api/sse.h"

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "support/text.h"

namespace api::sse {
namespace {

namespace text = support::text;

// Position of the first CR or LF in [from, s.size()), or npos.
std::size_t find_line_end(std::string_view s, std::size_t from) {
  if (from >= s.size()) return std::string_view::npos;
  const char* base = s.data();
  std::size_t n = s.size() - from;
  const void* lf = std::memchr(base + from, '\n', n);
  std::size_t limit = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - (base + from)) : n;
  const void* cr = std::memchr(base + from, '\r', limit);
  if (cr) return static_cast<std::size_t>(static_cast<const char*>(cr) - base);
  if (lf) return static_cast<std::size_t>(static_cast<const char*>(lf) - base);
  return std::string_view::npos;
}

bool all_ascii(std::string_view s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i) {
    if (p[i] & 0x80) return false;
  }
  return true;
}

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

// The provider error that an in-stream error event describes, or none when
// `data` is not such an event.
std::optional<error::ApiError> provider_error_event(std::string_view data) {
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

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::expected<std::optional<types::StreamEvent>, error::ApiError> parse_frame_with_provider(
    std::string_view frame, std::string_view provider, std::string_view model) {
  std::string_view rest = text::trim_unicode_ws(frame);
  if (rest.empty()) return std::nullopt;

  std::string_view event_name;
  std::string_view first_data;
  std::string joined;  // used only when there are several data lines
  std::size_t data_lines = 0;
  while (!rest.empty()) {
    std::size_t end = find_line_end(rest, 0);
    std::string_view line = rest.substr(0, end);
    if (end == std::string_view::npos) {
      rest = {};
    } else {
      std::size_t term = rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n' ? 2 : 1;
      rest.remove_prefix(end + term);
    }
    if (line.empty() || line.front() == ':') continue;
    if (starts_with(line, "event:")) {
      event_name = text::trim_unicode_ws(line.substr(6));
    } else if (starts_with(line, "data:")) {
      std::string_view data = text::trim_start_unicode_ws(line.substr(5));
      if (data_lines == 0) {
        first_data = data;
      } else {
        if (data_lines == 1) joined.assign(first_data);
        joined += '\n';
        joined.append(data);
      }
      ++data_lines;
    }
  }
  if (event_name == "ping" || data_lines == 0) return std::nullopt;
  std::string_view data = data_lines == 1 ? first_data : std::string_view(joined);
  if (data == "[DONE]") return std::nullopt;

  auto event = types::read_stream_event(data);
  if (event) return std::optional<types::StreamEvent>(std::move(*event));
  if (auto provider_error = provider_error_event(data)) return std::unexpected(std::move(*provider_error));
  return std::unexpected(error::ApiError::json_deserialize(provider, model, data,
                                                           error::JsonSourceError{std::move(event.error())}));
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
  std::string_view buf = buffer_;
  std::size_t frame_start = 0;
  std::size_t pos = line_start_;
  std::string decoded;
  for (;;) {
    if (skip_lf_) {
      if (pos >= buf.size()) break;
      if (buf[pos] == '\n') ++pos;
      skip_lf_ = false;
    }
    std::size_t end = find_line_end(buf, pos);
    if (end == std::string_view::npos) break;
    std::size_t next = end + 1;
    if (buf[end] == '\r') {
      if (end + 1 == buf.size()) {
        skip_lf_ = true;  // a LF may still come and belongs to this line end
      } else if (buf[end + 1] == '\n') {
        next = end + 2;
      }
    }
    if (end != pos) {  // a line with content: the frame goes on
      pos = next;
      continue;
    }
    // A blank line: the frame is everything before it.
    std::string_view frame = buf.substr(frame_start, pos - frame_start);
    frame_start = pos = next;
    if (!all_ascii(frame) && !text::is_valid_utf8(frame)) {
      decoded = text::to_utf8_lossy(frame);
      frame = decoded;
    }
    auto r = parse_frame_with_provider(frame, provider(), model());
    if (!r) {
      out.error = std::move(r.error());
      break;
    }
    if (*r) out.events.push_back(std::move(**r));
  }
  buffer_.erase(0, frame_start);
  line_start_ = pos - frame_start;
}

SseBatch SseParser::push(std::string_view chunk) {
  SseBatch out;
  buffer_.append(chunk);
  drain(out);
  return out;
}

SseBatch SseParser::finish() {
  SseBatch out;
  drain(out);
  if (out.error || buffer_.empty()) return out;
  std::string rest = text::to_utf8_lossy(buffer_);
  buffer_.clear();
  line_start_ = 0;
  skip_lf_ = false;
  auto r = parse_frame_with_provider(rest, provider(), model());
  if (!r) {
    out.error = std::move(r.error());
  } else if (*r) {
    out.events.push_back(std::move(**r));
  }
  return out;
}

}  // namespace api::sse
