// The stdio MCP connection against a small python3 server
// (tests/fixtures/mcp/stdio_server.py): framing, the exchange, the lines the
// server receives, the environment and the end of the process group.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../test_support/temp_dir.h"
#include "runtime/config/velloq_config.h"
#include "runtime/mcp/manager.h"
#include "runtime/mcp/stdio_transport.h"
#include "support/build_info.h"
#include "velq_source_dir.h"

namespace {

namespace fs = std::filesystem;
namespace mm = runtime::mcp_server_manager;
namespace sio = runtime::mcp_stdio;
namespace mc = runtime::mcp_client;
namespace cfg = runtime::config;
using K = mm::IoErrorKind;
using namespace std::chrono_literals;

const std::string kFixture = std::string(VELQ_SOURCE_DIR) + "/tests/fixtures/mcp/stdio_server.py";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mc::McpStdioTransport fixture_transport(const fs::path& log = {}) {
  mc::McpStdioTransport t{"python3", {kFixture}, {}, std::nullopt, std::nullopt};
  if (!log.empty()) t.env["MCP_FIXTURE_LOG"] = log.string();
  return t;
}

std::unique_ptr<sio::McpStdioProcess> spawn(const mc::McpStdioTransport& t = fixture_transport(),
                                            const mm::McpConnectOptions& options = {}) {
  auto process = sio::McpStdioProcess::spawn(t, options);
  EXPECT_TRUE(process) << process.error().message;
  return std::move(*process);
}

mm::McpReply<mm::McpToolCallResult> call_echo(sio::McpStdioProcess& p, std::uint64_t id, nlohmann::json args,
                                              std::chrono::milliseconds timeout = 5000ms,
                                              const mm::McpProgressSink* progress = nullptr) {
  mm::McpWait wait = mm::McpWait::within(timeout);
  wait.progress = progress;
  return p.call_tool(mm::JsonRpcId::number(id), mm::McpToolCallParams{"echo", std::move(args), std::nullopt}, wait);
}

std::string reply_text(const mm::JsonRpcResponse<mm::McpToolCallResult>& reply) {
  if (!reply.result || reply.result->content.empty()) return "<none>";
  return reply.result->content[0].data.at("text").get<std::string>();
}

bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie nobody reaps (no init in a container) is gone as well.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  return close == std::string::npos || s.substr(close + 2, 1) == "Z";
}

TEST(McpStdioTransport, ExchangeCases) {
  struct Case {
    std::string mode;
    std::string text;   // of the reply, when it succeeds
    K kind = K::Other;  // of the failure otherwise
    std::string message;
  };
  const std::vector<Case> cases = {
      {"blank", "blank", K::Other, ""},
      {"notify", "notified", K::Other, ""},
      {"ping", R"({"id": "s1", "jsonrpc": "2.0", "result": {}})", K::Other, ""},
      {"unknown",
       R"({"error": {"code": -32601, "message": "method not found: sampling/createMessage"}, "id": "s1", "jsonrpc": "2.0"})",
       K::Other, ""},
      {"log", "", K::InvalidData, "expected value at line 1 column 1"},
      {"version", "", K::InvalidData, "MCP response for tools/call used unsupported jsonrpc version `1.0`"},
      {"wrong_id", "", K::InvalidData,
       "MCP response for tools/call used mismatched id: expected Number(7), got String(\"7\")"},
      {"midline", "", K::UnexpectedEof, "MCP stdio stream closed mid-line while reading message"},
      {"exit", "", K::UnexpectedEof, "MCP stdio stream closed while reading message"},
      {"long", "", K::InvalidData, "MCP stdio message exceeded 10485760 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto p = spawn();
    auto reply = call_echo(*p, 7, {{"mode", c.mode}});
    if (c.text.empty()) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind, c.kind);
      EXPECT_EQ(reply.error().message, c.message);
    } else {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply_text(*reply), c.text);
    }
  }
}

