// The MCP tool definitions and the command line's MCP state over scripted
// connections: what the model is offered, every answer text, and the
// degraded report of servers that failed, are unsupported or were withheld.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../../runtime/mcp/fake_connection.h"
#include "cli/client/mcp_state.h"
#include "cli/client/mcp_tool_definitions.h"

namespace velq::cli::mcp {
namespace {

namespace cfg = runtime::config;
using mcp_test::Script;
using mcp_test::Step;
using runtime::permissions::PermissionMode;
using K = mcp_test::mm::IoErrorKind;

// Builds tool `t` of server `s` from JSON texts, parsed here so that a case can be written as a
// literal. Malformed text makes `parse` throw, which fails the test that passed it.
mcp_test::mm::ManagedMcpTool tool_with(std::optional<std::string> annotations, std::optional<std::string> schema = {},
                                       std::optional<std::string> description = {}) {
  mcp_test::mm::ManagedMcpTool t;
  t.server_name = "s";
  t.qualified_name = "mcp__s__t";
  t.raw_name = "t";
  t.tool.name = "t";
  // An absent argument leaves the field at its default, while the text "null" stores a parsed JSON
  // null, so the two are separate inputs for the permission cases.
  if (annotations) t.tool.annotations = nlohmann::json::parse(*annotations);
  if (schema) t.tool.input_schema = nlohmann::json::parse(*schema);
  t.tool.description = std::move(description);
  return t;
}

// A destructive or open-world hint asks for full access and outranks `readOnlyHint`; a read-only
// hint without them gives ReadOnly; anything else falls back to WorkspaceWrite.
TEST(McpToolDefinitions, PermissionFromAnnotations) {
  struct Case {
    std::optional<std::string> annotations;
    PermissionMode mode;
  };
  // A hint counts only as the JSON value true. The string "true" leaves the mode at
  // WorkspaceWrite, and `openWorldHint` of 1 beside a true `readOnlyHint` still gives ReadOnly.
  // Annotations that are not an object, such as `[true]`, are tolerated and fall back as if no
  // hint were given.
  const std::vector<Case> cases = {
      {std::nullopt, PermissionMode::WorkspaceWrite},
      {"null", PermissionMode::WorkspaceWrite},
      {"{}", PermissionMode::WorkspaceWrite},
      {R"({"readOnlyHint":true})", PermissionMode::ReadOnly},
      {R"({"readOnlyHint":"true"})", PermissionMode::WorkspaceWrite},
      {R"({"readOnlyHint":true,"destructiveHint":true})", PermissionMode::DangerFullAccess},
      {R"({"openWorldHint":true})", PermissionMode::DangerFullAccess},
      {R"({"readOnlyHint":true,"destructiveHint":false,"openWorldHint":1})", PermissionMode::ReadOnly},
      {"[true]", PermissionMode::WorkspaceWrite},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mcp_runtime_tool_definition(tool_with(c.annotations)).required_permission, c.mode)
        << c.annotations.value_or("absent");
  }
}

TEST(McpToolDefinitions, FallbacksAndSchemasAsGiven) {
  auto bare = mcp_runtime_tool_definition(tool_with(std::nullopt));
  EXPECT_EQ(bare.name, "mcp__s__t");
  EXPECT_EQ(bare.description, "Invoke MCP tool `mcp__s__t`.");
  // nlohmann::json sorts object keys, so `additionalProperties` comes before `type` in the dump
  // whatever order the code under test sets them in.
  EXPECT_EQ(bare.input_schema.dump(), R"({"additionalProperties":true,"type":"object"})");
  // The permissive object schema replaces only a missing one. A schema that is present passes
  // through unchanged, even when it is a plain string.
  auto odd = mcp_runtime_tool_definition(tool_with(std::nullopt, R"("not an object")", "Reads."));
  EXPECT_EQ(odd.description, "Reads.");
  EXPECT_EQ(odd.input_schema.dump(), R"("not an object")");
}

TEST(McpToolDefinitions, WrapperTools) {
  auto wrappers = mcp_wrapper_tool_definitions();
  std::vector<std::string> names;
  for (const auto& w : wrappers) names.push_back(w.name);
  // The order is part of the contract: the checks below pick wrappers by index, and the discovery
  // tests expect this same sequence after the servers' own tools.
  EXPECT_EQ(names, (std::vector<std::string>{"MCPTool", "ListMcpResourcesTool", "ReadMcpResourceTool",
                                             "ListMcpPromptsTool", "GetMcpPromptTool"}));
  EXPECT_EQ(wrappers[0].description, "Call a configured MCP tool by its qualified name and JSON arguments.");
  // This wrapper takes its target's name as an argument, so its definition cannot reflect the
  // target's hints; it is the one wrapper that asks for full access.
  EXPECT_EQ(wrappers[0].required_permission, PermissionMode::DangerFullAccess);
  // `arguments` has the empty schema, which in JSON Schema accepts any value, and it is missing
  // from `required`, so a call may leave it out. `additionalProperties` false refuses other keys.
  EXPECT_EQ(wrappers[0].input_schema.dump(),
            R"({"additionalProperties":false,"properties":{"arguments":{},"qualifiedName":{"type":"string"}},)"
            R"("required":["qualifiedName"],"type":"object"})");
  EXPECT_EQ(wrappers[1].input_schema.dump(),
            R"({"additionalProperties":false,"properties":{"server":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(wrappers[2].input_schema.dump(),
            R"({"additionalProperties":false,"properties":{"server":{"type":"string"},"uri":{"type":"string"}},)"
            R"("required":["server","uri"],"type":"object"})");
  EXPECT_EQ(wrappers[4].input_schema.dump(),
            R"({"additionalProperties":false,"properties":{"arguments":{"type":"object"},"name":{"type":"string"},)"
            R"("server":{"type":"string"}},"required":["server","name"],"type":"object"})");
  for (std::size_t i = 1; i < wrappers.size(); ++i) EXPECT_EQ(wrappers[i].required_permission, PermissionMode::ReadOnly);
  EXPECT_EQ(mcp_wrapper_tool_definitions()[3].description,
            "List MCP prompts from one configured server or from every connected server.");
}

// A stdio server entry whose connections come from the fake connector that build() installs. The
// scope defaults to User, which matters where a project server of the same name is withheld.
cfg::ScopedMcpServerConfig stdio(cfg::ConfigSource scope = cfg::ConfigSource::User) {
  return {scope, cfg::McpServerConfig{cfg::McpStdioServerConfig{"srv", {}, {}, {}, {}}}};
}

// Only the servers and the trust state vary between tests; the remaining settings stay empty. A
// default trust state records no project servers.
cfg::RuntimeConfig settings_with(cfg::McpServerMap servers, cfg::WorkspaceTrustState trust = {}) {
  cfg::RuntimeFeatureConfig features;
  features.mcp_servers = std::move(servers);
  return cfg::RuntimeConfig({}, {}, std::move(features), std::move(trust));
}

// Keeps the script beside the state that talks through it. Tests push further steps after the
// build and the connector sees them, so the script must stay at one address. Members are destroyed
// in reverse order, so the state goes before the script it may still use.
struct Built {
  Script script;
  RuntimeMcpBuild build;
  // Valid only when at least one server is configured, because `build.state` is null otherwise.
  // Tests where that is in question assert the pointer first.
  McpState& state() { return *build.state->state; }
  std::vector<std::string> tool_names() const {
    std::vector<std::string> out;
    for (const auto& t : build.tools) out.push_back(t.name);
    return out;
  }
};

// Scripts are filled before discovery runs through `prepare`.
template <class Prepare>
std::unique_ptr<Built> build(const cfg::RuntimeConfig& settings, Prepare&& prepare, McpStateRequest request = {}) {
  // The heap allocation keeps the script's address stable when the result is returned, since the
  // connector is made from `b->script` before that.
  auto b = std::make_unique<Built>();
  prepare(b->script);
  // Short limits keep a scripted server that stays silent from stalling the test run.
  request.options.timeouts = {std::chrono::milliseconds(40), 40, 40, 40};
  request.options.connector = mcp_test::fake_connector(b->script);
  // Replies queued for one method therefore go to the servers in turn. OneServerFailsDiscovery
  // depends on it: the first `initialize` reply is for "a", the second for "b".
  request.options.parallel_handshakes = false;  // one scripted connection for all servers
  b->build = build_runtime_mcp_state(settings, std::move(request));
  return b;
}

// Without servers there is no state and not even the wrapper tools. With only an unsupported
// server a state exists, so that the server can be reported, but the wrappers are still left out
// because no server works.
TEST(RuntimeMcpState, NoServersNoStateAndUnsupportedOnly) {
  auto none = build(settings_with({}), [](Script&) {});
  EXPECT_FALSE(none->build.state);
  EXPECT_TRUE(none->build.tools.empty());

  cfg::McpServerMap sdk{{"sdk", {cfg::ConfigSource::User, cfg::McpServerConfig{cfg::McpSdkServerConfig{"x"}}}}};
  auto only = build(settings_with(sdk), [](Script&) {});
  ASSERT_TRUE(only->build.state);
  EXPECT_TRUE(only->build.tools.empty());
  EXPECT_EQ(only->state().pending_servers(), std::vector<std::string>{"sdk"});
  auto report = only->state().degraded_report()->get();
  // An unsupported transport fails at registration, before any handshake, and the error's context
  // names the transport.
  EXPECT_EQ(report.at("failed_servers")[0].at("phase"), "server_registration");
  EXPECT_EQ(report.at("failed_servers")[0].at("error").at("context"), nlohmann::json({{"transport", "sdk"}}));
}

TEST(RuntimeMcpState, OneServerFailsDiscovery) {
  // "a" answers tools/list; "b" is refused at initialize.
  auto b = build(settings_with({{"a", stdio()}, {"b", stdio()}}), [](Script& s) {
    // The normal reply has to be queued explicitly: steps are taken in order, so without it the
    // refusal queued below would reach "a" instead of "b".
    s.push("initialize", Step::reply(mcp_test::default_body("initialize")));
    s.push("tools/list", Step::reply(R"("result":{"tools":[{"name":"echo"},{"name":"add"}]})"));
    s.push("initialize", Step::reply(R"("error":{"code":-1,"message":"refused"})"));
  });
  // Discovered tools keep the order in which the server listed them, echo before add, and the
  // wrappers follow.
  EXPECT_EQ(b->tool_names(), (std::vector<std::string>{"mcp__a__echo", "mcp__a__add", "MCPTool", "ListMcpResourcesTool",
                                                       "ReadMcpResourceTool", "ListMcpPromptsTool", "GetMcpPromptTool"}));
  EXPECT_EQ(b->state().pending_servers(), std::vector<std::string>{"b"});
  auto report = b->state().degraded_report()->get();
  EXPECT_EQ(report.at("working_servers"), nlohmann::json::array({"a"}));
  // The report sorts the names, unlike the tool list above, so add comes before echo here.
  EXPECT_EQ(report.at("available_tools"), nlohmann::json::array({"mcp__a__add", "mcp__a__echo"}));
  EXPECT_EQ(report.at("missing_tools"), nlohmann::json::array());
  // The failure keeps its own phase and flag.
  const auto& failed = report.at("failed_servers")[0];
  EXPECT_EQ(failed.at("server_name"), "b");
  EXPECT_EQ(failed.at("phase"), "initialize_handshake");
  EXPECT_EQ(failed.at("error").at("recoverable"), false);
}

// Runs one state through its whole life: tool calls, listings, reads, then disable, enable,
// reconnect and shutdown. Each reply is pushed just before the call that consumes it, so a step
// left over or moved would answer the wrong call.
TEST(RuntimeMcpState, Answers) {
  auto b = build(settings_with({{"a", stdio()}, {"b", stdio()}}), [](Script& s) {
    // Only the listing of "a" is scripted with a tool. "b" contributes none but still counts as
    // working, which is why there is no degraded report.
    s.push("tools/list", Step::reply(R"("result":{"tools":[{"name":"echo"}]})"));
  });
  ASSERT_TRUE(b->build.state);
  McpState& state = b->state();
  EXPECT_FALSE(state.degraded_report());
  EXPECT_TRUE(state.pending_servers().empty());

  b->script.push("tools/call", Step::reply(R"("result":{"content":[{"type":"text","text":"hi"}]})"));
  EXPECT_EQ(state.call_tool("mcp__a__echo", nullptr, {}).value(), "hi");
  // The reply carries both an error and a result, and the error wins. Its code is put in
  // parentheses after the message.
  b->script.push("tools/call", Step::reply(R"("error":{"code":-32000,"message":"broke"},"result":{"content":[]})"));
  EXPECT_EQ(state.call_tool("mcp__a__echo", nullptr, {}).error(), "MCP tool `mcp__a__echo` returned JSON-RPC error: broke (-32000)");
  // An empty body has neither a result nor an error, which is a failure of its own and not an
  // empty success.
  b->script.push("tools/call", Step::reply(""));
  EXPECT_EQ(state.call_tool("mcp__a__echo", nullptr, {}).error(), "MCP tool `mcp__a__echo` returned no result payload");
  // Here the protocol call succeeds but the tool says it failed: `isError` turns the content text
  // into the error, without the prefix that JSON-RPC errors get.
  b->script.push("tools/call", Step::reply(R"("result":{"content":[{"type":"text","text":"bad"}],"isError":true})"));
  auto failed = state.call_tool("mcp__a__echo", nullptr, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "bad");
  EXPECT_EQ(state.call_tool("mcp__nope__x", nullptr, {}).error(), "unknown MCP tool `mcp__nope__x`");

  b->script.push("prompts/list", Step::reply(R"("result":{"prompts":[{"name":"simple"}]})"));
  // Compared as text, so this fixes the layout too: two-space indentation, sorted keys, and the
  // server's name added to what it returned.
  EXPECT_EQ(state.list_prompts_for_server("a").value(),
            "{\n  \"prompts\": [\n    {\n      \"name\": \"simple\"\n    }\n  ],\n  \"server\": \"a\"\n}");
  EXPECT_EQ(state.list_prompts_for_server("zz").error(), "unknown MCP server `zz`");

  // All servers: "a" lists, "b" fails; then both fail.
  b->script.push("resources/list", Step::reply(R"("result":{"resources":[{"uri":"r://1","name":"one"}]})"));
  // One failure among several servers does not fail the answer. The result holds what "a" listed
  // and names "b" under `failures`.
  b->script.push("resources/list", Step::reply(R"("error":{"code":-32601,"message":"no resources"})"));
  auto all = nlohmann::json::parse(state.list_resources_for_all_servers().value());
  const auto expected_all = nlohmann::json::parse(
      R"j({"failures":[{"error":"MCP server `b` returned JSON-RPC error for resources/list: no resources (-32601)",)j"
      R"j("server":"b"}],"resources":[{"resources":[{"name":"one","uri":"r://1"}],"server":"a"}]})j");
  EXPECT_EQ(all, expected_all);
  b->script.push("prompts/list", Step::reply(R"("error":{"code":1,"message":"x"})"));
  b->script.push("prompts/list", Step::reply(R"("error":{"code":2,"message":"y"})"));
  // When no server answers, the call itself fails, with the messages joined by "; " in server
  // order.
  EXPECT_EQ(state.list_prompts_for_all_servers().error(),
            "MCP server `a` returned JSON-RPC error for prompts/list: x (1); "
            "MCP server `b` returned JSON-RPC error for prompts/list: y (2)");

  b->script.push("resources/read", Step::reply(R"("result":{"contents":[{"uri":"r://1","text":"body"}]})"));
  EXPECT_EQ(nlohmann::json::parse(state.read_resource("a", "r://1").value()),
            nlohmann::json::parse(R"({"contents":[{"text":"body","uri":"r://1"}],"server":"a"})"));
  b->script.push("prompts/get", Step::reply(R"("result":{"messages":[]})"));
  // The reply has no description, and the answer says so with an explicit null instead of dropping
  // the key.
  EXPECT_EQ(state.get_prompt("a", "simple", nullptr).value(),
            "{\n  \"description\": null,\n  \"messages\": [],\n  \"server\": \"a\"\n}");

  // Asks the state afresh each time, whereas `Built::tool_names` reads the list stored at build
  // time and would miss the changes made by the controls below.
  auto tool_names = [&] {
    std::vector<std::string> names;
    for (const auto& tool : state.runtime_tools()) names.push_back(tool.name);
    return names;
  };
  EXPECT_EQ(tool_names(), (std::vector<std::string>{"mcp__a__echo", "MCPTool", "ListMcpResourcesTool",
                                                    "ReadMcpResourceTool", "ListMcpPromptsTool", "GetMcpPromptTool"}));

  // A control acts on its server alone and the tools and the report follow:
  // a disabled server offers nothing and is reported "disabled by user" (a
  // call still names the reason); "b" is not contacted.
  auto listings = [&] { return std::ranges::count(b->script.methods(), std::string("tools/list")); };
  // Counts taken before the controls run, so that the later checks measure only what disabling and
  // enabling caused.
  const auto connections_before = b->script.connections;
  const auto listings_before = listings();
  EXPECT_EQ(state.disable_server("a").value(), "MCP server disabled\n  Server           a");
  // The tool has left the offered list, yet the call is answered with the reason and not with
  // "unknown MCP tool", so the state still knows which server the name belongs to.
  EXPECT_EQ(state.call_tool("mcp__a__echo", nullptr, {}).error(), "MCP server `a` permanently disabled: disabled by user");
  EXPECT_EQ(tool_names(), (std::vector<std::string>{"MCPTool", "ListMcpResourcesTool", "ReadMcpResourceTool",
                                                    "ListMcpPromptsTool", "GetMcpPromptTool"}));
  EXPECT_EQ(state.pending_servers(), std::vector<std::string>{"a"});
  auto disabled = state.degraded_report()->get();
  EXPECT_EQ(disabled.at("working_servers"), nlohmann::json::array({"b"}));
  EXPECT_EQ(disabled.at("failed_servers")[0].at("server_name"), "a");
  EXPECT_NE(disabled.dump().find("disabled by user"), std::string::npos) << disabled.dump();

  // Enabled, it is started and its tools discovered at once.
  b->script.push("tools/list", Step::reply(R"("result":{"tools":[{"name":"echo"},{"name":"add"}]})"));
  EXPECT_EQ(state.enable_server("a").value(), "MCP server enabled\n  Server           a");
  EXPECT_EQ(tool_names(), (std::vector<std::string>{"mcp__a__echo", "mcp__a__add", "MCPTool", "ListMcpResourcesTool",
                                                    "ReadMcpResourceTool", "ListMcpPromptsTool", "GetMcpPromptTool"}));
  EXPECT_TRUE(state.pending_servers().empty());
  EXPECT_FALSE(state.degraded_report());
  // Exactly one new connection and one new listing: "a" was started again and "b" was left alone.
  // Restarting both would add two.
  EXPECT_EQ(b->script.connections, connections_before + 1);
  EXPECT_EQ(listings(), listings_before + 1);

  // A working server reconnects on its next use, its tools unchanged.
  EXPECT_EQ(state.reconnect_server("a").value(), "MCP server reconnected\n  Server           a");
  // Two tools of "a" plus the five wrappers. No new listing was queued, so the names come from the
  // earlier discovery.
  EXPECT_EQ(tool_names().size(), 7u);
  EXPECT_EQ(state.enable_server("zz").error(), "unknown MCP server `zz`");
  // Sorted by qualified name and without the wrappers, which belong to no single server.
  EXPECT_EQ(state.tools_with_server(), (std::vector<std::pair<std::string, std::string>>{{"mcp__a__add", "a"},
                                                                                         {"mcp__a__echo", "a"}}));
  EXPECT_TRUE(state.shutdown());
}

TEST(RuntimeMcpState, ProgressReachesTheCallbackOfItsCall) {
  auto b = build(settings_with({{"a", stdio()}}), [](Script& s) {
    s.push("tools/list", Step::reply(R"("result":{"tools":[{"name":"slow"}]})"));
  });
  // The step sends progress 3 and 7 before its result. It is queued twice, so the second call
  // meets the same notifications without a callback to receive them.
  Step step = Step::reply(R"("result":{"content":[]})");
  step.progress = {3, 7};
  b->script.push("tools/call", step);
  b->script.push("tools/call", step);
  std::vector<double> seen;
  const McpProgressCallback record = [&](const McpProgressNotification& n) {
    seen.push_back(n.progress);
    // The step sets only the progress values; the total of 10 comes from the fake connection.
    EXPECT_EQ(n.total, 10.0);
  };
  ASSERT_TRUE(b->state().call_tool("mcp__a__slow", nullptr, record));
  EXPECT_EQ(seen, (std::vector<double>{3, 7}));
  // A server reports progress only for a call that names a token: its id.
  const auto& call = b->script.sent.back();
  // The token is the request's own id, so the expected text is built from the recorded call. It
  // must be checked before the next call becomes the last one sent.
  EXPECT_EQ(call.params, R"({"name":"slow","_meta":{"progressToken":)" + std::to_string(call.id) + "}}");
  // The next call brings no callback: no token, nothing more is recorded.
  ASSERT_TRUE(b->state().call_tool("mcp__a__slow", nullptr, {}));
  // Without a callback the whole `_meta` object is left out, not sent with an empty token.
  EXPECT_EQ(b->script.sent.back().params, R"({"name":"slow"})");
  EXPECT_EQ(seen.size(), 2u);
}

TEST(RuntimeMcpState, DisabledAndWithheldServersAreNeverStarted) {
  cfg::WorkspaceTrustState trust;
  // Two project servers, `proj` and `a`, are recorded with an untrusted decision. The settings
  // below also define an "a" in User scope, so one name stands for both a withheld and a
  // configured server.
  trust.grants.mcp_servers = {"proj", "a"};
  trust.grants.files = {".mcp.json"};
  trust.decision.source = cfg::TrustSource::Untrusted;
  McpStateRequest request;
  // Disabled through the request, before the state exists, so "a" must not be contacted even once;
  // the zero connection count checks that.
  request.disabled_servers = {"a"};
  auto b = build(settings_with({{"a", stdio()}}, trust), [](Script&) {}, std::move(request));
  EXPECT_EQ(b->script.connections, 0);
  // "a" is the user's own server (the project's was withheld): not reported.
  EXPECT_EQ(b->build.notices, std::vector<std::string>{"[mcp] " + not_approved_text("proj")});
  EXPECT_EQ(not_approved_text("proj"),
            "project MCP server `proj` was not started: not approved for this workspace (add it to trustedRoots in the "
            "user settings)");
  EXPECT_EQ(b->state().pending_servers(), (std::vector<std::string>{"a", "proj"}));
  auto failed = b->state().degraded_report()->get().at("failed_servers");
  ASSERT_EQ(failed.size(), 2u);
  // The same text a call to a disabled server gets in the Answers test, so the report and the call
  // give one explanation.
  EXPECT_EQ(failed[0].at("error").at("message"), "MCP server `a` permanently disabled: disabled by user");
  EXPECT_EQ(failed[1].at("server_name"), "proj");
  // A withheld server is reported in the same phase as an unsupported one, since neither gets as
  // far as a connection.
  EXPECT_EQ(failed[1].at("phase"), "server_registration");
  EXPECT_EQ(failed[1].at("error").at("recoverable"), false);
}

TEST(RuntimeMcpState, ServerMergeOrder) {
  // The caller's servers replace configured ones of the same name; a
  // plugin file that does not load is one failed server.
  const auto dir = std::filesystem::temp_directory_path() / ("velq-mcp-state-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // Each stream is a temporary that is flushed and closed at the end of its statement, so both
    // files are complete before the build reads them.
    std::ofstream(dir / "bad.json") << "{nope";
    std::ofstream(dir / "good.json") << R"({"mcpServers":{"a":{"command":"x"},"p":{"command":"y"}}})";
  }
  McpStateRequest request;
  // An SDK server is unsupported, which makes the replacement visible: if the configured stdio "a"
  // had won, it would have connected and would not be pending.
  request.extra_servers = {{"a", {cfg::ConfigSource::Local, cfg::McpServerConfig{cfg::McpSdkServerConfig{"x"}}}}};
  // "broken" has one bad file and one good one: the bad one is reported under the plugin's name,
  // and the good one still supplies "p". "off" is not enabled, so its bad file causes no failure.
  // The "a" in good.json loses to the caller's.
  request.plugins = {{"broken", true, {dir / "bad.json", dir / "good.json"}}, {"off", false, {dir / "bad.json"}}};
  auto b = build(settings_with({{"a", stdio()}}), [](Script&) {}, std::move(request));
  // The plugin files are needed only while the state is built, so they can go before the checks.
  std::filesystem::remove_all(dir);
  // "a" became an SDK server; the plugin's "p" was added and started.
  EXPECT_EQ(b->script.connections, 1);
  EXPECT_EQ(b->state().pending_servers(), (std::vector<std::string>{"a", "broken"}));
  auto failed = b->state().degraded_report()->get().at("failed_servers");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].at("server_name"), "a");
  EXPECT_EQ(failed[1].at("server_name"), "broken");
  EXPECT_EQ(failed[1].at("phase"), "config_load");
}

}  // namespace
}  // namespace velq::cli::mcp
