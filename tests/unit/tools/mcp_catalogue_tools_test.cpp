// The catalogue's MCP tools over the empty process-wide registry (what velq
// answers) and over a filled one with a scripted manager behind it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../runtime/mcp/fake_connection.h"
#include "../test_support/dispatch_context.h"
#include "../test_support/handler_table.h"
#include "runtime/mcp/manager.h"
#include "tools/dispatch.h"
#include "tools/mcp_catalogue_tools.h"

namespace tools {
namespace {

namespace bridge = runtime::mcp_tool_bridge;
namespace cfg = runtime::config;
using mcp_test::Script;
using mcp_test::Step;

// Folds both outcomes into one string. The `ERROR ` prefix marks the error side, so a single
// EXPECT_EQ checks which side holds the text as well as the text itself.
std::string text(const ToolResult& r) { return r ? *r : "ERROR " + r.error(); }

// What finds no server is the call's error, so the model cannot take it
// for an answer; the text is the same object.
TEST(McpCatalogueTools, EmptyRegistryAnswersExactlyAsErrors) {
  // These are byte-for-byte comparisons. They can hold because nlohmann::json keeps object keys
  // sorted by default, so `message`, `server`, `status` come out in that order whatever order they
  // were set in.
  EXPECT_EQ(
      text(run_mcp_auth({"docs"})),
      "ERROR {\n  \"message\": \"Server not registered. Use MCP tool to connect first.\",\n  \"server\": \"docs\",\n"
      "  \"status\": \"disconnected\"\n}");
  EXPECT_EQ(text(run_mcp_tool({"docs", "search", std::nullopt})),
            "ERROR {\n  \"error\": \"server 'docs' not found\",\n  \"server\": \"docs\",\n  \"status\": \"error\",\n"
            "  \"tool\": \"search\"\n}");
  // With no server given the lookup falls back to the name `default`. The error still carries an
  // empty `resources` array.
  EXPECT_EQ(
      text(run_list_mcp_resources({})),
      "ERROR {\n  \"error\": \"server 'default' not found\",\n  \"resources\": [],\n  \"server\": \"default\"\n}");
  // A missing uri is reported as an empty string, not as null or a left-out key.
  EXPECT_EQ(text(run_read_mcp_resource({})),
            "ERROR {\n  \"error\": \"server 'default' not found\",\n  \"server\": \"default\",\n  \"uri\": \"\"\n}");
}

TEST(McpCatalogueTools, DispatchReachesTheHandlers) {
  velq_test::HandlerTable handlers;
  install_mcp_catalogue_handlers(*handlers);
  // The unknown key `extra` must not stop the call. Getting `disconnected` back shows the input
  // was accepted and the handler went on to look up `docs`.
  auto r = handlers.run("McpAuth", nlohmann::json{{"server", "docs"}, {"extra", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(nlohmann::json::parse(r.error()).at("status"), "disconnected");
}

// Server state shared by the tests below. Two resources have the same URI and a third ends in a
// slash, which the lookup checks depend on; the one tool and three resources are also the counts
// the auth answer reports, so adding an entry here changes those numbers.
bridge::McpServerState server(std::string name, bridge::McpConnectionStatus status) {
  bridge::McpServerState s;
  s.name = std::move(name);
  s.status = status;
  s.tools = {{"read", std::nullopt, std::nullopt}};
  s.resources = {{"file:///a", "a", std::nullopt, std::nullopt},
                 {"file:///a", "second", std::string("d"), std::string("text/plain")},
                 {"file:///b/", "b", std::nullopt, std::nullopt}};
  return s;
}

TEST(McpToolBridge, FilledRegistryLookups) {
  bridge::McpToolRegistry registry;
  registry.upsert_server(server("files", bridge::McpConnectionStatus::Connected));
  registry.upsert_server(server("slow", bridge::McpConnectionStatus::Connecting));

  // A server that is still connecting gets a normal answer here, not an error: auth reports the
  // state, while call_tool below refuses the same server.
  auto auth = nlohmann::json::parse(*run_mcp_auth_with(registry, {"slow"}));
  EXPECT_EQ(auth, nlohmann::json({{"resource_count", 3},
                                  {"server", "slow"},
                                  {"server_info", nullptr},
                                  {"status", "connecting"},
                                  {"tool_count", 1}}));
  // Not connected: refused before the tool is looked up.
  EXPECT_EQ(registry.call_tool("slow", "nope", nullptr).error(), "server 'slow' is not connected (status: connecting)");
  // Tool names are matched with their case, so `Read` does not find `read`.
  EXPECT_EQ(registry.call_tool("files", "Read", nullptr).error(), "tool 'Read' not found on server 'files'");
  // Status and tool both pass here, so the call gets as far as the manager, and this registry has
  // none attached.
  EXPECT_EQ(registry.call_tool("files", "read", nullptr).error(), "MCP server manager is not configured");

  // The first of two same URIs; a trailing slash is another URI.
  auto read = nlohmann::json::parse(*run_read_mcp_resource_with(registry, {"files", "file:///a"}));
  EXPECT_EQ(read, nlohmann::json({{"description", nullptr},
                                  {"mime_type", nullptr},
                                  {"name", "a"},
                                  {"server", "files"},
                                  {"uri", "file:///a"}}));
  EXPECT_EQ(registry.read_resource("files", "file:///b").error(), "resource 'file:///b' not found on server 'files'");
  auto listed = nlohmann::json::parse(*run_list_mcp_resources_with(registry, {"files", std::nullopt}));
  EXPECT_EQ(listed.at("count"), 3);
  EXPECT_EQ(listed.at("resources")[1].at("mime_type"), "text/plain");
}

TEST(McpToolBridge, CallsRunThroughTheAttachedManagerAndShutItDown) {
  // The connector works on this very object: replies pushed after it is made are still served, and
  // `sent` and `shutdowns` are read back from it. Declared first, it is destroyed last, after the
  // manager and registry that use it.
  Script script;
  mcp_test::mm::McpManagerOptions options;
  options.connector = mcp_test::fake_connector(script);
  options.parallel_handshakes = false;  // one scripted connection for all servers
  cfg::McpServerMap servers{
      {"files", {cfg::ConfigSource::User, cfg::McpServerConfig{cfg::McpStdioServerConfig{"srv", {}, {}, {}, {}}}}}};
  auto shared = std::make_shared<bridge::SharedManager>();
  // The connector has to be in the options before this line, which moves them into the manager.
  shared->manager = mcp_test::mm::McpServerManager::from_servers(servers, std::move(options));
  bridge::McpToolRegistry registry;
  // The server name has to be `files` in the registry state as well as in the manager's config:
  // the state is checked for status and tool, then the manager makes the call under that name.
  registry.upsert_server(server("files", bridge::McpConnectionStatus::Connected));
  registry.attach_manager(shared);

  const std::string tools_list = R"("result":{"tools":[{"name":"read"}]})";
  // A call first lists the server's tools and then calls one, so each case that gets that far
  // queues one reply for either method.
  script.push("tools/list", Step::reply(tools_list));
  script.push("tools/call", Step::reply(R"("result":{"content":[{"type":"text","text":"ok"}]})"));
  // This is an optional that holds a JSON null, not an empty optional.
  auto ok = nlohmann::json::parse(*run_mcp_tool_with(registry, {"files", "read", nlohmann::json(nullptr)}));
  EXPECT_EQ(ok.at("status"), "success");
  // The server sent `content` alone; the two other fields are filled in as null, so the model sees
  // the same shape whatever the server leaves out.
  EXPECT_EQ(ok.at("result"), nlohmann::json::parse(
                                 R"({"content":[{"type":"text","text":"ok"}],"structuredContent":null,"isError":null})"));
  // Null arguments become an empty object; the connection is closed after.
  EXPECT_EQ(script.sent.back().params, R"({"name":"read","arguments":{}})");
  EXPECT_EQ(script.shutdowns, 1);

  script.push("tools/list", Step::reply(tools_list));
  script.push("tools/call", Step::reply(R"("error":{"code":-32602,"message":"bad"})"));
  // The server's own message and code are kept in the error text, as `bad (-32602)`.
  EXPECT_EQ(registry.call_tool("files", "read", nlohmann::json::object()).error(),
            "MCP server returned JSON-RPC error for tools/call: bad (-32602)");
  script.push("tools/list", Step::reply(tools_list));
  // An empty body stands for a reply with neither `result` nor `error`. It has to end as an error,
  // not as an empty success.
  script.push("tools/call", Step::reply(""));
  EXPECT_EQ(registry.call_tool("files", "read", nlohmann::json::object()).error(),
            "MCP server returned no result for tools/call");

  // A discovery failure ends the call at once.
  script.push("tools/list", Step::reply(R"("error":{"code":1,"message":"no list"})"));
  // No tools/call reply is queued for this case, as the call must not get that far.
  EXPECT_EQ(registry.call_tool("files", "read", nlohmann::json::object()).error(),
            "MCP server `files` returned JSON-RPC error for tools/list: no list (1)");
}

}  // namespace
}  // namespace tools
