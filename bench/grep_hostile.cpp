// grep_search on the inputs that used to run away, against ripgrep (Debian's
// `rg`) on the same files in the same run:
//   - `(\w+,?)*;$` over one 131 KB minified line: target at most 10x rg;
//   - a tree holding one 1 GB sparse file (all zero bytes, one line) and a
//     few small files: target at most 1.5x `rg --text`, and the peak
//     resident memory of a process running the search under 64 MiB.
// velq searches files holding zero bytes as text (only non-UTF-8 files are
// skipped), so the fair reference for the sparse tree is `rg --text`; plain
// `rg` stops at the first zero byte, and its time is printed for comparison.
// Peak memory is the high-water mark of a fresh process that runs the one
// search.
// A missed target marks the benchmark as failed.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_tree.h"
#include "runtime/workspace/grep_search.h"

namespace {

constexpr const char* kRunaway = "(\\w+,?)*;$";
constexpr const char* kNeedle = "needle_[0-9]+";

struct Fixture {
  std::filesystem::path root;
  std::filesystem::path minified;
  std::filesystem::path sparse_tree;
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velq-bench-hostile-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    minified = root / "min.js";
    std::string line;
    while (line.size() < 131 * 1024) line += "abc,de,fghij,";
    std::ofstream(minified) << line << '\n';
    sparse_tree = root / "tree";
    std::filesystem::create_directories(sparse_tree / "src");
    for (int i = 0; i < 20; ++i) {
      std::ofstream(sparse_tree / "src" / std::string("f").append(std::to_string(i)).append(".rs"))
          << "fn main() {}\n" << (i % 5 == 0 ? std::string("// needle_").append(std::to_string(i)).append("\n") : std::string());
    }
    std::ofstream(sparse_tree / "disk.img").close();
    std::filesystem::resize_file(sparse_tree / "disk.img", 1ull << 30);  // a hole: no disk space used
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::size_t search(const char* pattern, const std::filesystem::path& path) {
  runtime::file_ops::GrepOptions o{.workspace = support::Workspace(path)};
  o.pattern = pattern;
  o.path = path.string();
  o.head_limit = 0;
  auto out = runtime::file_ops::grep_search(o);
  return out ? out->filenames.size() : 0;
}

std::vector<std::string> rg(const char* pattern, const std::filesystem::path& path, bool text) {
  std::vector<std::string> argv{"rg", "-l", "--no-ignore", "--hidden", "--no-messages"};
  if (text) argv.push_back("--text");
  argv.push_back(pattern);
  argv.push_back(path.string());
  return argv;
}

// Median of 5 rounds of the ratio, rg and velq alternating so that load
// from other work on the machine hits both alike.
double ratio(int runs, const std::vector<std::string>& reference, const char* pattern,
             const std::filesystem::path& path) {
  std::vector<double> ratios;
  for (int round = 0; round < 5; ++round) {
    const double theirs = bench_tree::median_seconds(runs, [&] { bench_tree::run_seconds(reference); });
    const double ours = bench_tree::median_seconds(runs, [&] { search(pattern, path); });
    ratios.push_back(ours / theirs);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

// A field of /proc/self/status (VmHWM, say) in KiB, or -1.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

// The peak resident memory in MiB of a fresh process that runs one search:
// this binary run again with VELQ_BENCH_GREP_CHILD set (see main). A forked
// child alone would start with every page this process holds, the heap a
// search here freed among them, so it would measure this process.
double search_peak_mib(const char* pattern, const std::filesystem::path& path) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("VELQ_BENCH_GREP_CHILD", pattern, 1);
    ::setenv("VELQ_BENCH_GREP_PATH", path.c_str(), 1);
    ::execl("/proc/self/exe", "bench_grep_hostile", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(std::strtol(text.c_str(), nullptr, 10)) / 1024.0;
}

void BM_RunawayPatternOnMinifiedLine(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(search(kRunaway, f.minified));
  const double r = ratio(5, rg(kRunaway, f.minified, false), kRunaway, f.minified);
  state.counters["ratio_vs_rg"] = r;
  std::printf("grep_search / rg on the 131 KB minified line, %s: %.2fx (target <= 10)\n", kRunaway, r);
  if (r > 10) state.SkipWithError("more than 10x rg");
}
BENCHMARK(BM_RunawayPatternOnMinifiedLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TreeWithOneGigabyteSparseFile(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t files = 0;
  for (auto _ : state) files = search(kNeedle, f.sparse_tree);
  state.counters["matching_files"] = static_cast<double>(files);
  const double r = ratio(1, rg(kNeedle, f.sparse_tree, true), kNeedle, f.sparse_tree);
  const double plain = bench_tree::median_seconds(3, [&] { bench_tree::run_seconds(rg(kNeedle, f.sparse_tree, false)); });
  const double peak = search_peak_mib(kNeedle, f.sparse_tree);
  state.counters["ratio_vs_rg_text"] = r;
  state.counters["peak_rss_mib"] = peak;
  std::printf("grep_search / rg --text on the tree with a 1 GB sparse file: %.2fx (target <= 1.5)\n", r);
  std::printf("  plain rg (stops at the first zero byte): %.3f s\n", plain);
  std::printf("  peak RSS of a process that runs the search: %.1f MiB (target < 64)\n", peak);
  if (r > 1.5) state.SkipWithError("more than 1.5x rg --text");
  if (peak < 0 || peak >= 64) state.SkipWithError("peak RSS not under 64 MiB");
}
BENCHMARK(BM_TreeWithOneGigabyteSparseFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// With VELQ_BENCH_GREP_CHILD set (the pattern; VELQ_BENCH_GREP_PATH the
// path) the process runs that one search and prints its VmHWM in KiB;
// otherwise it runs the benchmarks.
int main(int argc, char** argv) {
  if (const char* pattern = std::getenv("VELQ_BENCH_GREP_CHILD")) {
    const char* path = std::getenv("VELQ_BENCH_GREP_PATH");
    if (path == nullptr) return 2;
    search(pattern, path);
    const long peak = status_kib("VmHWM");
    if (peak < 0) return 1;
    std::printf("%ld\n", peak);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
