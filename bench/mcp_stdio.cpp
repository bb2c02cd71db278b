// Overhead of the stdio MCP connection: sequential "tools/call" exchanges
// through McpStdioProcess to a node echo server, against raw line round
// trips (write the same request line, read the reply line) over the pipes of
// a second instance of the same server, alternating batches of the two so
// that load from other work on the machine hits both alike.
// Target: the connection takes at most 1.3x the raw round trip; the
// benchmark reports an error when it is slower.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/mcp/stdio_transport.h"
#include "support/process.h"
#include "velq_source_dir.h"

namespace {

namespace mm = runtime::mcp_server_manager;
namespace proc = support::process;
using Clock = std::chrono::steady_clock;

constexpr double kMaxRatio = 1.3;
constexpr int kCalls = 2000;
constexpr int kBatch = 100;

const std::string kServer = std::string(VELQ_SOURCE_DIR) + "/tests/fixtures/mcp/echo_server.mjs";

void BM_StdioCallVersusRawLines(benchmark::State& state) {
  auto connection = runtime::mcp_stdio::McpStdioProcess::spawn({"node", {kServer}, {}, std::nullopt, std::nullopt});
  proc::Command raw_command = proc::Command::argv({"node", kServer});
  raw_command.stdin_mode = proc::Stdio::pipe;
  raw_command.stderr_mode = proc::Stdio::inherit;
  auto raw = proc::Child::spawn(raw_command);
  if (!connection || !raw) {
    state.SkipWithError("the echo server did not start");
    return;
  }
  auto init = (*connection)
                  ->initialize(mm::JsonRpcId::number(1), {"2025-03-26", nlohmann::json::object(), {"bench", "1"}},
                               mm::McpWait::within(std::chrono::seconds(30)));
  if (!init || !init->result) {
    state.SkipWithError("initialize failed");
    return;
  }
  std::uint64_t id = 2;
  Clock::duration through_connection{};
  Clock::duration raw_lines{};
  bool failed = false;
  for (auto _ : state) {
    for (int done = 0; done < kCalls; done += kBatch) {
      auto t0 = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        auto reply =
            (*connection)
                ->call_tool(mm::JsonRpcId::number(id++), {"echo", nlohmann::json{{"message", "hi"}}, std::nullopt},
                            mm::McpWait::within(std::chrono::seconds(30)));
        failed = failed || !reply || !reply->result;
      }
      auto t1 = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                                 R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"}}})"
                                 "\n";
        failed = failed || !raw->write_stdin(line);
        auto reply = raw->read_line(proc::Stream::out);
        failed = failed || !reply || reply->find("\"result\"") == std::string::npos;
      }
      auto t2 = Clock::now();
      through_connection += t1 - t0;
      raw_lines += t2 - t1;
    }
  }
  (*connection)->shutdown();
  raw->close_stdin();
  (void)raw->terminate(std::chrono::milliseconds(1000));

  const double n = static_cast<double>(state.iterations()) * kCalls;
  const double call_us = std::chrono::duration<double, std::micro>(through_connection).count() / n;
  const double raw_us = std::chrono::duration<double, std::micro>(raw_lines).count() / n;
  const double ratio = call_us / raw_us;
  state.counters["call_us"] = call_us;
  state.counters["raw_us"] = raw_us;
  state.counters["ratio"] = ratio;
  std::printf("mcp stdio: tools/call %.1f us, raw line round trip %.1f us, ratio %.2fx (target <= %.1fx)\n", call_us,
              raw_us, ratio, kMaxRatio);
  if (failed) state.SkipWithError("an exchange failed");
  if (ratio > kMaxRatio) state.SkipWithError("the stdio connection is more than 1.3x slower than raw lines");
}
BENCHMARK(BM_StdioCallVersusRawLines)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
