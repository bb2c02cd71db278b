// Decoding throughput of the Gemini and Codex streams against the Anthropic
// parser: one generated reply (short text deltas with some non-ASCII, a
// tool call every few hundred deltas) written in each wire format, each
// 64 MiB, fed in 16 KiB chunks as the HTTP body arrives. The Gemini and
// Codex sides run the shared frame reader, set up as their pull loops set
// it up, and their stream states; the Anthropic side the Anthropic
// event-stream parser. The same Gemini
// decoding of a 1 MiB stream shows that the cost per byte does not grow
// with the length.
//
// The program ends with one line per comparison and fails when Gemini or
// Codex runs below 0.8x the Anthropic throughput, or Gemini's 64 MiB
// throughput below 0.8x its 1 MiB throughput.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "api/providers/codex_stream.h"
#include "api/providers/gemini_stream.h"
#include "api/sse.h"
#include "run_times.h"

namespace {

constexpr std::size_t kLongBytes = 64u << 20;
constexpr std::size_t kShortBytes = 1u << 20;
constexpr std::size_t kChunkBytes = 16u << 10;

// One step of the generated reply, independent of any wire format. The three writers below turn
// the same list into their own frames, so the decoders get comparable work.
struct Delta {
  bool tool = false;
  std::string text;  // JSON-escaped already; for a tool, its arguments object
};

// Builds rounds of 300 text deltas followed by one tool call until the estimated size is reached.
// Only whole rounds are added, so the result can overshoot by up to a round.
std::vector<Delta> reply_deltas(std::size_t approx_bytes) {
  static const char* const kWords[] = {
      "The",        " function", " returns",       " early", " when",           " the",  " buffer", " is",
      " empty",     ";",         " otherwise",     " it",    " walks",          " each", " line",   " and",
      " caf\u00e9", " \u2192",   " `parse_frame`", "\\n",    " \\\"quoted\\\"", ".",     "\\n\\n",  " 12",
      " items",
  };
  constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  std::vector<Delta> out;
  std::size_t bytes = 0;
  std::size_t word = 0;
  while (bytes < approx_bytes) {
    for (int d = 0; d < 300; ++d) {
      std::string text;
      // The word index runs on across deltas and wraps at 25 words. As 25 is not a multiple of 3,
      // successive deltas start at different words: 0, 3, 6 and so on up to 24, then 2.
      for (int w = 0; w < 3; ++w) text += kWords[word++ % kWordCount];
      // The 200 is a rough allowance for the framing around each text, not a measured size. A
      // writer whose frames are smaller runs out of deltas and starts again from the first,
      // through the modulo in its lambda.
      bytes += 200 + text.size();
      out.push_back({false, std::move(text)});
    }
    out.push_back({true, R"({"path":"src/api/sse.cpp","offset":120,"limit":40})"});
    bytes += 300;
  }
  return out;
}

// Frames until the stream holds `bytes`; `frame(i)` gives the i-th.
template <class F>
std::string fill(std::size_t bytes, const std::string& head, const std::string& tail, F frame) {
  std::string out = head;
  // Counting the tail in the condition makes the finished stream at least `bytes` long, and over
  // by less than one frame unless head and tail alone already exceed it. The frames are requested
  // strictly in order, which the Anthropic and Codex lambdas need because they carry counters from
  // call to call.
  for (std::size_t i = 0; out.size() + tail.size() < bytes; ++i) out += frame(i);
  return out + tail;
}

std::string anthropic_stream(const std::vector<Delta>& deltas, std::size_t bytes) {
  auto ev = [](std::string_view name, const std::string& data) {
    return "event: " + std::string(name) + "\ndata: " + data + "\n\n";
  };
  const std::string head = ev(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant","content":[],"model":"claude-opus-4-6","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":2095,"cache_creation_input_tokens":0,"cache_read_input_tokens":1800,"output_tokens":1}}})");
  const std::string tail =
      ev("message_delta",
         R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":15023}})") +
      ev("message_stop", R"({"type":"message_stop"})");
  // Number of the text block now open. It lives outside the lambda because it has to persist
  // between frames.
  std::size_t index = 0;
  return fill(bytes, head, tail, [&](std::size_t i) {
    const Delta& d = deltas[i % deltas.size()];
    const std::string idx = std::to_string(index);
    if (d.tool) {
      // A tool call interrupts the text, so this one step emits five events: close the text block,
      // open, fill and close the tool block, then open a new text block. Starting from index 0, it
      // closes 0, uses 1 for the tool and opens 2 for the text that follows.
      std::string out = ev("content_block_stop", R"({"type":"content_block_stop","index":)" + idx + "}");
      ++index;
      const std::string tool = std::to_string(index++);
      out += ev(
          "content_block_start",
          R"({"type":"content_block_start","index":)" + tool +
              R"(,"content_block":{"type":"tool_use","id":"toolu_01A09q90qw90lq917835lq9","name":"read_file","input":{}}})");
      // Here the arguments travel as a string that contains JSON, so their quotes are escaped. The
      // delta's own text is a bare object and would break the frame if pasted in.
      out += ev("content_block_delta",
                R"({"type":"content_block_delta","index":)" + tool +
                    R"(,"delta":{"type":"input_json_delta","partial_json":"{\"path\": \"src/api/sse.cpp\"}"}})");
      out += ev("content_block_stop", R"({"type":"content_block_stop","index":)" + tool + "}");
      out += ev("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(index) +
                                           R"(,"content_block":{"type":"text","text":""}})");
      return out;
    }
    return ev("content_block_delta", R"({"type":"content_block_delta","index":)" + idx +
                                         R"(,"delta":{"type":"text_delta","text":")" + d.text + "\"}}");
  });
}

