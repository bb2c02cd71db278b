// McpServerManager over scripted connections with millisecond time-outs:
// readiness transitions, discovery and routing, tool calls and
// administration.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "fake_connection.h"
#include "runtime/mcp/manager.h"
#include "support/build_info.h"

namespace {

using namespace mcp_test;
namespace cfg = runtime::config;
using E = mm::McpServerManagerError;
using K = mm::IoErrorKind;
using Fixture = ScriptedManager;

// A transport the manager does not support: such a server is reported as unsupported and never
// connected.
cfg::ScopedMcpServerConfig sdk_server() {
  return {cfg::ConfigSource::User, cfg::McpServerConfig{cfg::McpSdkServerConfig{"x"}}};
}
// Only its call time-out is asked for; nothing connects to it.
cfg::ScopedMcpServerConfig http_server() {
  return {cfg::ConfigSource::User,
          cfg::McpServerConfig{cfg::McpHttpServerConfig{{"http://127.0.0.1:1/mcp", {}, {}, {}}}}};
}

// The body of a tools/list reply with the given raw names. As with resources, no cursor and an
// empty cursor are different answers. Names are pasted in unescaped.
std::string tools_body(const std::vector<std::string>& names, std::optional<std::string> cursor = std::nullopt) {
  std::string body = R"("result":{"tools":[)";
  for (std::size_t i = 0; i < names.size(); ++i) body += std::string(i ? "," : "") + R"({"name":")" + names[i] + "\"}";
  body += "]";
  if (cursor) body += R"(,"nextCursor":")" + *cursor + "\"";
  return body + "}";
}

// ---- readiness ---------------------------------------------------------------

// A failed start is not tried again in the manager's life (the session):
// every later turn would wait for it again. Reconnecting starts it afresh.
TEST(McpReadiness, AFailedSpawnIsFailedForTheSessionUntilReconnected) {
  Fixture f;
  // More failures are queued than starts are expected, so the length of the queue tells how many
  // starts took place: 2 left after the first, still 2 after the refusal, 1 after the reconnect.
  for (int i = 0; i < 3; ++i) f.script.connects.push_back(Step::fail(K::NotFound, "No such file or directory"));
  auto first = f.manager->ensure_server_ready("x");
  ASSERT_TRUE(!first && first.error().is<E::Io>());
  EXPECT_EQ(f.entry().initialize_attempts, 1u);
  // For a failed start the reason is the bare I/O text; the refusal that follows puts the server's
  // name in front of it.
  EXPECT_EQ(f.entry().disabled_reason, "No such file or directory");
  auto second = f.manager->ensure_server_ready("x");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "MCP server `x` permanently disabled: No such file or directory");
  EXPECT_EQ(f.script.connects.size(), 2u) << "no second spawn";
  // Reconnecting succeeds although the next connect is scripted to fail: it only clears the failed
  // state, and the start happens in the ensure_server_ready that follows.
  ASSERT_TRUE(f.manager->reconnect_server("x"));
  EXPECT_TRUE(f.manager->ensure_server_ready("x").error().is<E::Io>());
  EXPECT_EQ(f.script.connects.size(), 1u);
  // The start failed before any handshake was sent, so no request id was used.
  EXPECT_EQ(f.manager->next_request_id(), 1u);
}

