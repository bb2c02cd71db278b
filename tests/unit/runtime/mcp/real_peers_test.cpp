// The manager and the stdio connection against the pinned npm MCP servers
// in tests/e2e/node_modules (installed by scripts/install-deps.sh).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "../../test_support/temp_dir.h"
#include "runtime/mcp/manager.h"
#include "support/process.h"
#include "velq_source_dir.h"

namespace {

namespace fs = std::filesystem;
namespace mm = runtime::mcp_server_manager;
namespace cfg = runtime::config;

const fs::path kModules = fs::path(VELQ_SOURCE_DIR) / "tests/e2e/node_modules/@modelcontextprotocol";

// Builds a manager with a single stdio server that runs node with the given arguments. The name
// becomes part of each qualified tool name, so "ev" leads to mcp__ev__echo. No environment,
// directory or timeout is set.
std::unique_ptr<mm::McpServerManager> node_server(const std::string& name, std::vector<std::string> args) {
  cfg::McpStdioServerConfig server{"node", std::move(args), {}, std::nullopt, std::nullopt};
  return mm::McpServerManager::from_servers({{name, {cfg::ConfigSource::User, cfg::McpServerConfig{server}}}});
}

// Goes through discovery, routing and one call over the child's stdin and stdout. Without the npm
// packages the test is skipped, not failed.
TEST(McpRealPeers, ServerEverythingOverStdio) {
  const fs::path entry = kModules / "server-everything/dist/index.js";
  if (!fs::exists(entry)) GTEST_SKIP() << "npm peers not installed: run scripts/install-deps.sh";
  auto manager = node_server("ev", {entry.string(), "stdio"});
  auto report = manager->discover_tools_best_effort();
  // The message indexes failed_servers only when the assertion fails, and then the list has at
  // least one entry.
  ASSERT_TRUE(report.failed_servers.empty()) << report.failed_servers[0].error;
  // An exact count tied to the pinned package; moving to another release may require a new number.
  EXPECT_EQ(report.tools.size(), 13u);
  EXPECT_TRUE(manager->route("mcp__ev__echo"));
  // The hyphen survives normalization, so the tool is routed as get-sum and not get_sum.
  EXPECT_TRUE(manager->route("mcp__ev__get-sum"));
  auto reply = manager->call_tool("mcp__ev__echo", nlohmann::json{{"message", "hi"}});
  ASSERT_TRUE(reply) << reply.error().message();
  // A reply can arrive without a result, so the result is checked separately before its content is
  // read.
  ASSERT_TRUE(reply->result);
  ASSERT_EQ(reply->result->content.size(), 1u);
  EXPECT_EQ(reply->result->content[0].type, "text");
  EXPECT_EQ(reply->result->content[0].data.at("text"), "Echo: hi");
}

TEST(McpRealPeers, ServerFilesystemListsAnnotatedTools) {
  const fs::path entry = kModules / "server-filesystem/dist/index.js";
  if (!fs::exists(entry)) GTEST_SKIP() << "npm peers not installed: run scripts/install-deps.sh";
  // Declared before the manager and therefore destroyed after it, so the directory outlives the
  // manager that uses it.
  velq_test::TempDir dir;
  const fs::path& root = dir.path();
  auto manager = node_server("files", {entry.string(), root.string()});
  // Returns either the tools or an error, in contrast to the best-effort report used above.
  auto tools = manager->discover_tools();
  ASSERT_TRUE(tools) << tools.error().message();
  std::set<std::string> names;
  for (const auto& tool : *tools) {
    // The raw name is the peer's own, without the mcp__files__ prefix that calls need.
    names.insert(tool.raw_name);
    EXPECT_TRUE(tool.tool.annotations && tool.tool.annotations->is_object()) << tool.raw_name;
  }
  EXPECT_TRUE(names.contains("read_text_file"));
  EXPECT_TRUE(names.contains("list_allowed_directories"));
  auto reply = manager->call_tool("mcp__files__list_allowed_directories", nlohmann::json::object());
  ASSERT_TRUE(reply && reply->result);
  // The comparison uses the canonical path because the temporary directory may be reached through
  // a symbolic link and the peer reports the resolved path.
  EXPECT_NE(reply->result->content[0].data.at("text").get<std::string>().find(fs::canonical(root).string()),
            std::string::npos);
  manager->shutdown();
}

// ---- remote transports -----------------------------------------------------------

namespace proc = support::process;

// Asks the kernel for an unused loopback port. The zeroed address leaves the port at 0, which
// makes bind choose one, and getsockname then writes the choice back into addr.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Goes in as the size of the buffer and comes back as the size of the address.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel stores the port in network byte order, so it is converted before being put into a
  // URL or an argument.
  return ntohs(addr.sin_port);
}

