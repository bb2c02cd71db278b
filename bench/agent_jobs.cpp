// Background sub-agents at scale: rounds of 16 Agent calls (the real tool:
// preparation, store files, the job pool, the provider chain over HTTP)
// against a loopback model server that answers each request after 50 ms,
// 10 rounds, each awaited through the completion registry.
//
// Reported and checked in the same run: the process's thread count after
// every round stays at its level after round 1 (no thread leaks), peak RSS
// after round 10 is at most 1.1x that after round 2, and a round of 16 takes
// at most 2x the wall time of one agent alone (jobs run side by side). The
// benchmark reports an error when a check fails. Then the same rounds again
// as one batch of a parent's tool calls starts them (one look at git for
// the batch), reported beside them; the workspace is a git work tree.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/conversation/tool_executor.h"
#include "runtime/prompt/shared_git_facts.h"
#include "tools/agents/agent_registries.h"
#include "tools/agents/agent_tool.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kAgents = 16;
constexpr int kRounds = 10;
constexpr auto kReplyDelay = std::chrono::milliseconds(50);

const char* kSse =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_b\",\"type\":\"message\",\"role\":\"assistant\","
    "\"model\":\"claude-opus-4-6\",\"content\":[],\"stop_reason\":null,\"usage\":{\"input_tokens\":10,"
    "\"output_tokens\":0}}}\n\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"done\"}}\n\n"
    "event: content_block_stop\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},"
    "\"usage\":{\"output_tokens\":5}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// One request per connection, answered and closed.
void serve_connection(int fd) {
  std::string data;
  char buf[8192];
  std::size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return (void)::close(fd);
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  std::string lower = data.substr(0, header_end);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (const auto at = lower.find("content-length:"); at != std::string::npos)
    length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
  while (data.size() < header_end + 4 + length) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  const bool count = lower.find("count_tokens") != std::string::npos;
  if (count) {
    const std::string body = "{\"input_tokens\":10}";
    write_all(fd, fmt::format("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: {}\r\n"
                              "connection: close\r\n\r\n{}",
                              body.size(), body));
  } else {
    std::this_thread::sleep_for(kReplyDelay);
    const std::string body = kSse;
    write_all(fd, fmt::format("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: {}\r\n"
                              "connection: close\r\n\r\n{}",
                              body.size(), body));
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

struct LoopbackModel {
  int listener = -1;
  int port = 0;
  std::atomic<int> open_connections{0};

  LoopbackModel() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 128);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    std::thread([this] {
      while (true) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++open_connections;
        std::thread([this, fd] {
          serve_connection(fd);
          --open_connections;
        }).detach();
      }
    }).detach();
  }
};

std::size_t thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::strtoul(line.c_str() + 8, nullptr, 10);
  return 0;
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double g_spawn_secs = 0;