// Each case scripts the handshake, calls ensure_server_ready once and then compares the error with
// the state left in the server's entry. Only success leaves a connection behind.
TEST(McpReadiness, InitializeOutcomes) {
  struct Case {
    std::string name;
    // In two cases a good reply waits behind the failure. A second handshake would pick it up and
    // succeed, so a lasting failure shows that there was none.
    std::vector<Step> init;
    bool ok;
    std::string message;  // of the error
    int connections;
    // Ids of the requests sent, in order; a single 1 means one handshake.
    std::vector<std::uint64_t> ids;
    // Counts failed starts, so it stays 0 after a success.
    std::uint32_t attempts;
    bool connected;
  };
  // Also placed beside an error in one case, which shows that the error wins even when a usable
  // result comes with it.
  const std::string result = default_body("initialize");
  const std::vector<Case> cases = {
      {"success", {}, true, "", 1, {1}, 0, true},
      // No second handshake after a time-out: it would cost the wait again.
      {"time-out",
       {Step::hang(), Step::reply(result)},
       false,
       "MCP server `x` timed out after 40 ms while handling initialize",
       1,
       {1},
       1,
       false},
      // Nor after a server that exited or closed its output: one start.
      {"transport failure",
       {Step::fail(K::BrokenPipe, "Broken pipe"), Step::reply(result)},
       false,
       "MCP server `x` transport failed during initialize: Broken pipe",
       1,
       {1},
       1,
       false},
      {"error reply",
       {Step::reply(R"("error":{"code":-32603,"message":"boom"})")},
       false,
       "MCP server `x` returned JSON-RPC error for initialize: boom (-32603)",
       1,
       {1},
       1,
       false},
      {"error reply with a result",
       {Step::reply(R"("error":{"code":1,"message":"m"},)" + result.substr(0, result.size()))},
       false,
       "MCP server `x` returned JSON-RPC error for initialize: m (1)",
       1,
       {1},
       1,
       false},
      {"neither result nor error",
       {Step::reply("")},
       false,
       "MCP server `x` returned invalid response for initialize: missing result payload",
       1,
       {1},
       1,
       false},
      {"unreadable reply",
       {Step::fail(K::InvalidData, "expected value at line 1 column 1")},
       false,
       "MCP server `x` returned invalid response for initialize: expected value at line 1 column 1",
       1,
       {1},
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const Step& s : c.init) f.script.push("initialize", s);
    auto ready = f.manager->ensure_server_ready("x");
    EXPECT_EQ(ready.has_value(), c.ok);
    // The error may only be read when there is one, so the success case skips this.
    if (!ready) {
      EXPECT_EQ(ready.error().message(), c.message);
    }
    EXPECT_EQ(f.script.connections, c.connections);
    EXPECT_EQ(f.script.ids(), c.ids);
    EXPECT_EQ(f.entry().initialize_attempts, c.attempts);
    EXPECT_EQ(f.entry().connection != nullptr, c.connected);
    EXPECT_EQ(f.entry().initialized, c.ok);
    // A failed handshake is the server's state for the session: refused at
    // once from now on, with nothing started or sent.
    EXPECT_EQ(f.entry().disabled_reason.has_value(), !c.ok);
    if (!c.ok) {
      // The reason is the whole message of the failed handshake, so the refusal holds one message
      // inside another: "MCP server `x` permanently disabled: MCP server `x` timed out after 40 ms
      // while handling initialize". The connection count is taken first to show that the refusal
      // opens nothing.
      const int connections = f.script.connections;
      auto again = f.manager->ensure_server_ready("x");
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), "MCP server `x` permanently disabled: " + c.message);
      EXPECT_EQ(f.script.connections, connections);
    }
  }
}

// The signal is set before the call, so the scripted hang ends at once with the abort and not with
// the 40 ms time-out. That uses up the hang, and the second call gets the default reply.
TEST(McpReadiness, AnAbortedHandshakeLeavesTheServerStartable) {
  Fixture f;
  f.script.push("initialize", Step::hang());
  support::AbortSignal abort;
  abort.abort();
  EXPECT_FALSE(f.manager->ensure_server_ready("x", &abort));
  EXPECT_FALSE(f.entry().disabled_reason) << "the turn's abort says nothing about the server";
  ASSERT_TRUE(f.manager->ensure_server_ready("x"));
}

