// Streamed OpenAI chat-completions replies against the Anthropic stream: one
// generated reply (the same text, thinking and tool-argument deltas) written
// in both wire formats, each about 100 MB, fed in 16 KiB chunks as the HTTP
// body arrives. The chat side runs the parser and the state machine that
// turn chunks into stream events; the Anthropic side runs the event-stream
// parser of bench_sse_parse. The program ends with one line comparing the
// two and fails when the chat side takes more than 1.5 times as long.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/providers/openai_compat_sse.h"
#include "api/providers/openai_compat_stream.h"
#include "api/sse.h"
#include "run_times.h"

namespace {

// Builds one synthetic reply as a list of deltas, writes it out in the Anthropic and the
// chat-completions wire formats, and times how fast each form is turned back into events. Both
// streams are generated once and shared, so the benchmarks measure only parsing. The Anthropic
// writer also counts its events, and that count is the reference both benchmarks must reach before
// they report counters. main builds the streams first, runs the benchmarks, and derives the exit
// code from the ratio of the two times.
constexpr std::size_t kStreamBytes = 100u << 20;
constexpr std::size_t kChunkBytes = 16u << 10;

// One step of the reply, independent of wire format. text holds the tool name for ToolStart and a
// piece of the arguments for ToolJson. The writers paste it between quotes without escaping, so an
// unescaped quote or line break in it would break the generated JSON.
struct Delta {
  enum Kind { Text, Thinking, ToolStart, ToolJson } kind;
  std::string text;  // JSON-escaped already
};

// A long answer: text in short deltas (a few tokens, some non-ASCII), then a
// tool call with argument fragments, then a thinking passage, repeated.
std::vector<Delta> reply_deltas(std::size_t approx_bytes) {
  static const char* const kWords[] = {
      "The", " function", " returns", " early", " when", " the", " buffer", " is", " empty",
      ";", " otherwise", " it", " walks", " each", " line", " and", " caf\u00e9", " \u2192",
      " `parse_frame`", "\\n", " \\\"quoted\\\"", ".", "\\n\\n", " 12", " items",
  };
  constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  std::vector<Delta> out;
  std::size_t bytes = 0;
  std::size_t word = 0;
  // bytes is an estimate of the stream size, with framing counted as 180 bytes per text delta and
  // the rest as a flat 200 each. The test runs once per round, so the estimate can pass the target
  // by up to one round.
  while (bytes < approx_bytes) {
    for (int d = 0; d < 400; ++d) {
      std::string text;
      // Takes the next three words, wrapping at the end of the 25-word list, so the first delta is
      // "The function returns". A round uses 1200 words, exactly 48 passes through the list, so
      // each round repeats the same text.
      for (int w = 0; w < 3; ++w) text += kWords[word++ % kWordCount];
      bytes += 180 + text.size();
      out.push_back({Delta::Text, std::move(text)});
    }
    out.push_back({Delta::ToolStart, "read_file"});
    // Joined and unescaped, the four fragments form {"path": "src/api/sse.cpp", "offset": 120,
    // "limit": 40}. No fragment is valid JSON alone, as with arguments that arrive piece by piece.
    for (const char* part :
         {R"({\"path\": \"src/)", R"(api/sse.cpp\", )", R"(\"offset\": 120, )", R"(\"limit\": 40})"}) {
      out.push_back({Delta::ToolJson, part});
    }
    for (int d = 0; d < 40; ++d) out.push_back({Delta::Thinking, "Let me check the caller first."});
    // 44 is the four argument fragments plus the 40 thinking deltas.
    bytes += 44 * 200;
  }
  return out;
}

// The blank line at the end is what completes an event in the event-stream format.
std::string anthropic_frame(std::string_view name, const std::string& data) {
  return "event: " + std::string(name) + "\ndata: " + data + "\n\n";
}

// The Anthropic Messages form; counts its events.
std::string anthropic_stream(const std::vector<Delta>& deltas, std::size_t& events) {
  std::string out;
  events = 0;
  // All frames go through this lambda, which keeps events equal to the number of frames written.
  auto add = [&](std::string_view name, const std::string& data) {
    out += anthropic_frame(name, data);
    ++events;
  };
  add("message_start",
      R"({"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant","content":[],"model":"claude-opus-4-6","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":2095,"cache_creation_input_tokens":0,"cache_read_input_tokens":1800,"output_tokens":1}}})");
  // Starting at -1 makes the first block index 0. The initial value of open is never consulted,
  // because any_open is checked first.
  int index = -1;
  Delta::Kind open = Delta::ToolStart;
  bool any_open = false;
  // Only one block is open at a time, so starting a block first closes the previous one under its
  // old index and then moves to the next.
  auto start = [&](Delta::Kind kind, const std::string& block) {
    if (any_open) add("content_block_stop", R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
    ++index;
    open = kind;
    any_open = true;
    add("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(index) +
                                   R"(,"content_block":)" + block + "}");
  };
  for (const Delta& d : deltas) {
    switch (d.kind) {
      case Delta::Text:
        // Consecutive text deltas share a block; a new one starts only when the kind changes. One
        // round thus opens a text, a tool and a thinking block and yields 444 deltas plus 6 start
        // and stop events, 450 in all. The three message events come on top once per stream.
        if (!any_open || open != Delta::Text) start(Delta::Text, R"({"type":"text","text":""})");
        add("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                                       R"(,"delta":{"type":"text_delta","text":")" + d.text + "\"}}");
        break;
      case Delta::Thinking:
        if (!any_open || open != Delta::Thinking) start(Delta::Thinking, R"({"type":"thinking","thinking":""})");
        add("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                                       R"(,"delta":{"type":"thinking_delta","thinking":")" + d.text + "\"}}");
        break;
      case Delta::ToolStart:
        // Opens a block unconditionally, so two tool calls in a row would stay separate.
        start(Delta::ToolStart, R"({"type":"tool_use","id":"toolu_01A09q90qw90lq917835lq9","name":")" + d.text +
                                    R"(","input":{}})");
        break;
      case Delta::ToolJson:
        // Goes to whichever block is open, so a ToolJson delta must follow its ToolStart with
        // nothing of another kind between them.
        add("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                                       R"(,"delta":{"type":"input_json_delta","partial_json":")" + d.text + "\"}}");
        break;
    }
  }
  // The loop closes a block only when another one starts, so the last block is closed here.
  if (any_open) add("content_block_stop", R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
  add("message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":15023}})");
  add("message_stop", R"({"type":"message_stop"})");
  return out;
}

// The chat-completions form, chunks as OpenAI writes them.
std::string chat_stream(const std::vector<Delta>& deltas) {
  // Every delta chunk is head, a delta object and tail. The raw strings that end in a quote open a
  // JSON string value, and the "\"}" after the text closes it again.
  const std::string head =
      R"(data: {"id":"chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT","object":"chat.completion.chunk","created":1741570283,"model":"gpt-4o-2024-08-06","choices":[{"index":0,"delta":)";
  const std::string tail = R"(,"finish_reason":null}]})"
                           "\n\n";
  std::string out = head + R"({"role":"assistant","content":""})" + tail;
  int tool = -1;
  for (const Delta& d : deltas) {
    switch (d.kind) {
      case Delta::Text: out += head + R"({"content":")" + d.text + "\"}" + tail; break;
      case Delta::Thinking: out += head + R"({"reasoning_content":")" + d.text + "\"}" + tail; break;
      case Delta::ToolStart:
        // Tool calls have their own count from 0, apart from the Anthropic block index: the first
        // two are 0 and 1 here but sit in blocks 1 and 4 there. Only the first chunk of a call has
        // the id and name, and later fragments refer to it by index.
        ++tool;
        out += head + R"({"tool_calls":[{"index":)" + std::to_string(tool) +
               R"(,"id":"call_DdmO9pD3xa9XTPNJ32zg2hcA","type":"function","function":{"name":")" + d.text +
               R"(","arguments":""}}]})" + tail;
        break;
      case Delta::ToolJson:
        out += head + R"({"tool_calls":[{"index":)" + std::to_string(tool) + R"(,"function":{"arguments":")" +
               d.text + "\"}}]}" + tail;
        break;
    }
  }
  // The stream closes with a chunk carrying the finish reason, one with usage and no choices, and
  // the [DONE] marker, in that order.
  out += R"(data: {"id":"chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT","object":"chat.completion.chunk","created":1741570283,"model":"gpt-4o-2024-08-06","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
         "\n\n";
  out += R"(data: {"id":"chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT","object":"chat.completion.chunk","created":1741570283,"model":"gpt-4o-2024-08-06","choices":[],"usage":{"prompt_tokens":2095,"completion_tokens":15023,"total_tokens":17118,"prompt_tokens_details":{"cached_tokens":1800}}})"
         "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

