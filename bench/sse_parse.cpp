// Framing and parsing throughput of a recorded Anthropic event stream: the
// path every streamed model byte takes before it reaches the screen.
//
// The stream is generated here in the shape of a long real reply: a
// message_start, then text blocks made of short text deltas (a few tokens
// each, some non-ASCII), a tool_use block with input_json_delta fragments, a
// thinking block, pings, and the closing message_delta and message_stop. It
// is fed to the parser in 16 KiB chunks, as the HTTP body arrives.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "api/sse.h"

namespace {

constexpr std::size_t kStreamBytes = 100u << 20;
constexpr std::size_t kChunkBytes = 16u << 10;

// Builds one event, closed by the blank line. data must hold no raw line break, since that would
// end the data line early.
std::string frame(std::string_view name, const std::string& data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

// Writes passes of a text, a tool_use and a thinking block until out holds at least bytes, and
// sets events to the number the parser should return. The size is tested only before a pass and
// within the text loop, so a pass that crosses the limit is still completed and no block is left
// open.
std::string recorded_stream(std::size_t bytes, std::size_t& events) {
  // The words are pasted straight into a JSON string, so quotes and line breaks are already
  // escaped here; a bare quote would end that string early.
  static const char* const kWords[] = {
      "The", " function", " returns", " early", " when", " the", " buffer", " is", " empty",
      ";", " otherwise", " it", " walks", " each", " line", " and", " caf\u00e9", " \u2192",
      " `parse_frame`", "\\n", " \\\"quoted\\\"", ".", "\\n\\n", " 12", " items",
  };
  constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  std::string out;
  out.reserve(bytes + 4096);
  events = 0;
  auto add = [&](std::string_view name, const std::string& data) {
    out += frame(name, data);
    ++events;
  };
  add("message_start",
      R"({"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant","content":[],"model":"claude-opus-4-6","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":2095,"cache_creation_input_tokens":0,"cache_read_input_tokens":1800,"output_tokens":1}}})");
  std::size_t word = 0;
  // Block numbers run on across passes: the first pass uses 0, 1 and 2, the second 3, 4 and 5.
  unsigned index = 0;
  while (out.size() < bytes) {
    std::string idx = std::to_string(index);
    add("content_block_start",
        R"({"type":"content_block_start","index":)" + idx +
            R"(,"content_block":{"type":"text","text":""}})");
    for (int d = 0; d < 400 && out.size() < bytes; ++d) {
      std::string text;
      // word is not reset between deltas or blocks. With 25 words taken three at a time, the ninth
      // delta wraps round to " itemsThe function", and 25 different texts come before a repeat.
      for (int w = 0; w < 3; ++w) text += kWords[word++ % kWordCount];
      add("content_block_delta", R"({"type":"content_block_delta","index":)" + idx +
                                     R"(,"delta":{"type":"text_delta","text":")" + text + "\"}}");
      // Written after deltas 100, 200, 300 and 400 without add, so events leaves pings out: the
      // final check passes only if the parser returns none for them.
      if (d % 100 == 99) out += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
    }
    add("content_block_stop", R"({"type":"content_block_stop","index":)" + idx + "}");
    ++index;
    idx = std::to_string(index);
    add("content_block_start",
        R"({"type":"content_block_start","index":)" + idx +
            R"(,"content_block":{"type":"tool_use","id":"toolu_01A09q90qw90lq917835lq9","name":"read_file","input":{}}})");
    // Raw strings keep the backslashes, so each fragment fits inside partial_json. Unescaped and
    // joined, they read {"path": "src/api/sse.cpp", "offset": 120, "limit": 40}.
    for (const char* part : {R"({\"path\": \"src/)", R"(api/sse.cpp\", )", R"(\"offset\": 120, )",
                             R"(\"limit\": 40})"}) {
      add("content_block_delta", R"({"type":"content_block_delta","index":)" + idx +
                                     R"(,"delta":{"type":"input_json_delta","partial_json":")" +
                                     part + "\"}}");
    }
    add("content_block_stop", R"({"type":"content_block_stop","index":)" + idx + "}");
    ++index;
    idx = std::to_string(index);
    add("content_block_start", R"({"type":"content_block_start","index":)" + idx +
                                   R"(,"content_block":{"type":"thinking","thinking":""}})");
    for (int d = 0; d < 40; ++d) {
      add("content_block_delta", R"({"type":"content_block_delta","index":)" + idx +
                                     R"(,"delta":{"type":"thinking_delta","thinking":"Let me check the caller first."}})");
    }
    add("content_block_delta", R"({"type":"content_block_delta","index":)" + idx +
                                   R"(,"delta":{"type":"signature_delta","signature":"EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds"}})");
    add("content_block_stop", R"({"type":"content_block_stop","index":)" + idx + "}");
    ++index;
  }
  add("message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":15023}})");
  add("message_stop", R"({"type":"message_stop"})");
  return out;
}

void BM_SseParse(benchmark::State& state) {
  std::size_t expected_events = 0;
  const std::string stream = recorded_stream(kStreamBytes, expected_events);
  std::size_t events = 0;
  for (auto _ : state) {
    api::sse::SseParser parser = api::sse::SseParser().with_context("Anthropic", "claude-opus-4-6");
    // Reset with each new parser, so events ends as the count of one pass and can be compared with
    // expected_events.
    events = 0;
    for (std::size_t i = 0; i < stream.size(); i += kChunkBytes) {
      // Chunks are cut at fixed offsets, often inside a frame, so the parser must carry a partial
      // event over to the next push. substr shortens the last chunk to what is left.
      auto batch = parser.push(std::string_view(stream).substr(i, kChunkBytes));
      if (batch.error) {
        state.SkipWithError(batch.error->message().c_str());
        return;
      }
      events += batch.events.size();
      benchmark::DoNotOptimize(batch.events.data());
    }
    events += parser.finish().events.size();
  }
  if (events != expected_events) {
    state.SkipWithError("the parser did not return every event of the stream");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
  // kIsRate divides by elapsed time, giving decimal megabytes per second: 20 passes over about
  // 104.9 MB in 2 seconds show as roughly 1,049.
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(stream.size()) / 1e6,
      benchmark::Counter::kIsRate);
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_SseParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