// Discovery and listings do not try a server again whose handshake failed.
TEST(McpReadiness, DiscoveryAfterAHandshakeTimeOutAsksOnce) {
  Fixture f;
  // The hang hits the handshake, before any tools/list is sent. Discovery reports the server as
  // failed and not recoverable, and the later listing is refused without a new connection.
  f.script.push("initialize", Step::hang());
  auto report = f.manager->discover_tools_best_effort();
  ASSERT_EQ(report.failed_servers.size(), 1u);
  EXPECT_EQ(report.failed_servers[0].error, "MCP server `x` timed out after 40 ms while handling initialize");
  EXPECT_FALSE(report.failed_servers[0].recoverable);
  EXPECT_EQ(f.script.connections, 1);
  EXPECT_FALSE(f.manager->list_resources("x"));
  EXPECT_EQ(f.script.connections, 1);
}

// Follows one server through its states in sequence; each part builds on what the part before left
// in the script and the manager.
TEST(McpReadiness, ReadyExitedAndRefusedServers) {
  Fixture f;
  ASSERT_TRUE(f.manager->ensure_server_ready("x"));
  // Ready and running: nothing is sent and no id is taken.
  ASSERT_TRUE(f.manager->ensure_server_ready("x"));
  // The one request is the handshake of the first call, which took id 1, so the next id is 2.
  EXPECT_EQ(f.script.sent.size(), 1u);
  EXPECT_EQ(f.manager->next_request_id(), 2u);

  // The exit query fails: Io, the connection stays initialised.
  f.script.exit_error = mm::IoError{K::Other, "poll failed"};
  auto failed = f.manager->ensure_server_ready("x");
  ASSERT_TRUE(!failed && failed.error().is<E::Io>());
  EXPECT_TRUE(f.entry().initialized);
  // Has to be cleared before the next part, because the fake reports this error in preference to
  // `exited`.
  f.script.exit_error.reset();

  // The server went away: reset, started again and initialised.
  f.script.exited = true;
  // Leaves no scripted handshake behind, so the restart is answered with the default reply.
  f.script.steps["initialize"].clear();
  // Marks the server as running before asking, so this call must find it ready.
  auto again = [&] {
    f.script.exited = false;
    return f.manager->ensure_server_ready("x");
  };
  f.script.exited = true;
  // `exited` is still set while the server is restarted, so a query to the new connection would
  // report an exit again. Exactly one more query shows that only the old connection was asked.
  const int queries = f.script.exit_queries;
  ASSERT_TRUE(f.manager->ensure_server_ready("x"));
  EXPECT_EQ(f.script.exit_queries, queries + 1);
  EXPECT_EQ(f.script.connections, 2);
  EXPECT_EQ(f.script.shutdowns, 1);
  ASSERT_TRUE(again());
  // An exit after a good handshake does not count as a failed start.
  EXPECT_EQ(f.entry().initialize_attempts, 0u);

  // Disabled: refused without asking the connection anything.
  ASSERT_TRUE(f.manager->disable_server("x"));
  const int before = f.script.exit_queries;
  auto refused = f.manager->ensure_server_ready("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "MCP server `x` permanently disabled: disabled by user");
  EXPECT_EQ(f.script.exit_queries, before);

  auto unknown = f.manager->ensure_server_ready("y");
  EXPECT_EQ(unknown.error().message(), "unknown MCP server `y`");
  EXPECT_EQ(f.manager->reset_server("y").error().message(), "unknown MCP server `y`");
}

// A hanging connect is an I/O error with the kind TimedOut, not the time-out error of a request,
// since no request was under way. It counts as a failed start all the same.
TEST(McpReadiness, ASpawnThatTakesTooLongIsAnIoTimeOut) {
  Fixture f;
  f.script.connects.push_back(Step::hang());
  auto ready = f.manager->ensure_server_ready("x");
  ASSERT_FALSE(ready);
  // get returns a pointer that is null when the error is of another kind, so it is checked before
  // use.
  const auto* io = ready.error().get<E::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error, (mm::IoError{K::TimedOut, "MCP spawn timed out"}));
  EXPECT_EQ(f.entry().initialize_attempts, 1u);
}

// ---- discovery -----------------------------------------------------------------

