#include "runtime/mcp/sse_parser.h"

#include "support/text.h"

namespace runtime::mcp_sse {

namespace {

std::string line_to_str(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  return support::text::to_utf8_lossy(bytes);
}

}  // namespace

void IncrementalSseParser::dispatch(std::vector<SseEvent>& out) {
  SseEvent event;
  for (std::size_t i = 0; i < data_lines_.size(); ++i) {
    if (i > 0) event.data += '\n';
    event.data += data_lines_[i];
  }
  event.event = std::move(event_);
  event.id = std::move(id_);
  event.retry = retry_;
  data_lines_.clear();
  event_.reset();
  id_.reset();
  retry_.reset();
  since_event_ = 0;
  out.push_back(std::move(event));
}

void IncrementalSseParser::process_line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    if (pending()) dispatch(out);
    return;
  }
  if (line.front() == ':') return;
  const auto colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    data_lines_.emplace_back(value);
  } else if (field == "event") {
    event_ = std::string(value);
  } else if (field == "id") {
    id_ = std::string(value);
  } else if (field == "retry") {
    retry_ = support::text::parse_u64_decimal(value);
  }
}

std::vector<SseEvent> IncrementalSseParser::push_chunk(std::string_view chunk) {
  std::vector<SseEvent> out;
  if (overflowed_) return out;
  // Only the new bytes are searched: earlier ones held no line feed.
  std::size_t searched = buffer_.size();
  buffer_.append(chunk);
  std::size_t start = 0;
  for (;;) {
    const auto feed = buffer_.find('\n', std::max(start, searched));
    if (feed == std::string::npos) break;
    const std::size_t before = out.size();
    process_line(line_to_str(std::string_view(buffer_).substr(start, feed + 1 - start)), out);
    if (out.size() == before) since_event_ += feed + 1 - start;
    start = feed + 1;
  }
  buffer_.erase(0, start);
  if (since_event_ + buffer_.size() > kMaxPendingBytes) {
    overflowed_ = true;
    buffer_.clear();
    data_lines_.clear();
  }
  return out;
}

std::optional<SseEvent> IncrementalSseParser::finish() {
  std::vector<SseEvent> out;
  if (!buffer_.empty()) {
    process_line(line_to_str(buffer_), out);
    buffer_.clear();
  }
  if (out.empty() && pending()) dispatch(out);
  since_event_ = 0;
  if (out.empty()) return std::nullopt;
  return std::move(out.front());
}

}  // namespace runtime::mcp_sse
