// The streamable-HTTP, SSE and WebSocket connections against the node
// server of tests/fixtures/mcp/remote_server.mjs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "remote_fixture.h"
#include "runtime/mcp/http_transport.h"
#include "runtime/mcp/manager.h"
#include "runtime/mcp/sse_transport.h"
#include "runtime/mcp/ws_transport.h"

namespace {

using namespace mcp_test;
namespace mm = runtime::mcp_server_manager;
namespace mc = runtime::mcp_client;
using K = mm::IoErrorKind;
using namespace std::chrono_literals;

// Drives the three remote connections and then the manager that chooses between them. The helpers
// here build a transport without a headers helper, a deadline and an echo call, and turn a reply
// into one comparable string. Tests that need a server start their own RemoteFixture and select
// its behaviour with the mode in the URL. They connect, in some cases initialize, and call;
// several then shut down and read the server's log to see what was really sent.
mc::McpRemoteTransport remote(std::string url, std::map<std::string, std::string> headers = {}) {
  return mc::McpRemoteTransport{std::move(url), std::move(headers), std::nullopt, {}};
}

mm::McpWait soon(std::chrono::milliseconds t = 5000ms) { return mm::McpWait::within(t); }

template <class C>
mm::McpReply<mm::McpToolCallResult> call(C& c, std::uint64_t id, const mm::McpWait& wait = soon()) {
  // The request id is also sent as the argument n, so an echoed {"n":2} shows that the reply
  // belongs to request 2.
  return c.call_tool(mm::JsonRpcId::number(id), {"echo", nlohmann::json{{"n", id}}, std::nullopt}, wait);
}

template <class C>
std::string text_of(const mm::McpReply<mm::McpToolCallResult>& reply) {
  if (!reply) return "error: " + reply.error().message;
  if (!reply->result || reply->result->content.empty()) return "<none>";
  return reply->result->content[0].data.at("text").get<std::string>();
}
std::string text(const mm::McpReply<mm::McpToolCallResult>& reply) { return text_of<int>(reply); }

// ---- streamable HTTP ----------------------------------------------------------------

TEST(McpHttpConnection, SessionHeadersNotificationAndDelete) {
  RemoteFixture server;
  // Each configured header here competes with something: two spellings of one name, a content type
  // the connection sets itself, and a session id the server will replace.
  auto c = runtime::mcp_http::McpHttpConnection::connect(
      "h",
      remote(server.base() + "/mcp?mode=json", {{"Authorization", "upper"},
                                                {"authorization", "lower"},
                                                {"Content-Type", "text/plain"},
                                                {"mcp-session-id", "configured"}}),
      soon());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ((*c)->has_exited(), false);
  auto init = (*c)->initialize(mm::JsonRpcId::number(1), mm::default_initialize_params(), soon());
  ASSERT_TRUE(init && init->result) << init.error().message;
  // The id is known once initialize has returned, and the requests after it carry it.
  EXPECT_EQ((*c)->session_id(), "sess-1");
  EXPECT_EQ(text(call(**c, 2)), R"({"n":2})");
  (*c)->shutdown();

  // The log is read after shutdown because the DELETE that ends the session is expected in it too.
  const auto posts = server.log_of("POST");
  // The three are the initialize request, the initialized notification that follows it, and the
  // tool call.
  ASSERT_EQ(posts.size(), 3u);
  // The configured id goes out only on the first request; from the notification on, the server's
  // "sess-1" takes its place.
  EXPECT_EQ(posts[0]["headers"]["mcp-session-id"], "configured");
  // std::map sorts upper case before lower case, so "authorization" comes second, and the later of
  // the two spellings is the one sent.
  EXPECT_EQ(posts[0]["headers"]["authorization"], "lower");
  // The configured text/plain loses to the connection's own content type.
  EXPECT_EQ(posts[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(posts[0]["headers"]["accept"], "application/json, text/event-stream");
  EXPECT_EQ(posts[1]["body"], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(posts[1]["headers"]["mcp-session-id"], "sess-1");
  EXPECT_EQ(posts[2]["headers"]["mcp-session-id"], "sess-1");
  const auto deletes = server.log_of("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["headers"]["mcp-session-id"], "sess-1");
  // The marker tells that a value is present without printing it.
  EXPECT_NE((*c)->debug_text().find("Some(<redacted>)"), std::string::npos);
}

TEST(McpHttpConnection, ReplyShapes) {
  RemoteFixture server;
  struct Case {
    std::string mode;
    std::string text;  // of the reply, or "error: " and the message
  };
  // Kept as a variable because the redirect case expects the full URL in its message.
  const std::string url = server.base() + "/mcp?mode=";
  // In the "request" case the expected text is the client's own answer to the server's request
  // "srv-1", handed back as the tool's text. The redirect is reported and not followed. The limit
  // of 10485760 bytes, 10 MiB, holds for a plain body and for an event stream, each with its own
  // message.
  const std::vector<Case> cases = {
      {"sse", R"({"n":1})"},
      {"other_id", R"({"n":1})"},
      {"request", R"({"jsonrpc":"2.0","id":"srv-1","result":{}})"},
      {"none", "error: MCP HTTP stream closed before response"},
      {"redirect", "error: MCP HTTP POST `" + url + "redirect` returned HTTP 307 Temporary Redirect"},
      {"empty202",
       "error: MCP HTTP response is not a JSON-RPC response (Content-Type: \"\", expected `application/json` or "
       "`text/event-stream`): EOF while parsing a value at line 1 column 0"},
      {"big", "error: MCP HTTP response exceeded 10485760 bytes"},
      {"bigsse", "error: MCP HTTP SSE stream exceeded 10485760 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new connection for each mode lets every case use request id 1. None of them initializes
    // first, so a call does not depend on that.
    auto connection = runtime::mcp_http::McpHttpConnection::connect("h", remote(url + c.mode), soon());
    ASSERT_TRUE(connection);
    std::vector<double> progress;
    const mm::McpProgressSink sink = [&](mm::McpProgressNotification n) { progress.push_back(n.progress); };
    mm::McpWait wait = soon();
    // The wait holds only a pointer, so the sink must outlive the call.
    wait.progress = &sink;
    auto reply = call(**connection, 1, wait);
    EXPECT_EQ(text(reply), c.text);
    if (c.mode == "sse") {
      // The notifications reach the sink in the order of their values, and all three have arrived
      // by the time the call returns.
      EXPECT_EQ(progress, (std::vector<double>{1, 2, 3}));
    }
  }
}

TEST(McpHttpConnection, BadSettings) {
  auto bad_url = runtime::mcp_http::McpHttpConnection::connect("h", remote("not a url"), soon());
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().kind, K::InvalidInput);
  EXPECT_TRUE(bad_url.error().message.starts_with("invalid MCP HTTP url `not a url`: ")) << bad_url.error().message;

  // Nothing is sent before the first request, so this connects.
  auto bad_header =
      runtime::mcp_http::McpHttpConnection::connect("h", remote("http://127.0.0.1:9/mcp", {{"bad name", "v"}}), soon());
  ASSERT_TRUE(bad_header);
  // The header name is checked when a request is made, so the error shows up here and not at
  // connect. An SSE connect, which sends a request itself, fails at once on a bad header.
  auto reply = call(**bad_header, 1);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, K::InvalidInput);
  EXPECT_TRUE(reply.error().message.starts_with("invalid MCP HTTP header name `bad name`: ")) << reply.error().message;

  // The test relies on nothing listening on port 9. The connect succeeds all the same, and the
  // first call carries the failure.
  auto refused = runtime::mcp_http::McpHttpConnection::connect("h", remote("http://127.0.0.1:9/mcp"), soon());
  auto failed = call(**refused, 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("MCP HTTP error: ")) << failed.error().message;
}

// ---- SSE ---------------------------------------------------------------------------

TEST(McpSseConnection, EndpointRequestsAndClose) {
  RemoteFixture server;
  auto c = runtime::mcp_sse::McpSseConnection::connect(
      "s", remote(server.base() + "/sse?mode=ok", {{"Content-Type", "text/plain"}, {"Accept", "x/y"}}), soon());
  ASSERT_TRUE(c) << c.error().message;
  // The endpoint is held as an absolute URL on the origin of the stream.
  EXPECT_EQ((*c)->endpoint(), server.base() + "/messages?mode=ok");
  auto init = (*c)->initialize(mm::JsonRpcId::number(1), mm::default_initialize_params(), soon());
  ASSERT_TRUE(init && init->result) << init.error().message;
  EXPECT_EQ(text(call(**c, 2)), R"({"n":2})");
  EXPECT_EQ((*c)->has_exited(), false);
  (*c)->shutdown();
  // Nothing before shutdown marked the connection as exited, as the check before it shows.
  EXPECT_EQ((*c)->has_exited(), true);
  const auto posts = server.log_of("POST");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[1]["body"], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // As with HTTP, the configured Content-Type and Accept give way to the connection's own values.
  EXPECT_EQ(posts[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(posts[0]["headers"]["accept"], "application/json, text/event-stream");
}

TEST(McpSseConnection, ConnectFailures) {
  RemoteFixture server;
  struct Case {
    std::string mode;
    K kind;
    std::string message;
  };
  const std::string base = server.base();
  const std::vector<Case> cases = {
      {"other_origin", K::InvalidData,
       "MCP SSE endpoint `http://localhost:" + std::to_string(server.port()) + "/messages` must be same-origin as `" +
           base + "/sse?mode=other_origin`"},
      {"not_endpoint", K::InvalidData, "MCP SSE first event was not an `endpoint` event"},
      {"close_early", K::UnexpectedEof, "MCP SSE stream closed before endpoint event"},
      {"missing", K::Other, "MCP SSE GET `" + base + "/sse?mode=missing` returned HTTP 404 Not Found"},
      {"silent", K::TimedOut, std::string(mm::kDeadlineText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The silent case uses up the whole wait, so 300 ms keeps the test short; the other cases must
    // fail with their own error before that.
    auto connection =
        runtime::mcp_sse::McpSseConnection::connect("s", remote(base + "/sse?mode=" + c.mode), soon(300ms));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind, c.kind);
    EXPECT_EQ(connection.error().message, c.message);
  }
  // The opening GET already carries the headers, so the line feed in the value fails the connect
  // and no call is needed.
  auto bad_value =
      runtime::mcp_sse::McpSseConnection::connect("s", remote(base + "/sse?mode=ok", {{"X-A", "a\nb"}}), soon());
  ASSERT_FALSE(bad_value);
  EXPECT_TRUE(bad_value.error().message.starts_with("invalid MCP SSE header value for `X-A`: "));
}

TEST(McpSseConnection, AServerRequestDuringACallIsAnswered) {
  RemoteFixture server;
  auto c = runtime::mcp_sse::McpSseConnection::connect("s", remote(server.base() + "/sse?mode=request"), soon());
  ASSERT_TRUE(c) << c.error().message;
  // The call with id 5 still completes although the server sent a request of its own in between.
  // The text is the client's answer to that request.
  EXPECT_EQ(text(call(**c, 5)), R"({"jsonrpc":"2.0","id":"srv-1","result":{}})");
}

// ---- WebSocket -----------------------------------------------------------------------

TEST(McpWsConnection, RequestsNotificationAndCloseFrame) {
  RemoteFixture server;
  auto c = runtime::mcp_ws::McpWsConnection::connect("w", remote(server.ws_base() + "/ws?mode=ok"), soon());
  ASSERT_TRUE(c) << c.error().message;
  auto init = (*c)->initialize(mm::JsonRpcId::number(1), mm::default_initialize_params(), soon());
  ASSERT_TRUE(init && init->result) << init.error().message;
  EXPECT_EQ(text(call(**c, 2)), R"({"n":2})");
  EXPECT_EQ((*c)->has_exited(), false);
  (*c)->shutdown();
  EXPECT_EQ((*c)->has_exited(), true);
  // The server records the close on its own time. Without this pause the log could be read before
  // the close is in it.
  std::this_thread::sleep_for(100ms);
  const auto frames = server.log_of("WS");
  // Like the POSTs of the other transports: initialize, the notification and the tool call, here
  // each in a frame of its own.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1]["body"], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(frames[1]["binary"], false);
  const auto closes = server.log_of("WS_CLOSE");
  // The code 1005 is never sent on the wire; a WebSocket receiver reports it when a close frame
  // holds no code.
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["body"], "1005:");  // a close frame without code
}

TEST(McpWsConnection, MisbehavingServers) {
  RemoteFixture server;
  const std::string base = server.ws_base() + "/ws?mode=";
  {
    auto c = runtime::mcp_ws::McpWsConnection::connect("w", remote(base + "binary"), soon());
    ASSERT_TRUE(c);
    // This wait is meant to run out, so it is shorter than the usual 5 s.
    auto reply = call(**c, 1, soon(300ms));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, K::TimedOut);  // a binary reply never counts
  }
  {
    auto c = runtime::mcp_ws::McpWsConnection::connect("w", remote(base + "close"), soon());
    ASSERT_TRUE(c);
    auto reply = call(**c, 1);
    ASSERT_FALSE(reply);
    // The whole error is compared, kind and message. The connection then counts as exited without
    // a call to shutdown.
    EXPECT_EQ(reply.error(), (mm::IoError{K::UnexpectedEof, "MCP WebSocket closed before response"}));
    EXPECT_EQ((*c)->has_exited(), true);
  }
  {
    auto c = runtime::mcp_ws::McpWsConnection::connect("w", remote(base + "request"), soon());
    ASSERT_TRUE(c);
    EXPECT_EQ(text(call(**c, 1)), R"({"jsonrpc":"2.0","id":"srv-1","result":{}})");
  }
  {
    // Unlike the HTTP and SSE connections, this one still connects when some configured headers
    // are invalid: X-Token arrives and X-Bad is left out.
    auto c = runtime::mcp_ws::McpWsConnection::connect(
        "w", remote(base + "headers", {{"X-Token", "t"}, {"X-Bad", "a\nb"}, {"bad name", "v"}}), soon());
    ASSERT_TRUE(c) << c.error().message;
    // In this mode the tool's text is a JSON object of the headers the server saw, with names in
    // lower case. A failed call would give "error: ...", on which parse throws.
    const auto seen = nlohmann::json::parse(text(call(**c, 1)));
    EXPECT_EQ(seen.value("x-token", ""), "t");
    EXPECT_FALSE(seen.contains("x-bad"));
  }
  // The connect opens the socket itself, so a refused port fails here and not at the first call as
  // with HTTP.
  auto refused = runtime::mcp_ws::McpWsConnection::connect("w", remote("ws://127.0.0.1:9/ws"), soon());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::ConnectionRefused);
  EXPECT_EQ(refused.error().message, "MCP WebSocket connect to `ws://127.0.0.1:9/ws` failed: Connection refused");
  auto bad = runtime::mcp_ws::McpWsConnection::connect("w", remote("http://127.0.0.1:9/ws"), soon());
  ASSERT_FALSE(bad);
  // InvalidInput instead of ConnectionRefused, although port 9 is the same, shows that the scheme
  // is checked before the network is used.
  EXPECT_EQ(bad.error().kind, K::InvalidInput);
  EXPECT_EQ(bad.error().message, "invalid MCP WebSocket url `http://127.0.0.1:9/ws`: unsupported scheme `http`");
}

TEST(McpWsConnection, SecureSocketsCheckTheCertificateAndTheHostName) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name into this buffer, so it cannot be const.
  std::string tmpl = (fs::temp_directory_path() / "mcp-wss-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  auto made = support::process::run(support::process::Command::argv(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=DNS:localhost", "-keyout", key, "-out", cert}));
  ASSERT_TRUE(made && made->status.success());
  {
    RemoteFixture server(cert, key);
    // The port stays 0 when the server printed no second line.
    ASSERT_NE(server.tls_port(), 0);
    const std::string port = std::to_string(server.tls_port());
    // Not in the system store: refused.
    auto untrusted = runtime::mcp_ws::McpWsConnection::connect("w", remote("wss://localhost:" + port + "/ws"), soon());
    ASSERT_FALSE(untrusted);
    // A failed certificate check has the same kind as a refused port; only the message tells them
    // apart.
    EXPECT_EQ(untrusted.error().kind, K::ConnectionRefused);
    EXPECT_NE(untrusted.error().message.find("certificate verify failed"), std::string::npos)
        << untrusted.error().message;

    // Trusted through the standard OpenSSL variable: the name must match too.
    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    // The variable applies to the whole process. Both connects run while it is set, and it is
    // removed before the assertions, because a failing ASSERT leaves the test at once and would
    // leave the variable set for later tests.
    auto trusted =
        runtime::mcp_ws::McpWsConnection::connect("w", remote("wss://localhost:" + port + "/ws?mode=ok"), soon());
    // Server and certificate are the same as for the connect above; only the host name in the URL
    // differs, so the name check alone decides.
    auto wrong_name = runtime::mcp_ws::McpWsConnection::connect("w", remote("wss://127.0.0.1:" + port + "/ws"), soon());
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(trusted) << trusted.error().message;
    auto init = (*trusted)->initialize(mm::JsonRpcId::number(1), mm::default_initialize_params(), soon());
    EXPECT_TRUE(init && init->result);
    ASSERT_FALSE(wrong_name);
    EXPECT_EQ(wrong_name.error().kind, K::ConnectionRefused);

    // TLS against a plain port fails the handshake.
    auto plain = runtime::mcp_ws::McpWsConnection::connect(
        "w", remote("wss://localhost:" + std::to_string(server.port()) + "/ws"), soon());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, K::ConnectionRefused);
  }
  // The inner block has ended the server by now, so its certificate and key are removed only after
  // it stopped.
  fs::remove_all(dir);
}

