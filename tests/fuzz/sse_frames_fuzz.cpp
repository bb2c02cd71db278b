// The event-stream frame reader, under both line-end rules, the model
// providers' field reader over it and the MCP transports' event parser: a
// body cut into pieces at any byte gives the frames and events the whole
// body gives.
#include <optional>
#include <string>
#include <vector>

#include "api/sse.h"
#include "fuzz_support.h"
#include "runtime/mcp/sse_parser.h"
#include "support/sse_frames.h"

namespace {

namespace sf = support::sse;

std::vector<std::string> frames_of(const std::vector<std::string_view>& chunks, sf::LineEnds ends) {
  sf::FrameReader reader(ends);
  std::vector<std::string> out;
  for (std::string_view chunk : chunks) {
    reader.append(chunk);
    while (auto frame = reader.next()) {
      FUZZ_CHECK(frame->lines >= 1);
      out.emplace_back(frame->text);
    }
  }
  if (auto rest = reader.take_rest()) out.emplace_back(rest->text);
  FUZZ_CHECK(reader.buffered() == 0);
  return out;
}

struct Fields {
  std::string event;
  std::string data;
  std::size_t lines;
  bool operator==(const Fields&) const = default;
};

std::vector<Fields> fields_of(const std::vector<std::string_view>& chunks, api::sse::SseFrameReader::Utf8 utf8) {
  api::sse::SseFrameReader reader(utf8);
  std::vector<Fields> out;
  for (std::string_view chunk : chunks) {
    reader.append(chunk);
    while (auto frame = reader.next())
      out.push_back({std::string(frame->event), std::string(frame->data), frame->data_lines});
  }
  if (auto rest = reader.take_rest())
    out.push_back({std::string(rest->event), std::string(rest->data), rest->data_lines});
  return out;
}

std::vector<runtime::mcp_sse::SseEvent> events_of(const std::vector<std::string_view>& chunks) {
  runtime::mcp_sse::IncrementalSseParser parser;
  std::vector<runtime::mcp_sse::SseEvent> out;
  for (std::string_view chunk : chunks) {
    for (auto& e : parser.push_chunk(chunk)) out.push_back(std::move(e));
  }
  if (auto last = parser.finish()) out.push_back(std::move(*last));
  return out;
}

}  // namespace

VELQ_FUZZ_TARGET(sse_frames) {
  const std::string_view body = velq_fuzz::as_text(data, size);
  const std::vector<std::string_view> whole{body};
  const std::vector<std::string_view> cut = velq_fuzz::pieces(body);
  for (sf::LineEnds ends : {sf::LineEnds::any, sf::LineEnds::lf}) {
    const auto frames = frames_of(whole, ends);
    FUZZ_CHECK(frames_of(cut, ends) == frames);
    for (std::string_view rest : frames) {
      while (!rest.empty()) (void)sf::take_line(rest, ends);
    }
  }
  for (auto utf8 : {api::sse::SseFrameReader::Utf8::repair, api::sse::SseFrameReader::Utf8::raw}) {
    FUZZ_CHECK(fields_of(cut, utf8) == fields_of(whole, utf8));
  }
  FUZZ_CHECK(events_of(cut) == events_of(whole));
  api::sse::SseFrameStorage storage;
  (void)api::sse::read_frame_fields(body, storage);
  return 0;
}