TEST(McpDiscovery, PagesCarryConsecutiveIdsAndTheCursor) {
  // The handshake takes id 1 and is sent[0], so the three pages have ids 2 to 4 and are sent[1] to
  // sent[3].
  Fixture f;
  f.script.push("tools/list", Step::reply(tools_body({"a"}, "p2")));
  f.script.push("tools/list", Step::reply(tools_body({"b", "c"}, "")));
  f.script.push("tools/list", Step::reply(tools_body({"d"})));
  auto tools = f.manager->discover_tools();
  ASSERT_TRUE(tools) << tools.error().message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.qualified_name);
  // The qualified name joins a fixed prefix, the server and the tool with double underscores;
  // tools keep the order of the pages.
  EXPECT_EQ(names, (std::vector<std::string>{"mcp__x__a", "mcp__x__b", "mcp__x__c", "mcp__x__d"}));
  EXPECT_EQ(f.script.ids(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(f.script.sent[1].params, "{}");
  EXPECT_EQ(f.script.sent[2].params, R"({"cursor":"p2"})");
  // An empty cursor counts as present.
  EXPECT_EQ(f.script.sent[3].params, R"({"cursor":""})");
}

// Two guards end a listing: one against a cursor that comes back unchanged, the other a cap on the
// number of pages.
TEST(McpDiscovery, PagingThatNeverEndsIsRefused) {
  {
    Fixture f;
    // The second page answers the request for "same" with "same" again, so going on would ask for
    // that page once more.
    f.script.push("tools/list", Step::reply(tools_body({"a"}, "same")));
    f.script.push("tools/list", Step::reply(tools_body({"b"}, "same")));
    auto tools = f.manager->discover_tools();
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error().message(),
              "MCP server `x` returned invalid response for tools/list: pagination did not terminate");
    EXPECT_EQ(f.entry().connection, nullptr);  // reset, not retried
    EXPECT_EQ(f.script.connections, 1);
  }
  {
    Fixture f;
    // Every cursor is different, c0 to c1000, so only the cap can stop this. The queue must hold
    // at least kMaxListPages pages, or the default reply without a cursor would end the listing in
    // the ordinary way.
    for (int i = 0; i < 1001; ++i)
      f.script.push("tools/list", Step::reply(tools_body({}, std::string("c").append(std::to_string(i)))));
    auto tools = f.manager->discover_tools();
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error().get<E::InvalidResponse>()->details, "pagination did not terminate");
    // One handshake and then the full number of pages allowed.
    EXPECT_EQ(f.script.sent.size(), 1u + mm::kMaxListPages);
  }
}

// Unlike resources/list, a time-out here is not retried. The tool "old" from the first page is not
// offered, and the queued "new" would show up if either discovery asked the server again.
TEST(McpDiscovery, ATimeOutInToolsListIsPaidOnceThisSession) {
  Fixture f;
  f.script.push("tools/list", Step::reply(tools_body({"old"}, "p2")));
  f.script.push("tools/list", Step::hang());
  f.script.push("tools/list", Step::reply(tools_body({"new"})));
  auto report = f.manager->discover_tools_best_effort();
  EXPECT_TRUE(report.tools.empty());
  ASSERT_EQ(report.failed_servers.size(), 1u);
  EXPECT_EQ(f.script.connections, 1);
  // A later discovery neither starts the server again nor waits for it.
  auto again = f.manager->discover_tools_best_effort();
  EXPECT_TRUE(again.tools.empty());
  EXPECT_EQ(f.script.connections, 1);
}

