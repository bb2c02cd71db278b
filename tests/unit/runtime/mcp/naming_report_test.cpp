// Tool naming, server signatures, client bootstraps, lifecycle reports and
// manager error texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "runtime/mcp/client_bootstrap.h"
#include "runtime/mcp/lifecycle.h"
#include "runtime/mcp/manager_error.h"
#include "runtime/mcp/naming.h"
#include "support/crypto.h"

namespace {

namespace mcp = runtime::mcp;
namespace mc = runtime::mcp_client;
namespace lh = runtime::mcp_lifecycle_hardened;
namespace mm = runtime::mcp_server_manager;
namespace cfg = runtime::config;
using E = mm::McpServerManagerError;

// One '_' replaces a whole UTF-8 character, not a byte: the two bytes of ï give one, and the five
// bytes of é and € give two. A stray 0xFF byte counts as one character as well. Letters, digits,
// '-' and existing runs of '_' stay as they are.
TEST(McpNaming, NormalizeAndQualify) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The prefix must stand at the very start. "claude.ai  Docs)" turns into claude_ai__Docs_ and is
  // then tidied to claude_ai_Docs, while the same name behind an 'x' keeps its double and trailing
  // '_'.
  const std::vector<Case> cases = {
      {"read.file", "read_file"},
      {"a__b", "a__b"},
      {"_x_", "_x_"},
      {"na\xC3\xAFve", "na_ve"},
      {"\xC3\xA9\xE2\x82\xAC", "__"},
      {"", ""},
      {"a-B9", "a-B9"},
      {"a\xFF"
       "b",
       "a_b"},
      // The chat-service prefix collapses runs and trims '_' at either end.
      {"claude.ai  Docs)", "claude_ai_Docs"},
      {"xclaude.ai  Docs)", "xclaude_ai__Docs_"},
      {"claude.ai", "claude_ai"},
  };
  for (const Case& c : cases) EXPECT_EQ(mcp::normalize_name_for_mcp(c.input), c.expected) << c.input;

  // Both parts are normalized before they are joined with mcp__ and __, so callers pass the raw
  // names.
  EXPECT_EQ(mcp::mcp_tool_name("my server", "read.file"), "mcp__my_server__read_file");
  EXPECT_EQ(mcp::mcp_tool_name("a", ""), "mcp__a__");
  // An empty server name keeps both separators: mcp__ followed directly by __ makes four
  // underscores.
  EXPECT_EQ(mcp::mcp_tool_prefix(""), "mcp____");
}

// Qualified names are held to 64 characters. A longer one keeps its first 55, then gets '_' and 8
// hex digits of a SHA-256 digest: 55 + 1 + 8 = 64. The digest covers the full name, so a
// difference in the part that was cut off still shows in the result.
TEST(McpNaming, LongQualifiedNamesAreShortenedWithADigest) {
  // With the 10 characters of mcp__srv__ in front, 70 letters make a name of 80, well over the
  // limit.
  const std::string tool(70, 't');
  const std::string full = "mcp__srv__" + tool;
  const std::string name = mcp::mcp_tool_name("srv", tool);
  ASSERT_EQ(name.size(), 64u);
  EXPECT_EQ(name, full.substr(0, 55) + "_" + support::crypto::sha256_hex(full).substr(0, 8));
  // Two long names with the same first 55 characters stay apart.
  EXPECT_NE(mcp::mcp_tool_name("srv", tool + "a"), mcp::mcp_tool_name("srv", tool + "b"));
  // Exactly 64 characters stays as it is.
  const std::string fits(64 - 10, 'x');
  // The prefix takes 10 characters and the tool 54, which is exactly 64. The limit is inclusive,
  // so no digest is added here.
  EXPECT_EQ(mcp::mcp_tool_name("srv", fits), "mcp__srv__" + fits);
}