TEST(McpStdioTransport, ProgressReachesTheSinkOfItsRequest) {
  auto p = spawn();
  std::vector<mm::McpProgressNotification> seen;
  const mm::McpProgressSink sink = [&](mm::McpProgressNotification n) { seen.push_back(std::move(n)); };
  auto reply = call_echo(*p, 1, {{"mode", "notify"}}, 5000ms, &sink);
  ASSERT_TRUE(reply);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].progress, 1);
  EXPECT_EQ(seen[1].message, "done");

  // A request without a sink drops its progress.
  seen.clear();
  EXPECT_TRUE(call_echo(*p, 2, {{"mode", "notify"}}));
  EXPECT_TRUE(seen.empty());
}

TEST(McpStdioTransport, ConcurrentCallsEachHearTheirOwnProgress) {
  // Two servers, one call each from its own thread, overlapping in time:
  // every notification reaches the sink of the call it belongs to.
  struct Call {
    explicit Call(std::string t) : tag(std::move(t)) {}
    std::string tag;
    std::unique_ptr<sio::McpStdioProcess> process = spawn();
    std::vector<std::string> messages;
    mm::McpProgressSink sink = [this](mm::McpProgressNotification n) { messages.push_back(n.message.value_or("")); };
  };
  Call first("first");
  Call second("second");
  auto run = [](Call& c) {
    auto reply = call_echo(*c.process, 1, {{"mode", "progress"}, {"tag", c.tag}, {"count", 5}, {"delay", 0.02}}, 5000ms,
                           &c.sink);
    EXPECT_TRUE(reply && reply_text(*reply) == "progressed");
  };
  std::thread a([&] { run(first); });
  std::thread b([&] { run(second); });
  a.join();
  b.join();
  EXPECT_EQ(first.messages, std::vector<std::string>(5, "first"));
  EXPECT_EQ(second.messages, std::vector<std::string>(5, "second"));
}

TEST(McpStdioTransport, AStaleReplyIsSkippedAndAbortsArePrompt) {
  auto p = spawn();
  auto late = call_echo(*p, 1, {{"mode", "slow"}, {"delay", 0.3}}, 50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, K::TimedOut);
  auto next = call_echo(*p, 2, {{"k", 1}});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(reply_text(*next), R"({"k": 1})");

  support::AbortSignal abort;
  std::thread esc([&] {
    std::this_thread::sleep_for(20ms);
    abort.abort();
  });
  const auto start = std::chrono::steady_clock::now();
  auto aborted = p->call_tool(mm::JsonRpcId::number(3), {"echo", nlohmann::json{{"mode", "slow"}, {"delay", 5}}, {}},
                              mm::McpWait::within(60000ms, &abort));
  esc.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120ms);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), mm::aborted_error());
}

TEST(McpStdioTransport, TheServerReceivesTheseLines) {
  velq_test::TempDir dir;
  const fs::path log = dir.path() / "lines.jsonl";
  cfg::McpStdioServerConfig server{"python3", {kFixture}, {{"MCP_FIXTURE_LOG", log.string()}}, std::nullopt, 5000};
  auto manager = mm::McpServerManager::from_servers({{"fx", {cfg::ConfigSource::User, cfg::McpServerConfig{server}}}});
  auto tools = manager->discover_tools();
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  auto reply = manager->call_tool("mcp__fx__echo", nlohmann::json{{"a", 1}});
  ASSERT_TRUE(reply) << reply.error().message();
  manager->shutdown();
  EXPECT_EQ(
      read_file(log),
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"runtime","version":")") + support::build_info::kVersion + R"("}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"p2"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})"
      "\n");
}

