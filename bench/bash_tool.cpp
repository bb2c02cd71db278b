// Overhead of the bash tool: `true` run through the tool's handler (settings
// load, sandbox directories, ship check, the runner and the JSON record)
// against spawning `sh -lc true` directly with the same environment, alternating the two in every
// iteration so that load from other work on the machine hits both alike.
// Target: the handler takes at most 1.5x the direct spawn; the benchmark
// reports an error when it is slower.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/process.h"
#include "tools/shell_handlers.h"

namespace {

constexpr double kMaxRatio = 1.5;

using Clock = std::chrono::steady_clock;

void BM_BashToolVersusDirectSpawn(benchmark::State& state) {
  // A scratch working directory: the handler creates its sandbox folders there.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velq-bench-bash-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);

  // The direct spawn gets the environment the handler gives the shell (HOME
  // and TMPDIR in the sandbox folders), so both start the same login shell
  // and the difference is the handler's own work.
  support::process::Command direct_command = support::process::Command::shell("true");
  direct_command.set_env("HOME", (dir / ".sandbox-home").string()).set_env("TMPDIR", (dir / ".sandbox-tmp").string());

  Clock::duration direct{};
  Clock::duration handler{};
  bool failed = false;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = support::process::run(direct_command);
    auto t1 = Clock::now();
    tools::BashCommandInput input;
    input.command = "true";
    auto out = tools::run_bash(input, nullptr);
    auto t2 = Clock::now();
    failed = failed || !r || !r->status.success() || !out;
    direct += t1 - t0;
    handler += t2 - t1;
  }
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);

  const double n = static_cast<double>(state.iterations());
  const double direct_ms = std::chrono::duration<double, std::milli>(direct).count() / n;
  const double handler_ms = std::chrono::duration<double, std::milli>(handler).count() / n;
  const double ratio = handler_ms / direct_ms;
  state.counters["direct_ms"] = direct_ms;
  state.counters["handler_ms"] = handler_ms;
  state.counters["ratio"] = ratio;
  std::printf("bash tool: handler %.3f ms, direct sh -lc %.3f ms, ratio %.2fx (target <= %.1fx)\n", handler_ms,
              direct_ms, ratio, kMaxRatio);
  if (failed) state.SkipWithError("a run failed");
  if (ratio > kMaxRatio) state.SkipWithError("the handler is more than 1.5x slower than a direct spawn");
}
BENCHMARK(BM_BashToolVersusDirectSpawn)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