TEST(McpDiscovery, BestEffortReport) {
  // The tools/list queue is shared, so the order of the replies below relies on "a" being asked
  // before "bad". "db" has an unsupported transport and takes no reply.
  Fixture f({{"a", stdio_server()}, {"bad", stdio_server()}, {"db", sdk_server()}});
  // "a" lists two tools; "bad" answers tools/list with an error.
  f.script.push("tools/list", Step::reply(tools_body({"t1", "read.file"})));
  f.script.push("tools/list", Step::reply(R"("error":{"code":-32601,"message":"Method not found"})"));
  auto report = f.manager->discover_tools_best_effort();
  ASSERT_EQ(report.tools.size(), 2u);
  // The dot is replaced by an underscore in the offered name only. The raw name is kept, because
  // that is the one the server knows.
  EXPECT_EQ(report.tools[1].qualified_name, "mcp__a__read_file");
  EXPECT_EQ(report.tools[1].raw_name, "read.file");
  EXPECT_EQ(f.manager->route("mcp__a__read_file"), (mm::ToolRoute{"a", "read.file"}));
  ASSERT_EQ(report.failed_servers.size(), 1u);
  EXPECT_EQ(report.failed_servers[0].server_name, "bad");
  // Context values are text, the numeric code included.
  EXPECT_EQ(report.failed_servers[0].context.at("jsonrpc_code"), "-32601");
  EXPECT_NE(f.entry("bad").connection, nullptr);  // a JSON-RPC error does not reset
  ASSERT_EQ(report.unsupported_servers.size(), 1u);
  EXPECT_EQ(report.unsupported_servers[0].reason, "transport Sdk is not supported by McpServerManager");
  ASSERT_TRUE(report.degraded_startup);
  EXPECT_EQ(report.degraded_startup->working_servers, (std::vector<std::string>{"a"}));
  // The degraded report counts the unsupported "db" after the failed "bad", while
  // report.failed_servers holds "bad" alone.
  ASSERT_EQ(report.degraded_startup->failed_servers.size(), 2u);
  EXPECT_EQ(report.degraded_startup->failed_servers[1].server_name, "db");
  // Unsupported servers are not among the names.
  EXPECT_EQ(f.manager->server_names(), (std::vector<std::string>{"a", "bad"}));

  // With no servers nothing can fail, and with only an unsupported one nothing works. In both
  // cases there is no degraded report, which here appears when some servers work and others do
  // not.
  Fixture empty(cfg::McpServerMap{});
  auto none = empty.manager->discover_tools_best_effort();
  EXPECT_TRUE(none.tools.empty() && none.failed_servers.empty() && !none.degraded_startup);

  Fixture only_sdk({{"db", sdk_server()}});
  auto sdk = only_sdk.manager->discover_tools_best_effort();
  EXPECT_EQ(sdk.unsupported_servers.size(), 1u);
  EXPECT_FALSE(sdk.degraded_startup);
}