TEST(McpStdioTransport, TheChildGetsTheEnvironmentWithoutCredentials) {
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-test", 1);
  ::setenv("OPENAI_API_KEY", "sk-openai-test", 1);
  ::setenv("VELQ_TEST_PROVIDER_KEY", "from-velloq-json", 1);
  ::setenv("VELQ_TEST_PLAIN", "kept", 1);
  mc::McpStdioTransport t = fixture_transport();
  t.env["OPENAI_API_KEY"] = "own";
  auto velloq = cfg::parse_velloq_json_str_with_label(
      R"({"auth_modes":{"api-key":{"a":{"baseUrl":"http://127.0.0.1:1","apiKeyEnv":"VELQ_TEST_PROVIDER_KEY"},)"
      R"("b":{"baseUrl":"http://127.0.0.1:2","tokenEnv":"VELQ_TEST_TOKEN"}}}})",
      "velloq.json");
  ASSERT_TRUE(velloq) << velloq.error().message;
  mm::McpConnectOptions options;
  options.scrubbed_env = sio::credential_env_names(*velloq);
  EXPECT_EQ(options.scrubbed_env, (std::vector<std::string>{"VELQ_TEST_PROVIDER_KEY", "VELQ_TEST_TOKEN"}));
  auto p = spawn(t, options);
  auto reply = call_echo(*p, 1, {{"mode", "env"}});
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("VELQ_TEST_PROVIDER_KEY");
  ::unsetenv("VELQ_TEST_PLAIN");
  ASSERT_TRUE(reply);
  const auto env = nlohmann::json::parse(reply_text(*reply));
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(env.contains("VELQ_TEST_PROVIDER_KEY"));
  EXPECT_EQ(env.value("OPENAI_API_KEY", ""), "own");
  EXPECT_EQ(env.value("VELQ_TEST_PLAIN", ""), "kept");
  EXPECT_TRUE(env.contains("PATH"));
}

TEST(McpStdioTransport, ShutdownEndsTheChildAndItsGrandchildren) {
  auto p = spawn();
  const pid_t child = p->pid();
  EXPECT_EQ(p->has_exited(), false);
  auto reply = call_echo(*p, 1, {{"mode", "fork"}});
  ASSERT_TRUE(reply);
  const pid_t grandchild = std::stoi(reply_text(*reply));
  ASSERT_FALSE(gone(grandchild));
  const auto start = std::chrono::steady_clock::now();
  p->shutdown();
  while (!(gone(child) && gone(grandchild)) && std::chrono::steady_clock::now() - start < 3s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone(child));
  EXPECT_TRUE(gone(grandchild));
}

TEST(McpStdioTransport, ExitAndSpawnFailures) {
  auto p = spawn();
  EXPECT_FALSE(call_echo(*p, 1, {{"mode", "exit"}}));
  const auto start = std::chrono::steady_clock::now();
  while (!*p->has_exited() && std::chrono::steady_clock::now() - start < 3s) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(p->has_exited(), true);
  p->shutdown();
  p->shutdown();

  auto missing = sio::McpStdioProcess::spawn({"/nonexistent/mcp-server", {}, {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, K::NotFound);

  auto ws = mc::McpClientBootstrap::from_scoped_config(
      "w", {cfg::ConfigSource::User, cfg::McpServerConfig{cfg::McpWebSocketServerConfig{"ws://127.0.0.1:1", {}, {}}}});
  auto not_stdio = sio::spawn_mcp_stdio_process(ws);
  ASSERT_FALSE(not_stdio);
  EXPECT_EQ(not_stdio.error().kind, K::InvalidInput);
  EXPECT_EQ(not_stdio.error().message, "MCP bootstrap transport for w is not stdio: " + ws.transport.debug_text());
  auto sdk = mc::McpClientBootstrap::from_scoped_config(
      "s", {cfg::ConfigSource::User, cfg::McpServerConfig{cfg::McpSdkServerConfig{"n"}}});
  auto refused = mm::spawn_mcp_connection(sdk, {}, mm::McpWait{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "MCP bootstrap transport for s is not supported: Sdk(McpSdkTransport { name: \"n\" })");
}

}  // namespace