std::string gemini_stream(const std::vector<Delta>& deltas, std::size_t bytes) {
  // The usual shape of a generate-content chunk, usage metadata included.
  auto chunk = [](const std::string& part, const char* finish) {
    // A null `finish` leaves the finishReason field out altogether. Frames end in CRLF pairs here,
    // while the other two writers use bare newlines, so the frame reader is exercised on both line
    // endings.
    return R"(data: {"candidates": [{"content": {"parts": [)" + part + R"(],"role": "model"},)" +
           (finish ? std::string(R"("finishReason": ")") + finish + "\"," : std::string()) +
           R"("index": 0}],"usageMetadata": {"promptTokenCount": 2095,"candidatesTokenCount": 311,"totalTokenCount": 2406},"modelVersion": "gemini-2.5-flash","responseId": "pZ1NaIXqC9a1nvgP0Jm8qA0"})"
           "\r\n\r\n";
  };
  // Only the tail carries a finish reason. The benchmark checks for it after the last chunk, which
  // shows that decoding really reached the end.
  return fill(bytes, "", chunk(R"({"text": ""})", "STOP"), [&](std::size_t i) {
    const Delta& d = deltas[i % deltas.size()];
    if (d.tool) {
      // Unlike the other two formats, args is a JSON object and not a string, so the delta's text
      // goes in unescaped.
      return chunk(
          R"({"functionCall": {"name": "read_file","args": )" + d.text + R"(},"thoughtSignature": "CiIBVKhc7oH2"})",
          nullptr);
    }
    return chunk(R"({"text": ")" + d.text + "\"}", nullptr);
  });
}