// Two tools can end up with one offered name. The first keeps it and the second is dropped and
// reported, so a call cannot reach a server other than the one first offered.
TEST(McpDiscovery, CollidingQualifiedNamesKeepTheFirstRoute) {
  struct Case {
    std::string name;
    std::string first_server, first_tool, second_server, second_tool, qualified;
  };
  // In the first case `a.b` becomes `a_b`, so both servers give mcp__a_b__x. In the second, `a`
  // with `b__x` and `a__b` with `x` join to mcp__a__b__x without any replacement.
  const std::vector<Case> cases = {
      {"servers that normalise alike", "a.b", "x", "a_b", "x", "mcp__a_b__x"},
      {"a tool name holding the separator", "a", "b__x", "a__b", "x", "mcp__a__b__x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each first server is both written first and first in byte order, where the dot and the
    // shorter name come earlier, so it receives the first reply.
    Fixture f({{c.first_server, stdio_server()}, {c.second_server, stdio_server()}});
    f.script.push("tools/list", Step::reply(tools_body({c.first_tool, "own1"})));
    f.script.push("tools/list", Step::reply(tools_body({c.second_tool, "own2"})));
    auto report = f.manager->discover_tools_best_effort();
    int offered = 0;
    for (const auto& t : report.tools) offered += t.qualified_name == c.qualified;
    EXPECT_EQ(offered, 1);
    // Four tools are listed and one is dropped. own2 is still offered, so a collision costs the
    // second server just that tool.
    EXPECT_EQ(report.tools.size(), 3u);
    EXPECT_EQ(f.manager->route(c.qualified), (mm::ToolRoute{c.first_server, c.first_tool}));
    ASSERT_EQ(report.failed_servers.size(), 1u);
    const auto& failure = report.failed_servers[0];
    EXPECT_EQ(failure.server_name, c.second_server);
    // The message names both servers in backticks, which keeps `a` from being found inside `a__b`.
    EXPECT_NE(failure.error.find("`" + c.first_server + "`"), std::string::npos) << failure.error;
    EXPECT_NE(failure.error.find("`" + c.second_server + "`"), std::string::npos) << failure.error;
    EXPECT_EQ(f.manager->tools_with_server().size(), 3u);
  }
}

// The full name would be 8 characters for `mcp__x__` and 80 for the tool, 88 in all, and is
// offered shortened to 64. The raw name cannot be recovered from that, so the route has to hold
// it, and the call must send all 80 characters.
TEST(McpDiscovery, LongNamesAreRoutedAsOffered) {
  Fixture f;
  const std::string raw(80, 'q');
  f.script.push("tools/list", Step::reply(tools_body({raw})));
  auto tools = f.manager->discover_tools();
  ASSERT_TRUE(tools);
  ASSERT_EQ((*tools)[0].qualified_name.size(), 64u);
  auto route = f.manager->route((*tools)[0].qualified_name);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->raw_name, raw);
  ASSERT_TRUE(f.manager->call_tool((*tools)[0].qualified_name, std::nullopt));
  EXPECT_EQ(f.script.sent.back().params, R"({"name":")" + raw + "\"}");
}

// ---- calls ---------------------------------------------------------------------

Fixture routed(std::optional<std::uint64_t> call_timeout = std::nullopt) {
  Fixture f({{"my server", stdio_server(call_timeout)}});
  f.script.push("tools/list", Step::reply(tools_body({"read.file"})));
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not compile
  // in a function that returns one.
  EXPECT_TRUE(f.manager->discover_tools());
  return f;
}

TEST(McpToolCall, SendsTheRawNameAndReturnsTheReplyUnjudged) {
  Fixture f = routed();
  // Tool names match by exact case. The lookup fails before a request is made, so the next id is
  // still 3.
  auto unknown = f.manager->call_tool("MCP__my_server__read_file", std::nullopt);
  EXPECT_EQ(unknown.error().message(), "unknown MCP tool `MCP__my_server__read_file`");
  EXPECT_EQ(f.manager->next_request_id(), 3u);

  ASSERT_TRUE(f.manager->call_tool("mcp__my_server__read_file", std::nullopt));
  EXPECT_EQ(f.script.sent.back().params, R"({"name":"read.file"})");
  // Arguments are passed on as any JSON value, here an array; the manager does not insist on an
  // object.
  ASSERT_TRUE(f.manager->call_tool("mcp__my_server__read_file", nlohmann::json::array({1, "a"})));
  EXPECT_EQ(f.script.sent.back().params, R"({"name":"read.file","arguments":[1,"a"]})");
  EXPECT_EQ(f.script.ids(), (std::vector<std::uint64_t>{1, 2, 3, 4}));

  // A tool's own failure, a JSON-RPC error and a reply with neither member all come back as
  // successful calls for the caller to judge. None of them resets the server, unlike an empty
  // reply to a listing.
  for (const std::string& body : {std::string(R"("result":{"content":[],"isError":true})"),
                                  std::string(R"("error":{"code":-1,"message":"x"})"), std::string()}) {
    f.script.push("tools/call", Step::reply(body));
    auto reply = f.manager->call_tool("mcp__my_server__read_file", std::nullopt);
    ASSERT_TRUE(reply) << body;
  }
  EXPECT_EQ(f.script.connections, 1);
  EXPECT_EQ(f.script.shutdowns, 0);
}