TEST(McpNaming, SignaturesAndProxyUrls) {
  // Neither the environment nor the timeout shows up in the signature, so "secret" cannot leak
  // through it. A '|' inside an argument is escaped because '|' also separates the parts;
  // unescaped, the single argument a|b would look like the two arguments a and b.
  cfg::McpServerConfig stdio{cfg::McpStdioServerConfig{"run", {"-y", "a|b"}, {{"K", "secret"}}, std::nullopt, 5}};
  EXPECT_EQ(mcp::mcp_server_signature(stdio), "stdio:[run|-y|a\\|b]");
  cfg::McpServerConfig with_dir{cfg::McpStdioServerConfig{"run", {"a\\b"}, {}, "/w", std::nullopt}};
  // The escape character is itself escaped, so a\b is written with two backslashes. A working
  // directory is added as a last part marked cwd=, and no such part appears when it is unset.
  EXPECT_EQ(mcp::mcp_server_signature(with_dir), "stdio:[run|a\\\\b|cwd=/w]");
  // An SDK server has neither a command nor a URL to identify it, so there is no signature rather
  // than an empty one.
  EXPECT_EQ(mcp::mcp_server_signature(cfg::McpServerConfig{cfg::McpSdkServerConfig{"x"}}), std::nullopt);
  EXPECT_EQ(mcp::mcp_server_signature(cfg::McpServerConfig{cfg::McpWebSocketServerConfig{"ws://h/x", {}, {}}}),
            "url:ws://h/x");
  std::vector<std::string> none;
  EXPECT_EQ(mcp::render_command_signature(none), "[]");

  struct Case {
    std::string url;
    std::string expected;
  };
  const std::string proxy = "https://p/v2/ccr-sessions/1?";
  // Unwrapping needs one of two path markers, /v2/ccr-sessions/ or /v2/session_ingress/shttp/mcp/,
  // as well as an mcp_url parameter with a '='. A bare mcp_url is passed over in favour of a later
  // one with a value. "mcp_url=" yields the empty string, which differs from a missing parameter:
  // there the URL comes back unchanged.
  const std::vector<Case> cases = {
      {proxy + "x=1&mcp_url=a%2Fb%3Fc%3D1", "a/b?c=1"},
      {proxy + "mcp_url&mcp_url=z", "z"},
      {proxy + "mcp_url=", ""},
      {proxy + "other=1", proxy + "other=1"},
      {"https://p/v2/session_ingress/shttp/mcp/9?mcp_url=q", "q"},
      {"https://p/x?mcp_url=q", "https://p/x?mcp_url=q"},
      {"https://p/v2/ccr-sessions/no-query", "https://p/v2/ccr-sessions/no-query"},
  };
  for (const Case& c : cases) EXPECT_EQ(mcp::unwrap_ccr_proxy_url(c.url), c.expected) << c.url;

  // Form rules apply, so '+' decodes to a space just as %20 does.
  EXPECT_EQ(mcp::percent_decode("a+b%20c"), "a b c");
  // A '%' that is not followed by two hex digits is kept literally, whether the text ends too
  // early or the digits are bad.
  EXPECT_EQ(mcp::percent_decode("100%"), "100%");
  EXPECT_EQ(mcp::percent_decode("%zz"), "%zz");
  EXPECT_EQ(mcp::percent_decode("x%4"), "x%4");
  EXPECT_EQ(mcp::percent_decode("%C3%A9"), "\xC3\xA9");
  // Decoding gives the single byte 0xFF, which is not valid UTF-8, so it is replaced by U+FFFD,
  // the bytes EF BF BD.
  EXPECT_EQ(mcp::percent_decode("%FF"), "\xEF\xBF\xBD");
}

// A bootstrap is built from one scoped config and carries the names derived from the server name
// together with a transport matching the config's kind. Debug text may show names of headers and
// variables but not their values.
TEST(McpClientBootstrap, CopiesSettingsAndHidesValues) {
  cfg::McpRemoteServerConfig remote{"https://h/mcp",
                                    {{"Authorization", "Bearer s3cret"}},
                                    "helper",
                                    cfg::McpOAuthConfig{"id", 8080, std::nullopt, std::nullopt}};
  cfg::ScopedMcpServerConfig http{cfg::ConfigSource::User, cfg::McpServerConfig{cfg::McpHttpServerConfig{remote}}};
  auto b = mc::McpClientBootstrap::from_scoped_config("my.srv", http);
  // The raw name is kept next to the normalized one; only the normalized form goes into the tool
  // prefix.
  EXPECT_EQ(b.server_name, "my.srv");
  EXPECT_EQ(b.normalized_name, "my_srv");
  EXPECT_EQ(b.tool_prefix, "mcp__my_srv__");
  EXPECT_EQ(b.signature, "url:https://h/mcp");
  // The kind is asserted before remote() is dereferenced, since the lines below only make sense
  // for a remote transport.
  ASSERT_EQ(b.transport.kind, mc::McpClientTransportKind::Http);
  ASSERT_TRUE(b.transport.remote()->auth.oauth);
  EXPECT_EQ(b.transport.remote()->auth.oauth->callback_port, 8080);
  EXPECT_EQ(b.transport.remote()->auth.oauth->xaa, std::nullopt);
  const std::string debug = b.transport.debug_text();
  // The header's name must be present and its value absent. Checking only for the absence would
  // also pass if headers were dropped from the text altogether.
  EXPECT_NE(debug.find("Authorization"), std::string::npos);
  EXPECT_EQ(debug.find("s3cret"), std::string::npos);
  EXPECT_TRUE(debug.starts_with("Http(McpRemoteTransport { url: \"https://h/mcp\"")) << debug;

  cfg::McpRemoteServerConfig plain{"https://h/sse", {}, std::nullopt, std::nullopt};
  auto sse = mc::McpClientBootstrap::from_scoped_config(
      "s", {cfg::ConfigSource::Project, cfg::McpServerConfig{cfg::McpSseServerConfig{plain}}});
  EXPECT_EQ(sse.transport.kind, mc::McpClientTransportKind::Sse);
  EXPECT_FALSE(sse.transport.remote()->auth.oauth);

  auto ws = mc::McpClientBootstrap::from_scoped_config(
      "w", {cfg::ConfigSource::User, cfg::McpServerConfig{cfg::McpWebSocketServerConfig{"ws://h", {}, {}}}});
  EXPECT_EQ(ws.transport.kind, mc::McpClientTransportKind::WebSocket);
  EXPECT_FALSE(ws.transport.remote()->auth.oauth);

  cfg::ScopedMcpServerConfig stdio{cfg::ConfigSource::Local, cfg::McpServerConfig{cfg::McpStdioServerConfig{
                                                                 "node", {"x"}, {{"TOKEN", "hush"}}, {}, {}}}};
  // An empty server name is accepted and gives an empty normalized name.
  auto s = mc::McpClientBootstrap::from_scoped_config("", stdio);
  EXPECT_EQ(s.normalized_name, "");
  EXPECT_EQ(s.tool_prefix, "mcp____");
  EXPECT_FALSE(s.transport.stdio()->current_dir);
  EXPECT_FALSE(s.transport.stdio()->tool_call_timeout_ms);
  // The variable is listed as TOKEN without its value "hush", and unset options print as None.
  EXPECT_EQ(s.transport.debug_text(),
            "Stdio(McpStdioTransport { command: \"node\", args: [\"x\"], env: [\"TOKEN\"], current_dir: None, "
            "tool_call_timeout_ms: None })");
  // A copy: changing the settings afterwards reaches no bootstrap.
  std::get<cfg::McpStdioServerConfig>(stdio.config.value).command = "other";
  EXPECT_EQ(s.transport.stdio()->command, "node");
}

