// grep_search on a generated 100,000-file tree against ripgrep (`rg -l`,
// Debian's ripgrep) for the same pattern, wall time, page cache warm for
// both. Reports the ratio of medians; the target is at most 1.5.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "file_tree.h"
#include "runtime/workspace/grep_search.h"

namespace {

constexpr const char* kPattern = "needle_[0-9]+";

std::size_t search_once() {
  runtime::file_ops::GrepOptions o{.workspace = support::Workspace(bench_tree::tree().root)};
  o.pattern = kPattern;
  o.path = bench_tree::tree().root.string();
  o.head_limit = 0;
  auto out = runtime::file_ops::grep_search(o);
  return out ? out->filenames.size() : 0;
}

std::vector<std::string> rg_argv() {
  return {"rg", "-l", "--no-messages", kPattern, bench_tree::tree().root.string()};
}

void BM_Ripgrep(benchmark::State& state) {
  bench_tree::tree();
  for (auto _ : state) benchmark::DoNotOptimize(bench_tree::run_seconds(rg_argv()));
}
BENCHMARK(BM_Ripgrep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepSearch(benchmark::State& state) {
  bench_tree::tree();
  std::size_t files = 0;
  for (auto _ : state) files = search_once();
  state.counters["matching_files"] = static_cast<double>(files);
  // Alternate the two so that load from other work hits both alike.
  std::vector<double> ratios;
  for (int round = 0; round < 5; ++round) {
    const double rg = bench_tree::median_seconds(3, [] { bench_tree::run_seconds(rg_argv()); });
    const double ours = bench_tree::median_seconds(3, [] { search_once(); });
    ratios.push_back(ours / rg);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_vs_rg"] = ratios[ratios.size() / 2];
  std::printf("grep_search / rg wall time (median of 5 rounds): %.2fx\n", ratios[ratios.size() / 2]);
}
BENCHMARK(BM_GrepSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
