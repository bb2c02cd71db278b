// read_file of a whole 10 MB source-like file through the tool's handler
// (read, checks, the JSON record the model gets) against `cat` of the same
// file with its output collected by this process through a pipe, alternating
// in every iteration so that load from other work on the machine hits both
// alike. Target: the handler takes at most 1.5x as long as `cat`. Then the
// same read shown as a turn shows it in text output (the terminal view's
// result block, ten lines of the file): target at most 2x `cat`, the block
// being made from what it shows, not from a pass over the whole output. Each
// prints its target and whether it was met, and reports an error when not.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "cli/client/terminal_view.h"
#include "support/process.h"
#include "tools/file_handlers.h"

namespace {

constexpr double kMaxRatio = 1.5;
constexpr std::size_t kFileBytes = 10'000'000;

using Clock = std::chrono::steady_clock;

// Code and prose lines: quotes, backslashes and tabs to escape, Unicode.
std::string source_text() {
  static const char* lines[] = {
      "    auto value = JsonValue::parse(line);  // \"record\" \\n\n",
      "\tif (!value) return std::unexpected(fmt_error(\"invalid record\"));\n",
      "// Kommentar: Größe prüfen \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x99\x82\n",
      "  for (std::size_t i = 0; i < lines.size(); ++i) out += lines[i];\n",
      "\n",
      "fn main() { println!(\"{}\", args.join(\" \")); }\r\n",
  };
  std::mt19937 rng(7);
  std::string text;
  text.reserve(kFileBytes + 128);
  while (text.size() < kFileBytes) text += lines[rng() % std::size(lines)];
  text.resize(kFileBytes - 1);
  text += '\n';
  return text;
}

void BM_ReadFileVersusCat(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velq-bench-read-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  const std::filesystem::path file = dir / "big.txt";
  std::ofstream(file, std::ios::binary) << source_text();
  const auto cat = support::process::Command::argv({"cat", file.string()});

  Clock::duration cat_time{};
  Clock::duration handler_time{};
  bool failed = false;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = support::process::run(cat);
    auto t1 = Clock::now();
    auto out =
        tools::run_read_file(support::Workspace(dir), tools::ReadFileInput{file.string(), std::nullopt, std::nullopt});
    auto t2 = Clock::now();
    failed = failed || !r || r->stdout_bytes.size() != kFileBytes || !out || out->size() < kFileBytes;
    benchmark::DoNotOptimize(out);
    cat_time += t1 - t0;
    handler_time += t2 - t1;
  }
  std::filesystem::remove_all(dir);

  const double n = static_cast<double>(state.iterations());
  const double cat_ms = std::chrono::duration<double, std::milli>(cat_time).count() / n;
  const double handler_ms = std::chrono::duration<double, std::milli>(handler_time).count() / n;
  const double ratio = handler_ms / cat_ms;
  state.counters["cat_ms"] = cat_ms;
  state.counters["handler_ms"] = handler_ms;
  state.counters["ratio"] = ratio;
  std::printf("read_file of 10 MB: handler %.2f ms, cat %.2f ms, ratio %.2fx (target <= %.1fx: %s)\n", handler_ms,
              cat_ms, ratio, kMaxRatio, ratio <= kMaxRatio ? "met" : "MISSED");
  if (failed) state.SkipWithError("a read failed");
  if (ratio > kMaxRatio) state.SkipWithError("the handler is more than 1.5x slower than cat");
}
BENCHMARK(BM_ReadFileVersusCat)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_ReadFileShownVersusCat(benchmark::State& state) {
  constexpr double kMaxShownRatio = 2.0;
  std::string tmpl = (std::filesystem::temp_directory_path() / "velq-bench-read-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  const std::filesystem::path file = dir / "big.cpp";
  std::ofstream(file, std::ios::binary) << source_text();
  const auto cat = support::process::Command::argv({"cat", file.string()});

  Clock::duration cat_time{};
  Clock::duration shown_time{};
  bool failed = false;
  std::size_t shown_bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = support::process::run(cat);
    auto t1 = Clock::now();
    auto out =
        tools::run_read_file(support::Workspace(dir), tools::ReadFileInput{file.string(), std::nullopt, std::nullopt});
    std::string shown;
    velq::cli::view::TerminalViewOptions options;
    options.lines = [&](std::string block) {
      shown += block;
      return true;
    };
    velq::cli::view::TerminalView view(std::move(options));
    view.on_tool_started("toolu_1", "read_file");
    if (out) view.on_tool_result("toolu_1", "read_file", *out, false);
    auto t2 = Clock::now();
    failed = failed || !r || r->stdout_bytes.size() != kFileBytes || !out || shown.empty();
    shown_bytes = shown.size();
    benchmark::DoNotOptimize(shown);
    cat_time += t1 - t0;
    shown_time += t2 - t1;
  }
  std::filesystem::remove_all(dir);

  const double n = static_cast<double>(state.iterations());
  const double cat_ms = std::chrono::duration<double, std::milli>(cat_time).count() / n;
  const double shown_ms = std::chrono::duration<double, std::milli>(shown_time).count() / n;
  const double ratio = shown_ms / cat_ms;
  state.counters["cat_ms"] = cat_ms;
  state.counters["shown_ms"] = shown_ms;
  state.counters["ratio"] = ratio;
  std::printf(
      "read_file of 10 MB shown in text output (%zu bytes shown): %.2f ms, cat %.2f ms, ratio %.2fx "
      "(target <= %.1fx: %s)\n",
      shown_bytes, shown_ms, cat_ms, ratio, kMaxShownRatio, ratio <= kMaxShownRatio ? "met" : "MISSED");
  if (failed) state.SkipWithError("a read or its block failed");
  if (ratio > kMaxShownRatio) state.SkipWithError("reading and showing is more than 2x slower than cat");
}
BENCHMARK(BM_ReadFileShownVersusCat)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