std::string codex_stream(const std::vector<Delta>& deltas, std::size_t bytes) {
  auto ev = [](std::string_view name, const std::string& data) {
    return "event: " + std::string(name) + "\ndata: " + data + "\n\n";
  };
  const std::string head =
      ev("response.created",
         R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_68a1","object":"response","status":"in_progress","model":"gpt-5-codex","output":[]}})") +
      ev("response.content_part.added",
         R"({"type":"response.content_part.added","sequence_number":1,"item_id":"msg_68a1","output_index":0,"content_index":0,"part":{"type":"output_text","text":""}})");
  const std::string tail = ev(
      "response.completed",
      R"({"type":"response.completed","sequence_number":9,"response":{"id":"resp_68a1","status":"completed","usage":{"input_tokens":2095,"output_tokens":15023,"total_tokens":17118}}})");
  std::size_t output = 0;
  // The two head events already took sequence numbers 0 and 1.
  std::size_t sequence = 2;
  return fill(bytes, head, tail, [&](std::size_t i) {
    const Delta& d = deltas[i % deltas.size()];
    const std::string seq = std::to_string(sequence++);
    if (d.tool) {
      // Text stays at output index 0, so the counter is raised before use and the first tool call
      // gets 1.
      const std::string at = std::to_string(++output);
      return ev("response.output_item.added",
                R"({"type":"response.output_item.added","sequence_number":)" + seq + R"(,"output_index":)" + at +
                    R"(,"item":{"type":"function_call","id":"fc_68a1","call_id":"call_DdmO9pD3xa9XTPNJ32zg2hcA","name":"read_file","arguments":"","status":"in_progress"}})") +
             ev("response.function_call_arguments.delta",
                R"({"type":"response.function_call_arguments.delta","sequence_number":)" + seq +
                    R"(,"item_id":"fc_68a1","output_index":)" + at + R"(,"delta":"{\"path\":\"src/api/sse.cpp\"}"})") +
             ev("response.output_item.done", R"({"type":"response.output_item.done","sequence_number":)" + seq +
                                                 R"(,"output_index":)" + at + R"(,"item":{"type":"function_call"}})");
    }
    return ev("response.output_text.delta",
              R"({"type":"response.output_text.delta","sequence_number":)" + seq +
                  R"(,"item_id":"msg_68a1","output_index":0,"content_index":0,"delta":")" + d.text + "\"}");
  });
}

struct Streams {
  std::string anthropic;
  std::string gemini;
  std::string gemini_short;
  std::string codex;
};

const Streams& streams() {
  // Built on the first call and kept until the program ends, so the references handed out stay
  // valid. The four strings together hold about 193 MiB. The short Gemini stream takes its frames
  // from the start of the same delta list as the long one.
  static const Streams s = [] {
    const auto deltas = reply_deltas(kLongBytes);
    return Streams{anthropic_stream(deltas, kLongBytes), gemini_stream(deltas, kLongBytes),
                   gemini_stream(deltas, kShortBytes), codex_stream(deltas, kLongBytes)};
  }();
  return s;
}

