// Sequential "echo" calls over streamable HTTP to server-everything through
// McpHttpConnection, against the pinned node SDK client making the same
// calls to the same server in the same run (rounds alternate the two).
// Target: the connection takes at most 1.2x the SDK client's time per call;
// the benchmark reports an error when it is slower.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/mcp/http_transport.h"
#include "runtime/mcp/manager.h"
#include "support/process.h"
#include "velq_source_dir.h"

namespace {

namespace mm = runtime::mcp_server_manager;
namespace proc = support::process;
using Clock = std::chrono::steady_clock;

// Starts a server-everything process on a free loopback port and times the same echo call from two
// clients: McpHttpConnection in this process and a node script run as a child. Setup retries until
// a connection has been initialized, and only then does the measured loop begin. Each round adds
// one mean per client to a running total, and the totals are divided by the number of rounds at
// the end. Failures inside the loop are only remembered, so the server is still shut down before
// they are reported.
constexpr double kMaxRatio = 1.2;
constexpr int kCalls = 500;
constexpr int kRounds = 3;

const std::string kE2e = std::string(VELQ_SOURCE_DIR) + "/tests/e2e";

// The zero-initialized sin_port asks the kernel to choose a port, and getsockname reads back which
// one it chose. The socket is closed again so that the server can bind the number, which is
// converted from network to host byte order.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Mean microseconds per call of the SDK client, or a negative value.
double sdk_round(const std::string& url) {
  auto run =
      proc::run(proc::Command::argv({"node", std::string(VELQ_SOURCE_DIR) + "/tests/fixtures/mcp/sdk_http_client.mjs",
                                     url, std::to_string(kCalls)}),
                proc::RunOptions{.deadline = proc::Clock::now() + std::chrono::minutes(2)});
  if (!run || !run->status.success()) return -1;
  return std::stod(run->stdout_bytes);
}

void BM_HttpCallVersusSdkClient(benchmark::State& state) {
  const int port = free_port();
  auto command = proc::Command::argv(
      {"node", kE2e + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "streamableHttp"});
  command.set_env("PORT", std::to_string(port));
  command.stdout_mode = proc::Stdio::null;
  command.stderr_mode = proc::Stdio::null;
  auto server = proc::Child::spawn(command);
  if (!server) {
    state.SkipWithError("server-everything did not start");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  std::unique_ptr<runtime::mcp_http::McpHttpConnection> connection;
  // The server needs a moment before it listens, so failed attempts are repeated after 100 ms, up
  // to 100 times. Each attempt uses a fresh connection, which is why request id 1 can be reused,
  // and a connection is kept only once initialize has succeeded on it.
  for (int attempt = 0; attempt < 100 && !connection; ++attempt) {
    auto c = runtime::mcp_http::McpHttpConnection::connect("ev", {url, {}, std::nullopt, {}},
                                                           mm::McpWait::within(std::chrono::seconds(5)));
    if (c && (*c)->initialize(mm::JsonRpcId::number(1), mm::default_initialize_params(),
                              mm::McpWait::within(std::chrono::seconds(5)))) {
      connection = std::move(*c);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!connection) {
    state.SkipWithError("no connection to server-everything");
    return;
  }
  // Id 1 went to initialize. Counting on from 2 across all rounds gives every tool call on this
  // connection its own id.
  std::uint64_t id = 2;
  double ours_total = 0;
  double sdk_total = 0;
  bool failed = false;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto t0 = Clock::now();
      for (int i = 0; i < kCalls; ++i) {
        auto reply = connection->call_tool(mm::JsonRpcId::number(id++),
                                           {"echo", nlohmann::json{{"message", "hi"}}, std::nullopt},
                                           mm::McpWait::within(std::chrono::seconds(30)));
        // A reply that arrives without a result counts as a failure too, not just a missing reply.
        failed = failed || !reply || !reply->result;
      }
      // Adds the mean per call of this round, not its total: 500 calls in 200,000 us add 400. This
      // matches the unit sdk_round returns.
      ours_total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kCalls;
      const double sdk = sdk_round(url);
      failed = failed || sdk < 0;
      sdk_total += sdk;
    }
  }
  connection->shutdown();
  (void)server->terminate(std::chrono::milliseconds(500));

  // Three rounds with means of 400, 420 and 380 us sum to 1200, and dividing by 3 gives 400 us per
  // call.
  const double rounds = static_cast<double>(state.iterations()) * kRounds;
  const double ours_us = ours_total / rounds;
  const double sdk_us = sdk_total / rounds;
  const double ratio = ours_us / sdk_us;
  state.counters["velq_us"] = ours_us;
  state.counters["sdk_us"] = sdk_us;
  state.counters["ratio"] = ratio;
  std::printf("mcp http: McpHttpConnection %.1f us per call, SDK client %.1f us, ratio %.2fx (target <= %.1fx)\n",
              ours_us, sdk_us, ratio, kMaxRatio);
  if (failed) state.SkipWithError("a call failed");
  if (ratio > kMaxRatio) state.SkipWithError("the HTTP connection is more than 1.2x slower than the SDK client");
}
// One iteration already holds three rounds of 500 calls for each client, so the count is fixed at
// one. The time the library prints covers both clients together; the counters hold the separate
// figures.
BENCHMARK(BM_HttpCallVersusSdkClient)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