// ---- through the manager -----------------------------------------------------------------

TEST(McpRemoteTransports, TheManagerConnectsEachKind) {
  RemoteFixture server;
  namespace cfg = runtime::config;
  // The keys become part of the tool names: the echo tool of server "h" is called as mcp__h__echo.
  cfg::McpServerMap servers = {
      {"h",
       {cfg::ConfigSource::User,
        cfg::McpServerConfig{cfg::McpHttpServerConfig{{server.base() + "/mcp?mode=sse", {}, {}, {}}}}}},
      {"s",
       {cfg::ConfigSource::User,
        cfg::McpServerConfig{cfg::McpSseServerConfig{{server.base() + "/sse?mode=ok", {}, {}, {}}}}}},
      {"w",
       {cfg::ConfigSource::User,
        cfg::McpServerConfig{cfg::McpWebSocketServerConfig{server.ws_base() + "/ws?mode=ok", {}, {}}}}},
  };
  auto manager = mm::McpServerManager::from_servers(servers);
  auto report = manager->discover_tools_best_effort();
  // The message may index the first failure because gtest evaluates it only when the list is not
  // empty.
  ASSERT_TRUE(report.failed_servers.empty()) << report.failed_servers[0].error;
  ASSERT_EQ(report.tools.size(), 3u);
  for (const char* name : {"mcp__h__echo", "mcp__s__echo", "mcp__w__echo"}) {
    // The tool's own name is the argument, so an echo from the wrong server would not match.
    auto reply = manager->call_tool(name, nlohmann::json{{"k", name}});
    ASSERT_TRUE(reply) << reply.error().message();
    const std::string expected = nlohmann::json{{"k", name}}.dump();
    EXPECT_EQ(reply->result->content[0].data.at("text"), expected);
  }
  // An abort ends a wait on a silent server at once.
  support::AbortSignal abort;
  // The signal is set before the wait begins, so no second thread is needed to raise it.
  abort.abort();
  const auto start = std::chrono::steady_clock::now();
  auto silent = mm::McpServerManager::from_servers(
      {{"q",
        {cfg::ConfigSource::User,
         cfg::McpServerConfig{cfg::McpSseServerConfig{{server.base() + "/sse?mode=silent", {}, {}, {}}}}}}});
  auto ready = silent->ensure_server_ready("q", &abort);
  // The bound is far above the cost of an immediate return, yet short enough to show that the
  // silent stream was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().is<mm::McpServerManagerError::Io>()) << ready.error().message();
}

}  // namespace
