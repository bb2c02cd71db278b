// Throughput of the UTF-8 helpers that every streamed model byte and every
// tool output passes through (lossy decode, scalar count, cut by scalar).
#include <benchmark/benchmark.h>

#include <string>

#include "support/text.h"

namespace {

// Mixed-script text with an invalid byte every few hundred bytes, the shape
// of real tool output (source code, logs, the odd binary fragment).
std::string sample(std::size_t bytes) {
  static const std::string piece =
      "int main() { return 0; } // ünïcödé — 日本語のテキスト 🙂 plain ASCII log line\n";
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) {
    out += piece;
    if (out.size() % 5 == 0) out += '\xff';
  }
  return out;
}

void BM_ToUtf8Lossy(benchmark::State& state) {
  const std::string input = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = support::text::to_utf8_lossy(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_ToUtf8Lossy)->Arg(4 << 10)->Arg(1 << 20);

void BM_CharCount(benchmark::State& state) {
  const std::string input = sample(1 << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(support::text::char_count(input));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_CharCount);

void BM_TruncateChars(benchmark::State& state) {
  const std::string input = sample(1 << 20);
  for (auto _ : state) {
    std::string out = support::text::truncate_chars(input, 100'000);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TruncateChars);

}  // namespace