// The arguments of create are working servers, failed servers, available tools and expected tools.
// Name lists come out sorted and without duplicates, and the missing tools are the expected ones
// that are not available.
TEST(McpLifecycle, DegradedReportAndJson) {
  auto report = lh::McpDegradedReport::create({"b", "a", "b"}, {}, {"t2", "t1"}, {"t3", "t1", "t3", "T2"});
  EXPECT_EQ(report.working_servers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(report.available_tools, (std::vector<std::string>{"t1", "t2"}));
  // t1 is available and drops out, and the repeated t3 appears once. T2 does not match t2 because
  // case counts, and it sorts first because uppercase letters precede lowercase ones in byte
  // order.
  EXPECT_EQ(report.missing_tools, (std::vector<std::string>{"T2", "t3"}));

  lh::UnsupportedMcpServer db{"db", cfg::McpTransport::Sdk, "transport Sdk is not supported by McpServerManager"};
  lh::McpFailedServer failed = lh::unsupported_server_failed_server(db);
  EXPECT_EQ(failed.phase, lh::McpLifecyclePhase::ServerRegistration);
  EXPECT_EQ(failed.error.message, db.reason);
  EXPECT_EQ(failed.error.context, (std::map<std::string, std::string>{{"transport", "Sdk"}}));
  EXPECT_FALSE(failed.error.recoverable);
  // The stamp comes from the clock, so only a lower bound in seconds since 1970 can be checked; a
  // field left at zero would fail.
  EXPECT_GT(failed.error.timestamp, 1'700'000'000u);

  auto z = lh::McpFailedServer{"z", lh::McpLifecyclePhase::Invocation,
                               lh::McpErrorSurface::create(lh::McpLifecyclePhase::Invocation, std::nullopt, "m",
                                                           {{"server", "z"}, {"method", "x"}, {"io_kind", "k"}}, true)};
  // The clock value is overwritten so that the JSON text below can be compared exactly.
  z.error.timestamp = 7;
  auto all = lh::McpDegradedReport::create({"a"}, {z, failed}, {}, {});
  // Failed servers keep the order they were given in: z stays ahead of db, unlike the sorted name
  // lists.
  EXPECT_EQ(all.failed_servers[0].server_name, "z");
  // Record members are written in a fixed order, server_name before phase, while the context map
  // is sorted by key. An absent server name is written as null, not left out.
  EXPECT_EQ(lh::to_json(z).dump(),
            R"({"server_name":"z","phase":"invocation","error":{"phase":"invocation","server_name":null,"message":"m",)"
            R"("context":{"io_kind":"k","method":"x","server":"z"},"recoverable":true,"timestamp":7}})");
  const std::string doc = lh::to_json(all).dump();
  EXPECT_TRUE(doc.starts_with(R"({"working_servers":["a"],"failed_servers":[{"server_name":"z")")) << doc;
  EXPECT_NE(doc.find(R"("available_tools":[],"missing_tools":[])"), std::string::npos) << doc;
  EXPECT_EQ(lh::degraded_member(std::nullopt).dump(), "null");
}

TEST(McpServerManagerError, MessagesPhasesAndFailures) {
  struct Case {
    E error;
    std::string message;
    lh::McpLifecyclePhase phase;
    // Checked through discovery_failure below, as is the context.
    bool recoverable;
    std::map<std::string, std::string> context;
  };
  using P = lh::McpLifecyclePhase;
  const mm::IoError pipe{mm::IoErrorKind::BrokenPipe, "Broken pipe (os error 32)"};
  // The phase follows the method for errors tied to a request: initialize, tools/list and
  // tools/call each lead to a different one, and an unlisted method such as ping falls to
  // ErrorSurfacing. Recoverability depends on the phase too: a tools/call timeout is recoverable,
  // an initialize timeout is not.
  const std::vector<Case> cases = {
      {E::Timeout{"docs", mm::method::kToolsCall, 60000},
       "MCP server `docs` timed out after 60000 ms while handling tools/call",
       P::Invocation,
       true,
       {{"method", "tools/call"}, {"server", "docs"}, {"timeout_ms", "60000"}}},
      {E::Timeout{"docs", mm::method::kInitialize, 10000},
       "MCP server `docs` timed out after 10000 ms while handling initialize",
       P::InitializeHandshake,
       false,
       {{"method", "initialize"}, {"server", "docs"}, {"timeout_ms", "10000"}}},
      {E::JsonRpc{"p", mm::method::kPromptsList, mm::JsonRpcError{-32601, "Method not found", std::nullopt}},
       "MCP server `p` returned JSON-RPC error for prompts/list: Method not found (-32601)",
       P::ResourceDiscovery,
       false,
       {{"jsonrpc_code", "-32601"}, {"method", "prompts/list"}, {"server", "p"}}},
      {E::Transport{"t", mm::method::kToolsList, pipe},
       "MCP server `t` transport failed during tools/list: Broken pipe (os error 32)",
       P::ToolDiscovery,
       true,
       {{"io_kind", "broken pipe"}, {"method", "tools/list"}, {"server", "t"}}},
      {E::InvalidResponse{"r", mm::method::kResourcesRead, "missing result payload"},
       "MCP server `r` returned invalid response for resources/read: missing result payload",
       P::Invocation,
       false,
       {{"details", "missing result payload"}, {"method", "resources/read"}, {"server", "r"}}},
      {E::PermanentlyFailed{"x", "disabled by user"},
       "MCP server `x` permanently disabled: disabled by user",
       P::InitializeHandshake,
       false,
       {{"method", "initialize"}, {"reason", "disabled by user"}, {"server", "x"}}},
      {E::UnknownTool{"mcp__a__b"},
       "unknown MCP tool `mcp__a__b`",
       P::ToolDiscovery,
       false,
       {{"qualified_tool", "mcp__a__b"}}},
      {E::UnknownServer{"b"}, "unknown MCP server `b`", P::ServerRegistration, false, {{"server", "b"}}},
      {E::Io{mm::IoError{mm::IoErrorKind::NotFound, "No such file or directory (os error 2)"}},
       "No such file or directory (os error 2)",
       P::SpawnConnect,
       false,
       {{"kind", "entity not found"}}},
      {E::Timeout{"o", "ping", 5},
       "MCP server `o` timed out after 5 ms while handling ping",
       P::ErrorSurfacing,
       true,
       {{"method", "ping"}, {"server", "o"}, {"timeout_ms", "5"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.lifecycle_phase(), c.phase) << c.message;
    // The failure names the server being discovered, not the error's own.
    auto failure = c.error.discovery_failure("a");
    EXPECT_EQ(failure.server_name, "a");
    EXPECT_EQ(failure.phase, c.phase);
    EXPECT_EQ(failure.error, c.message);
    EXPECT_EQ(failure.recoverable, c.recoverable) << c.message;
    // The context still holds the error's own server: in the first row the failure is named "a"
    // while its context says "docs".
    EXPECT_EQ(failure.context, c.context) << c.message;
  }
  // Only the error wrapping an I/O failure is shown to expose a cause here; an unknown server
  // yields a null pointer, so callers must test it before use.
  EXPECT_EQ(E(E::Transport{"t", mm::method::kToolsList, pipe}).cause()->kind, mm::IoErrorKind::BrokenPipe);
  EXPECT_EQ(E(E::UnknownServer{"b"}).cause(), nullptr);
  EXPECT_EQ(E(E::Timeout{"d", mm::method::kToolsCall, 1}).debug_text(),
            R"(Timeout { server_name: "d", method: "tools/call", timeout_ms: 1 })");
}

}  // namespace
