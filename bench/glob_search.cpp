// glob_search on a generated 100,000-file tree against fd (`fdfind --glob`,
// Debian's fd-find) for the same files (every .rs file), wall time, page
// cache warm for both. Reports the ratio of medians; the target is
// at most 1.5. glob_search also reads each match's modification time to
// sort newest first, which fd does not.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "file_tree.h"
#include "runtime/workspace/glob_search.h"

namespace {

std::size_t glob_once() {
  auto out = runtime::file_ops::glob_search(support::Workspace(bench_tree::tree().root), "**/*.rs",
                                            bench_tree::tree().root.string());
  return out ? out->filenames.size() + (out->truncated ? 1 : 0) : 0;
}

std::vector<std::string> fd_argv() {
  return {"fdfind", "--glob", "--type", "f", "*.rs", bench_tree::tree().root.string()};
}

void BM_Fd(benchmark::State& state) {
  bench_tree::tree();
  for (auto _ : state) benchmark::DoNotOptimize(bench_tree::run_seconds(fd_argv()));
}
BENCHMARK(BM_Fd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlobSearch(benchmark::State& state) {
  bench_tree::tree();
  for (auto _ : state) benchmark::DoNotOptimize(glob_once());
  std::vector<double> ratios;
  for (int round = 0; round < 5; ++round) {
    const double fd = bench_tree::median_seconds(3, [] { bench_tree::run_seconds(fd_argv()); });
    const double ours = bench_tree::median_seconds(3, [] { glob_once(); });
    ratios.push_back(ours / fd);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_vs_fd"] = ratios[ratios.size() / 2];
  std::printf("glob_search / fdfind --glob wall time (median of 5 rounds): %.2fx\n", ratios[ratios.size() / 2]);
}
BENCHMARK(BM_GlobSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