// Starts `n` background agents and waits for all of them; the wall time.
// `batch`: the agents come from one batch of a parent's tool calls and share
// its one look at git; otherwise each job loads the workspace's prompt
// itself, agents started together sharing a load in flight.
double run_round(const fs::path& workspace, int n, LoopbackModel& model, bool batch = false) {
  const auto start = Clock::now();
  std::vector<std::string> ids;
  runtime::conversation::ToolDispatchContext context{.workspace = support::Workspace(workspace)};
  if (batch) context.git_facts = std::make_shared<runtime::prompt::SharedGitFacts>();
  for (int i = 0; i < n; ++i) {
    tools::AgentInput input;
    input.description = fmt::format("bench {}", i);
    input.prompt = "say done";
    auto shown = tools::run_agent_tool(std::move(input), &context);
    if (!shown) throw std::runtime_error(shown.error());
    auto manifest = tools::parse_manifest(*shown);
    if (!manifest) throw std::runtime_error(manifest.error());
    ids.push_back(manifest->agent_id);
  }
  g_spawn_secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& id : ids) {
    auto done = tools::AgentCompletionRegistry::global().await_agent(workspace, id, std::chrono::seconds(60));
    if (!done || done->status != "completed")
      throw std::runtime_error("agent did not complete: " + (done ? done->status + " " + done->error.value_or("") : done.error()));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // The server's connection threads end with their replies.
  while (model.open_connections.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return secs;
}

void BM_BackgroundAgents(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / fmt::format("velq-bench-agents-{}", ::getpid());
  fs::create_directories(root / "config");
  // A work tree with one commit, as a session's usually is, so the git
  // probes of the workspace prompt do their whole work.
  const std::string init = "cd '" + root.string() +
                           "' && git init -q . && git -c user.name=bench -c user.email=bench@localhost "
                           "commit -q --allow-empty -m init";
  if (std::system(init.c_str()) != 0)
    state.SkipWithError("git init failed");
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("VELLOQ_CONFIG_HOME", (root / "config").c_str(), 1);
  ::unsetenv("VELLOQ_AGENT_STORE");
  LoopbackModel model;
  std::ofstream(root / "config" / "velloq.json")
      << fmt::format(R"({{"auth_modes": {{"api-key": {{"anthropic": {{"baseUrl": "http://127.0.0.1:{}", )"
                     R"("apiKey": "bench-key"}}}}}}, "models": {{"claude-opus-4-6": {{"name": "claude-opus-4-6", )"
                     R"("input": ["text"], "providers": {{"api-key": {{"provider": "anthropic", )"
                     R"("model": "claude-opus-4-6", "api": "anthropic-messages"}}}}}}}}}})",
                     model.port);

  for (auto _ : state) {
    std::vector<double> singles;
    for (int i = 0; i < 3; ++i) singles.push_back(run_round(root, 1, model));
    std::sort(singles.begin(), singles.end());
    const double one = singles[1];

    std::vector<std::size_t> threads;
    std::vector<double> rounds;
    long rss_after_2 = 0;
    for (int r = 1; r <= kRounds; ++r) {
      rounds.push_back(run_round(root, kAgents, model));
      state.counters["spawn_16_ms"] = g_spawn_secs * 1000;
      threads.push_back(thread_count());
      if (r == 2) rss_after_2 = peak_rss_kib();
    }
    const long rss_after_10 = peak_rss_kib();
    const double worst_round = *std::max_element(rounds.begin(), rounds.end());
    std::sort(rounds.begin(), rounds.end());
    const double median_round = rounds[rounds.size() / 2];

    state.counters["one_agent_ms"] = one * 1000;
    state.counters["round_of_16_median_ms"] = median_round * 1000;
    state.counters["round_ratio"] = median_round / one;
    state.counters["threads_round_1"] = static_cast<double>(threads.front());
    state.counters["threads_max_after"] = static_cast<double>(*std::max_element(threads.begin(), threads.end()));
    state.counters["rss_ratio_10_to_2"] = static_cast<double>(rss_after_10) / static_cast<double>(rss_after_2);

    // The same rounds as one parent reply's batch would start them.
    std::vector<double> batch_singles, batch_rounds;
    for (int i = 0; i < 3; ++i) batch_singles.push_back(run_round(root, 1, model, true));
    for (int r = 1; r <= kRounds; ++r) batch_rounds.push_back(run_round(root, kAgents, model, true));
    std::sort(batch_singles.begin(), batch_singles.end());
    std::sort(batch_rounds.begin(), batch_rounds.end());
    state.counters["batch_one_agent_ms"] = batch_singles[1] * 1000;
    state.counters["batch_round_of_16_median_ms"] = batch_rounds[batch_rounds.size() / 2] * 1000;

    std::string failures;
    for (std::size_t r = 1; r < threads.size(); ++r) {
      if (threads[r] > threads[0])
        failures += fmt::format("threads after round {}: {} (round 1: {}); ", r + 1, threads[r], threads[0]);
    }
    if (static_cast<double>(rss_after_10) > 1.1 * static_cast<double>(rss_after_2))
      failures += fmt::format("peak RSS {} KiB after round 10 against {} KiB after round 2; ", rss_after_10,
                              rss_after_2);
    if (median_round > 2 * one)
      failures += fmt::format("a round of 16 took {:.3f}s, one agent {:.3f}s; ", median_round, one);
    (void)worst_round;
    if (!failures.empty()) state.SkipWithError(failures.c_str());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

BENCHMARK(BM_BackgroundAgents)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
