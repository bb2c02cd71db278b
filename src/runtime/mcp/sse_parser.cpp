/*
 * Turns the chunks of an event-stream body into events. push_chunk hands the bytes to the frame
 * reader, and read_event turns each completed frame into an event or nothing. Two byte counters
 * track how much has arrived since the last event, which bounds what a stream can make the parser
 * hold. finish is called once, after the last chunk.
 */
#include "runtime/mcp/sse_parser.h"

#include "support/text.h"

namespace runtime::mcp_sse {

namespace {

namespace sse = support::sse;

// The event one frame's lines build; none when no field of one was read
// (comments, unknown fields, a retry that is no number).
std::optional<SseEvent> read_event(std::string_view text) {
  // Declared out here because `text` may point into it for the rest of the function.
  std::string repaired;
  if (!support::text::is_valid_utf8(text)) {
    repaired = support::text::to_utf8_lossy(text);
    text = repaired;
  }
  std::optional<std::string> data;
  std::optional<std::string> event;
  std::optional<std::string> id;
  std::optional<std::uint64_t> retry;
  while (!text.empty()) {
    const std::string_view line = sse::take_line(text, sse::LineEnds::lf);
    if (line.empty() || line.front() == ':') continue;
    const auto colon = line.find(':');
    // Without a colon the whole line is the field name and the value is empty, so a bare "data"
    // line still makes an event.
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      // "data: a" and "data: b" give "a\nb", while a repeated event or id keeps the last value.
      if (data) {
        *data += '\n';
        data->append(value);
      } else {
        data.emplace(value);
      }
    } else if (field == "event") {
      event = std::string(value);
    } else if (field == "id") {
      id = std::string(value);
    } else if (field == "retry") {
      retry = support::text::parse_u64_decimal(value);
    }
  }
  if (!data && !event && !id && !retry) return std::nullopt;
  return SseEvent{std::move(event), data ? std::move(*data) : std::string(), std::move(id), retry};
}

}  // namespace

std::vector<SseEvent> IncrementalSseParser::push_chunk(std::string_view chunk) {
  std::vector<SseEvent> out;
  if (overflowed_) return out;
  frames_.append(chunk);
  received_ += chunk.size();
  while (auto frame = frames_.next()) {
    if (auto event = read_event(frame->text)) {
      out.push_back(std::move(*event));
      // With 100 bytes received and 30 still buffered, the event's frame ended at 70. A frame that
      // yields no event leaves this mark where it was.
      event_end_ = received_ - frames_.buffered();
    }
  }
  // Events completed by this same chunk are still returned; later chunks are ignored.
  if (received_ - event_end_ > kMaxPendingBytes) {
    overflowed_ = true;
    (void)frames_.take_rest();
  }
  return out;
}

std::optional<SseEvent> IncrementalSseParser::finish() {
  auto rest = frames_.take_rest();
  received_ = event_end_ = 0;
  if (!rest) return std::nullopt;
  return read_event(rest->text);
}

}  // namespace runtime::mcp_sse