// Probes whether something is listening on the loopback port by connecting once and closing again;
// no data is sent.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A node peer listening on a port of its own, its output kept.
class NodePeer {
 public:
  // Starts the peer and returns once its port accepts a connection, or after 30 seconds, trying
  // every 50 ms. Node needs time to load before it listens, and a request sent earlier would be
  // refused. The port is handed over in PORT; a peer that ignores this must also get it in its
  // arguments.
  NodePeer(std::vector<std::string> argv, int port) : port_(port) {
    auto command = proc::Command::argv(std::move(argv));
    command.set_env("PORT", std::to_string(port));
    command.current_dir(fs::path(VELQ_SOURCE_DIR) / "tests/e2e");
    // Piped so that output() can collect the error stream too.
    command.stderr_mode = proc::Stdio::pipe;
    auto child = proc::Child::spawn(command);
    if (!child) {
      // A constructor cannot use ASSERT, which returns a value-less failure from a function, so
      // the failure is recorded and child_ stays empty.
      ADD_FAILURE() << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    const auto until = proc::Clock::now() + std::chrono::seconds(30);
    while (!accepts(port) && proc::Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~NodePeer() {
    if (child_) (void)child_->terminate(std::chrono::milliseconds(500));
  }
  // What the peer printed so far on both streams.
  std::string output() {
    // Drains stdout first and then stderr, so the text is not in order of time across the two.
    // Each read gets a fresh 100 ms limit, and a stream is left when a read brings nothing back.
    for (auto stream : {proc::Stream::out, proc::Stream::err}) {
      for (;;) {
        auto got = child_->read_some(stream, proc::Clock::now() + std::chrono::milliseconds(100));
        if (!got) break;
        output_ += *got;
      }
    }
    return output_;
  }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int port_;
  std::optional<proc::Child> child_;
  // Grows over repeated calls: reading takes the data out of the pipe, so earlier text would
  // otherwise be lost to later searches.
  std::string output_;
};

std::unique_ptr<mm::McpServerManager> remote_server(const std::string& name, cfg::McpServerConfig config) {
  return mm::McpServerManager::from_servers({{name, {cfg::ConfigSource::User, std::move(config)}}});
}

std::string first_text(mm::McpServerManager& manager, const std::string& tool, nlohmann::json args) {
  auto reply = manager.call_tool(tool, std::move(args));
  if (!reply) return "error: " + reply.error().message();
  if (!reply->result || reply->result->content.empty()) return "<none>";
  return reply->result->content[0].data.at("text").get<std::string>();
}

// Each transport has its own scope, so the first peer is gone before the second starts. Within a
// scope the manager is declared after the peer and is destroyed first, while its server still
// runs.
TEST(McpRealPeers, ServerEverythingOverStreamableHttpAndSse) {
  const fs::path entry = kModules / "server-everything/dist/index.js";
  if (!fs::exists(entry)) GTEST_SKIP() << "npm peers not installed: run scripts/install-deps.sh";
  {
    NodePeer peer({"node", entry.string(), "streamableHttp"}, free_port());
    auto manager = remote_server("ev", cfg::McpServerConfig{cfg::McpHttpServerConfig{{peer.url("/mcp"), {}, {}, {}}}});
    auto tools = manager->discover_tools();
    ASSERT_TRUE(tools) << tools.error().message();
    EXPECT_EQ(first_text(*manager, "mcp__ev__echo", {{"message", "hi"}}), "Echo: hi");
    manager->shutdown();
    // The stateful server was told the session ended.
    const auto until = proc::Clock::now() + std::chrono::seconds(5);
    // The body can stay empty because output() waits for data itself. A line read in an earlier
    // round is still found, as the text accumulates.
    while (peer.output().find("Received session termination request") == std::string::npos &&
           proc::Clock::now() < until) {
    }
    EXPECT_NE(peer.output().find("Received session termination request"), std::string::npos) << peer.output();
  }
  {
    NodePeer peer({"node", entry.string(), "sse"}, free_port());
    auto manager = remote_server("ev", cfg::McpServerConfig{cfg::McpSseServerConfig{{peer.url("/sse"), {}, {}, {}}}});
    auto tools = manager->discover_tools();
    ASSERT_TRUE(tools) << tools.error().message();
    EXPECT_EQ(first_text(*manager, "mcp__ev__echo", {{"message", "hi"}}), "Echo: hi");
  }
}

TEST(McpRealPeers, SupergatewayOverWebSocket) {
  const fs::path entry = kModules / "server-everything/dist/index.js";
  const fs::path gateway = fs::path(VELQ_SOURCE_DIR) / "tests/e2e/node_modules/supergateway/dist/index.js";
  if (!fs::exists(entry) || !fs::exists(gateway))
    GTEST_SKIP() << "npm peers not installed: run scripts/install-deps.sh";
  // Kept in a variable because the gateway's arguments and the NodePeer must agree on the same
  // port.
  const int port = free_port();
  // The gateway takes the stdio server's whole command line as one argument, hence the joined
  // string.
  NodePeer peer({"node", gateway.string(), "--stdio", "node " + entry.string() + " stdio", "--outputTransport", "ws",
                 "--port", std::to_string(port)},
                port);
  auto manager =
      remote_server("ev", cfg::McpServerConfig{cfg::McpWebSocketServerConfig{peer.url("/message", "ws"), {}, {}}});
  auto tools = manager->discover_tools();
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(first_text(*manager, "mcp__ev__get-sum", {{"a", 2}, {"b", 3}}), "The sum of 2 and 3 is 5.");
}

// NodePeer is not used here because this server reports its port as the first line on stdout
// instead of being told one.
TEST(McpRealPeers, StatelessSdkServerWithJsonBodies) {
  if (!fs::exists(kModules / "sdk/package.json"))
    GTEST_SKIP() << "npm peers not installed: run scripts/install-deps.sh";
  auto command =
      proc::Command::argv({"node", std::string(VELQ_SOURCE_DIR) + "/tests/fixtures/mcp/sdk_json_server.mjs"});
  command.stdin_mode = proc::Stdio::pipe;
  command.stderr_mode = proc::Stdio::inherit;
  auto child = proc::Child::spawn(command);
  ASSERT_TRUE(child);
  auto line = child->read_line(proc::Stream::out, proc::Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(line);
  // Converting to a number and back drops anything after the digits, such as a line ending, and
  // throws if the line does not start with a number.
  const std::string url = "http://127.0.0.1:" + std::to_string(std::stoi(*line)) + "/mcp";
  auto manager = remote_server("sdk", cfg::McpServerConfig{cfg::McpHttpServerConfig{{url, {}, {}, {}}}});
  auto tools = manager->discover_tools();
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(first_text(*manager, "mcp__sdk__add_numbers", {{"a", 2}, {"b", 3}}), "The sum of 2 and 3 is 5.");
  child->close_stdin();
  (void)child->terminate(std::chrono::milliseconds(1000));
}

}  // namespace