// A call that fails in transport, times out or cannot be read may already have run the tool, and
// repeating it could run the tool twice. So the server is reset and the failure goes to the
// caller.
TEST(McpToolCall, AFailedWaitResetsAndIsNotRepeated) {
  struct Case {
    Step step;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Step::hang(), "MCP server `my server` timed out after 40 ms while handling tools/call"},
      {Step::fail(K::UnexpectedEof, "MCP stdio stream closed while reading message"),
       "MCP server `my server` transport failed during tools/call: MCP stdio stream closed while reading message"},
      {Step::fail(K::InvalidData, "bad"), "MCP server `my server` returned invalid response for tools/call: bad"},
  };
  for (const Case& c : cases) {
    Fixture f = routed();
    f.script.push("tools/call", c.step);
    auto reply = f.manager->call_tool("mcp__my_server__read_file", std::nullopt);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.message);
    // A single tools/call in the list shows that nothing was repeated.
    EXPECT_EQ(f.script.methods(), (std::vector<std::string>{"initialize", "tools/list", "tools/call"}));
    EXPECT_EQ(f.entry("my server").connection, nullptr);
    // The next call connects again.
    ASSERT_TRUE(f.manager->call_tool("mcp__my_server__read_file", std::nullopt));
    // The call was still routed without a new discovery, so a reset drops the connection but keeps
    // the routes.
    EXPECT_EQ(f.script.connections, 2);
  }
}

// A server's own time-out applies when it is above zero; otherwise the manager's default does, 40
// from the fixture's options.
TEST(McpToolCall, TimeOutsPerServer) {
  Fixture zero = routed(0);
  EXPECT_EQ(*zero.manager->tool_call_timeout_ms("my server"), 40u);  // 0 is the default, not an instant time-out
  Fixture own = routed(7);
  EXPECT_EQ(*own.manager->tool_call_timeout_ms("my server"), 7u);
  Fixture remote({{"h", http_server()}});
  // This server's configuration sets no call time-out, so it gets the default too.
  EXPECT_EQ(*remote.manager->tool_call_timeout_ms("h"), 40u);
  EXPECT_EQ(remote.manager->tool_call_timeout_ms("H").error().message(), "unknown MCP server `H`");
  // Built without options, the manager falls back to its own default of 60000 ms.
  EXPECT_EQ(mm::McpServerManager::from_servers({{"h", stdio_server()}})->tool_call_timeout_ms("h"), 60000u);
}

// The abort comes from another thread about 10 ms after the start, as it would from a user while
// the main thread is waiting for the tool.
TEST(McpToolCall, AnAbortEndsTheWaitPromptly) {
  support::AbortSignal abort;
  std::thread esc([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    abort.abort();
  });
  const auto start = std::chrono::steady_clock::now();
  // A long time-out: only the abort can end it.
  Fixture slow({{"my server", stdio_server(600000)}});
  slow.script.push("tools/list", Step::reply(tools_body({"read.file"})));
  ASSERT_TRUE(slow.manager->discover_tools());
  slow.script.push("tools/call", Step::hang());
  auto reply = slow.manager->call_tool("mcp__my_server__read_file", std::nullopt, &abort);
  esc.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  ASSERT_FALSE(reply);
  // An abort has no error kind of its own: it is reported as a transport failure and drops the
  // connection.
  EXPECT_EQ(reply.error().message(), "MCP server `my server` transport failed during tools/call: MCP request aborted");
  EXPECT_EQ(slow.entry("my server").connection, nullptr);
  EXPECT_EQ(slow.script.methods().back(), "tools/call");
  // Handshake, listing and call: the abort leads to no further request.
  EXPECT_EQ(slow.script.sent.size(), 3u);
}

// ---- administration --------------------------------------------------------------

