// Overhead of the bash tool: `true` run through the tool's handler (settings
// load, sandbox directories, ship check, the runner and the JSON record)
// against spawning the same login shell (`bash -lc true`) directly with the
// same environment, alternating the two in every
// iteration so that load from other work on the machine hits both alike.
// Target: the handler takes at most 1.5x the direct spawn; the benchmark
// reports an error when it is slower. Then the cost of confining the
// command (below).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/conversation/permissions.h"
#include "runtime/conversation/tool_executor.h"
#include "runtime/workspace/bash.h"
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
  const runtime::conversation::ToolDispatchContext here{.workspace = support::Workspace(dir)};

  // The direct spawn gets the environment the handler gives the shell (HOME
  // and TMPDIR in the sandbox folders), so both start the same login shell
  // and the difference is the handler's own work.
  support::process::Command direct_command =
      support::process::Command::argv({runtime::bash::shell_program(), "-lc", "true"});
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
    auto out = tools::run_bash(input, nullptr, here);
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
  std::printf("bash tool: handler %.3f ms, direct shell -lc %.3f ms, ratio %.2fx (target <= %.1fx)\n", handler_ms,
              direct_ms, ratio, kMaxRatio);
  if (failed) state.SkipWithError("a run failed");
  if (ratio > kMaxRatio) state.SkipWithError("the handler is more than 1.5x slower than a direct spawn");
}
BENCHMARK(BM_BashToolVersusDirectSpawn)->Unit(benchmark::kMillisecond)->Iterations(200);

// The cost of the kernel confinement on the tool's round trip: `echo hi`
// through the handler under workspace-write (confined) against the same
// call under danger-full-access (unconfined), alternating in every
// iteration. Target: at most 1.1x; the benchmark reports an error when it
// is slower, or when the kernel did not confine the command.
constexpr double kMaxConfinedRatio = 1.1;

void BM_BashToolConfinedVersusUnconfined(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velq-bench-bash-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);

  runtime::permissions::PermissionPolicy confined_policy(runtime::permissions::PermissionMode::WorkspaceWrite,
                                                         support::Workspace(dir));
  runtime::permissions::PermissionPolicy free_policy(runtime::permissions::PermissionMode::DangerFullAccess,
                                                     support::Workspace(dir));
  runtime::conversation::ToolDispatchContext confined_context{.workspace = support::Workspace(dir)};
  confined_context.permission_policy = &confined_policy;
  runtime::conversation::ToolDispatchContext free_context{.workspace = support::Workspace(dir)};
  free_context.permission_policy = &free_policy;

  Clock::duration confined{};
  Clock::duration free{};
  bool failed = false;
  bool all_confined = true;
  for (auto _ : state) {
    tools::BashCommandInput input;
    input.command = "echo hi";
    auto t0 = Clock::now();
    auto a = tools::run_bash(input, nullptr, free_context);
    auto t1 = Clock::now();
    auto b = tools::run_bash(input, nullptr, confined_context);
    auto t2 = Clock::now();
    failed = failed || !a || !b || a->find("\"hi\\n\"") == std::string::npos;
    all_confined = all_confined && b && b->find("\"filesystem_active\": true") != std::string::npos;
    free += t1 - t0;
    confined += t2 - t1;
  }
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);

  const double n = static_cast<double>(state.iterations());
  const double free_ms = std::chrono::duration<double, std::milli>(free).count() / n;
  const double confined_ms = std::chrono::duration<double, std::milli>(confined).count() / n;
  const double ratio = confined_ms / free_ms;
  state.counters["unconfined_ms"] = free_ms;
  state.counters["confined_ms"] = confined_ms;
  state.counters["ratio"] = ratio;
  std::printf("bash tool: confined %.3f ms, unconfined %.3f ms, ratio %.3fx (target <= %.1fx)\n", confined_ms,
              free_ms, ratio, kMaxConfinedRatio);
  if (failed) state.SkipWithError("a run failed");
  if (!all_confined) state.SkipWithError("the kernel did not confine the command (no Landlock here?)");
  if (ratio > kMaxConfinedRatio) state.SkipWithError("the confined round trip is more than 1.1x the unconfined one");
}
BENCHMARK(BM_BashToolConfinedVersusUnconfined)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
