// The manager and the stdio connection against the pinned npm MCP servers
// in tests/e2e/node_modules (installed by scripts/install-deps.sh).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <filesystem>
#include <set>

#include "runtime/mcp/manager.h"

namespace {

namespace fs = std::filesystem;
namespace mm = runtime::mcp_server_manager;
namespace cfg = runtime::config;

const fs::path kModules = fs::path(VELQ_SOURCE_DIR) / "tests/e2e/node_modules/@modelcontextprotocol";

std::unique_ptr<mm::McpServerManager> node_server(const std::string& name, std::vector<std::string> args) {
  cfg::McpStdioServerConfig server{"node", std::move(args), {}, std::nullopt, std::nullopt};
  return mm::McpServerManager::from_servers({{name, {cfg::ConfigSource::User, cfg::McpServerConfig{server}}}});
}

TEST(McpRealPeers, ServerEverythingOverStdio) {
  const fs::path entry = kModules / "server-everything/dist/index.js";
  if (!fs::exists(entry)) GTEST_SKIP() << "npm peers not installed: run scripts/install-deps.sh";
  auto manager = node_server("ev", {entry.string(), "stdio"});
  auto report = manager->discover_tools_best_effort();
  ASSERT_TRUE(report.failed_servers.empty()) << report.failed_servers[0].error;
  EXPECT_EQ(report.tools.size(), 13u);
  EXPECT_TRUE(manager->route("mcp__ev__echo"));
  EXPECT_TRUE(manager->route("mcp__ev__get-sum"));
  auto reply = manager->call_tool("mcp__ev__echo", nlohmann::json{{"message", "hi"}});
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(reply->result);
  ASSERT_EQ(reply->result->content.size(), 1u);
  EXPECT_EQ(reply->result->content[0].type, "text");
  EXPECT_EQ(reply->result->content[0].data.at("text"), "Echo: hi");
}

TEST(McpRealPeers, ServerFilesystemListsAnnotatedTools) {
  const fs::path entry = kModules / "server-filesystem/dist/index.js";
  if (!fs::exists(entry)) GTEST_SKIP() << "npm peers not installed: run scripts/install-deps.sh";
  std::string tmpl = (fs::temp_directory_path() / "mcp-fs-XXXXXX").string();
  const fs::path root = mkdtemp(tmpl.data());
  auto manager = node_server("files", {entry.string(), root.string()});
  auto tools = manager->discover_tools();
  ASSERT_TRUE(tools) << tools.error().message();
  std::set<std::string> names;
  for (const auto& tool : *tools) {
    names.insert(tool.raw_name);
    EXPECT_TRUE(tool.tool.annotations && tool.tool.annotations->is_object()) << tool.raw_name;
  }
  EXPECT_TRUE(names.contains("read_text_file"));
  EXPECT_TRUE(names.contains("list_allowed_directories"));
  auto reply = manager->call_tool("mcp__files__list_allowed_directories", nlohmann::json::object());
  ASSERT_TRUE(reply && reply->result);
  EXPECT_NE(reply->result->content[0].data.at("text").get<std::string>().find(fs::canonical(root).string()),
            std::string::npos);
  manager->shutdown();
  fs::remove_all(root);
}

}  // namespace