void BM_AnthropicSse(benchmark::State& state) {
  const std::string& body = streams().anthropic;
  for (auto _ : state) {
    // A new parser for each iteration, so nothing buffered or counted in one pass carries over to
    // the next.
    api::sse::SseParser parser = api::sse::SseParser().with_context("Anthropic", "claude-opus-4-6");
    for (std::size_t i = 0; i < body.size(); i += kChunkBytes) {
      // substr cuts the last piece to what is left, so a body that is not a multiple of 16 KiB
      // needs no special case. Working on a view avoids copying the chunk before the parser sees
      // it.
      auto batch = parser.push(std::string_view(body).substr(i, kChunkBytes));
      if (batch.error) {
        state.SkipWithError(batch.error->message().c_str());
        return;
      }
      benchmark::DoNotOptimize(batch.events.data());
    }
    benchmark::DoNotOptimize(parser.finish().events.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Shared by the long and the short run, so the two differ only in the body and their throughputs
// can be compared directly.
void gemini(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    api::sse::SseFrameReader reader(api::providers::frame_utf8<api::providers::gemini::StreamState>());
    api::providers::gemini::StreamState decoder("gemini-2.5-flash");
    for (std::size_t i = 0; i < body.size(); i += kChunkBytes) {
      reader.append(std::string_view(body).substr(i, kChunkBytes));
      // Chunk borders ignore frame borders: one append may complete many frames or none. The
      // reader is therefore drained until it has no complete frame, and a partial one waits for
      // the next chunk.
      while (auto frame = reader.next()) {
        auto events = decoder.ingest_frame(frame->data);
        if (!events) {
          state.SkipWithError(events.error().message().c_str());
          return;
        }
        benchmark::DoNotOptimize(events->data());
      }
    }
    // Without this check a decoder that silently stopped early would count as a fast one.
    if (!decoder.finish_reason_seen()) {
      state.SkipWithError("the Gemini stream did not end");
      return;
    }
    benchmark::DoNotOptimize(decoder.finish().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
void BM_GeminiStream(benchmark::State& state) { gemini(state, streams().gemini); }
void BM_GeminiStreamShort(benchmark::State& state) { gemini(state, streams().gemini_short); }

void BM_CodexStream(benchmark::State& state) {
  const std::string& body = streams().codex;
  for (auto _ : state) {
    api::sse::SseFrameReader reader(api::providers::frame_utf8<api::providers::codex::StreamState>());
    api::providers::codex::StreamState decoder("gpt-5-codex");
    for (std::size_t i = 0; i < body.size(); i += kChunkBytes) {
      reader.append(std::string_view(body).substr(i, kChunkBytes));
      while (auto frame = reader.next()) {
        // The Codex decoder takes the whole frame, where the Gemini one takes only its data.
        auto events = decoder.ingest_frame(*frame);
        if (!events) {
          state.SkipWithError(events.error().message().c_str());
          return;
        }
        benchmark::DoNotOptimize(events->data());
      }
    }
    // A value here means the stream was not properly ended, so the check fails the run just as the
    // finish reason check does on the Gemini side.
    if (decoder.end_error()) {
      state.SkipWithError("the Codex stream did not end");
      return;
    }
    benchmark::DoNotOptimize(decoder.finish().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The function names of these four benchmarks are the keys main looks up, so renaming one means
// changing its string there too. The unit matters as well: main's conversion to MB/s assumes that
// the times are in milliseconds.
BENCHMARK(BM_AnthropicSse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GeminiStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GeminiStreamShort)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CodexStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Building the streams here, before any benchmark starts, also provides the sizes for the line
  // below and for the rates at the end.
  const Streams& s = streams();
  std::fprintf(stderr, "streams: Anthropic %zu bytes, Gemini %zu and %zu bytes, Codex %zu bytes\n", s.anthropic.size(),
               s.gemini.size(), s.gemini_short.size(), s.codex.size());
  velq_bench::RunTimes collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  auto time = [&](const char* name) {
    auto it = collector.times.find(name);
    // A benchmark with no recorded time, for example one left out by a filter flag, yields 0. Its
    // rate is then 0 too, and the comparisons that need it are skipped.
    return it == collector.times.end() ? 0.0 : it->second;
  };
  // Throughput in bytes per unit of time, so streams of unequal size compare.
  auto rate = [&](const char* name, std::size_t bytes) {
    // Times are in milliseconds, so the rate is in bytes per millisecond and dividing by 1000
    // gives MB/s. For example, 67,108,864 bytes in 100 ms is about 671,089 bytes per ms, printed
    // as 671 MB/s.
    const double t = time(name);
    return t > 0 ? static_cast<double>(bytes) / t : 0.0;
  };
  const double anthropic = rate("BM_AnthropicSse", s.anthropic.size());
  const double gemini_long = rate("BM_GeminiStream", s.gemini.size());
  const double gemini_short = rate("BM_GeminiStreamShort", s.gemini_short.size());
  const double codex = rate("BM_CodexStream", s.codex.size());
  bool ok = true;
  if (anthropic > 0 && gemini_long > 0) {
    const double ratio = gemini_long / anthropic;
    std::printf("Gemini %.0f MB/s, Anthropic SSE %.0f MB/s: %.2fx (at least 0.8x)\n", gemini_long / 1000,
                anthropic / 1000, ratio);
    // The verdicts accumulate, so a miss here still lets the later comparisons print before the
    // program returns 1.
    ok = ok && ratio >= 0.8;
  }
  if (anthropic > 0 && codex > 0) {
    const double ratio = codex / anthropic;
    std::printf("Codex %.0f MB/s, Anthropic SSE %.0f MB/s: %.2fx (at least 0.8x)\n", codex / 1000, anthropic / 1000,
                ratio);
    ok = ok && ratio >= 0.8;
  }
  if (gemini_long > 0 && gemini_short > 0) {
    // If the cost per byte grew with the length, the long stream would run slower than the short
    // one and this ratio would drop well below 1.
    const double ratio = gemini_long / gemini_short;
    std::printf("Gemini 64 MiB %.0f MB/s, 1 MiB %.0f MB/s: %.2fx (at least 0.8x)\n", gemini_long / 1000,
                gemini_short / 1000, ratio);
    ok = ok && ratio >= 0.8;
  }
  return ok ? 0 : 1;
}