TEST(McpAdministration, TableOperations) {
  // "a" is a prefix of "ab" on purpose, to catch operations that match a server by the start of
  // its name. "m" has an unsupported transport.
  Fixture f({{"a", stdio_server()},
             {"ab", stdio_server()},
             {"m", {cfg::ConfigSource::User, cfg::McpServerConfig{cfg::McpManagedProxyServerConfig{"u", "i"}}}}});
  EXPECT_EQ(f.manager->server_names(), (std::vector<std::string>{"a", "ab"}));
  EXPECT_EQ(f.manager->unsupported_servers()[0].reason, "transport ManagedProxy is not supported by McpServerManager");
  EXPECT_EQ(f.manager->enable_server("A").error().message(), "unknown MCP server `A`");

  f.script.push("tools/list", Step::reply(tools_body({"t"})));
  f.script.push("tools/list", Step::reply(tools_body({"t"})));
  ASSERT_TRUE(f.manager->discover_tools());
  // Both servers offer a tool `t`, and only the route of "a" may go; mcp__ab__t has to stay.
  f.manager->clear_routes_for_server("a");
  EXPECT_EQ(f.manager->tools_with_server(), (std::vector<std::pair<std::string, std::string>>{{"mcp__ab__t", "ab"}}));

  ASSERT_TRUE(f.manager->disable_server("a"));
  // Disabling a server twice is not an error and leaves the same reason.
  ASSERT_TRUE(f.manager->disable_server("a"));
  EXPECT_EQ(f.entry("a").disabled_reason, "disabled by user");
  EXPECT_FALSE(f.entry("a").initialized);
  EXPECT_EQ(f.entry("a").connection, nullptr);
  // Enabling only lifts the refusal. The server is not started until something needs it.
  ASSERT_TRUE(f.manager->enable_server("a"));
  EXPECT_FALSE(f.entry("a").disabled_reason);
  EXPECT_EQ(f.entry("a").connection, nullptr);

  ASSERT_TRUE(f.manager->disable_server("ab"));
  // Reconnecting lifts a user's disabling as well as a failed start, and sets the count of failed
  // starts back to 0.
  ASSERT_TRUE(f.manager->reconnect_server("ab"));
  EXPECT_FALSE(f.entry("ab").disabled_reason);
  EXPECT_EQ(f.entry("ab").initialize_attempts, 0u);

  ASSERT_TRUE(f.manager->ensure_server_ready("a"));
  ASSERT_TRUE(f.manager->disable_server("ab"));
  // Shutdown closes connections and clears the initialised mark, but a disabled server stays
  // disabled.
  f.manager->shutdown();
  EXPECT_EQ(f.entry("a").connection, nullptr);
  EXPECT_FALSE(f.entry("a").initialized);
  EXPECT_EQ(f.entry("ab").disabled_reason, "disabled by user");
  // The route of "ab" has outlived both the disabling and the shutdown.
  EXPECT_EQ(f.manager->tools_with_server().size(), 1u);
}

TEST(McpAdministration, RequestIdsSaturate) {
  Fixture f;
  // At the largest id the counter stays where it is; wrapping round would give 0. Both handshakes
  // therefore carry the same maximum.
  f.manager->set_next_request_id(std::numeric_limits<std::uint64_t>::max());
  f.script.push("initialize", Step::hang());
  f.script.push("initialize", Step::hang());
  EXPECT_FALSE(f.manager->ensure_server_ready("x"));
  // Needed between the two attempts, because the failed handshake would otherwise have the second
  // one refused before it sent anything.
  ASSERT_TRUE(f.manager->reconnect_server("x"));
  EXPECT_FALSE(f.manager->ensure_server_ready("x"));
  EXPECT_EQ(f.script.ids(), (std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max(),
                                                        std::numeric_limits<std::uint64_t>::max()}));
  // Checks the handshake params as written text: the order of the members, an empty object for
  // capabilities, and the version taken from the build.
  const auto params = mm::default_initialize_params();
  std::string text;
  mm::write_params(text, params);
  EXPECT_EQ(text,
            std::string(R"({"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"runtime","version":")") + support::build_info::kVersion + R"("}})");
}

}  // namespace