struct Streams {
  std::vector<Delta> deltas;
  std::string anthropic;
  std::size_t anthropic_events = 0;
  std::string chat;
};

// Builds everything on the first call and hands out the same object afterwards. The deltas come
// first because both writers read them.
const Streams& streams() {
  static const Streams s = [] {
    Streams out;
    out.deltas = reply_deltas(kStreamBytes);
    out.anthropic = anthropic_stream(out.deltas, out.anthropic_events);
    out.chat = chat_stream(out.deltas);
    return out;
  }();
  return s;
}

// Throughput is based on each stream's own size, which differs between the formats, so compare the
// two benchmarks by time and not by bytes per second.
void set_counters(benchmark::State& state, std::size_t bytes, std::size_t events) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  state.counters["events"] = static_cast<double>(events);
}

void BM_AnthropicSse(benchmark::State& state) {
  const Streams& s = streams();
  std::size_t events = 0;
  for (auto _ : state) {
    // A new parser per iteration starts without leftovers. events is reset as well, so the check
    // after the loop applies to the last iteration.
    api::sse::SseParser parser = api::sse::SseParser().with_context("Anthropic", "claude-opus-4-6");
    events = 0;
    for (std::size_t i = 0; i < s.anthropic.size(); i += kChunkBytes) {
      // Chunk borders fall anywhere, including inside a frame or a multi-byte character, so the
      // parser has to carry the unfinished part over to the next push. substr shortens the last
      // chunk to what remains.
      auto batch = parser.push(std::string_view(s.anthropic).substr(i, kChunkBytes));
      if (batch.error) {
        state.SkipWithError(batch.error->message().c_str());
        return;
      }
      events += batch.events.size();
      benchmark::DoNotOptimize(batch.events.data());
    }
    // Picks up events the parser returns only once the input has ended.
    events += parser.finish().events.size();
  }
  if (events != s.anthropic_events) {
    state.SkipWithError("the Anthropic parser did not return every event");
    return;
  }
  set_counters(state, s.anthropic.size(), events);
}
BENCHMARK(BM_AnthropicSse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Runs two stages for each 16 KiB piece: the parser turns bytes into chunks, and the chat state
// turns every chunk into stream events. Block starts and stops are not in the chat format, so the
// second stage has to produce them for the event count to match.
void BM_OpenAiChatStream(benchmark::State& state) {
  namespace oa = api::providers::openai_compat;
  const Streams& s = streams();
  std::size_t events = 0;
  for (auto _ : state) {
    oa::OpenAiSseParser parser("OpenAI", "gpt-4o");
    oa::ChatStreamState chat("gpt-4o");
    events = 0;
    std::vector<api::types::StreamEvent> out;
    // Shared by push and finish. It returns false after marking the benchmark as failed, and the
    // caller must then leave at once.
    auto take = [&](oa::ChatSseBatch batch) {
      if (batch.error) {
        state.SkipWithError(batch.error->message().c_str());
        return false;
      }
      for (auto& c : batch.chunks) {
        // Clearing the vector for each chunk makes out.size() the number of events from that chunk
        // alone, and its storage is reused instead of being allocated again.
        out.clear();
        chat.ingest_chunk(c, out);
        events += out.size();
        benchmark::DoNotOptimize(out.data());
      }
      return true;
    };
    for (std::size_t i = 0; i < s.chat.size(); i += kChunkBytes) {
      if (!take(parser.push(std::string_view(s.chat).substr(i, kChunkBytes)))) return;
    }
    // The parser is finished before the chat state, so chunks it still held are ingested before
    // the state produces its closing events.
    if (!take(parser.finish())) return;
    events += chat.finish().size();
  }
  // The same reply gives the same events in both forms.
  if (events != s.anthropic_events) {
    state.SkipWithError("the chat translation did not give the reply's events");
    return;
  }
  set_counters(state, s.chat.size(), events);
}
BENCHMARK(BM_OpenAiChatStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

// Returns 1 for an unknown flag or a ratio above 1.5, and 0 otherwise, including when a filter
// left out one of the two benchmarks.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Printing the sizes also generates both streams here, ahead of the benchmarks.
  std::fprintf(stderr, "streams: Anthropic %zu bytes, chat completions %zu bytes\n", streams().anthropic.size(),
               streams().chat.size());
  velq_bench::RunTimes collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  auto chat = collector.times.find("BM_OpenAiChatStream");
  auto anthropic = collector.times.find("BM_AnthropicSse");
  if (chat == collector.times.end() || anthropic == collector.times.end()) return 0;  // filtered out
  // 600 ms against 480 ms gives 1.25 and passes, while 800 ms against 500 ms gives 1.6 and fails.
  const double ratio = chat->second / anthropic->second;
  std::printf("chat completions %.1f ms, Anthropic SSE %.1f ms: %.2fx (limit 1.5x)\n", chat->second,
              anthropic->second, ratio);
  return ratio <= 1.5 ? 0 : 1;
}
