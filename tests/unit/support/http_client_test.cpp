/*
 * Runs HttpClient over real loopback connections and checks the responses and errors it returns.
 * Apart from the proxy URL test, a case starts servers whose handlers script the reply on their
 * own threads, then sends a Request and inspects the result. Errors before the response head come
 * from send(), later ones from next_chunk() or read_to_string(). Whatever handlers capture by
 * reference is atomic or constant and declared before the server, whose destructor joins the
 * handler threads. Elapsed-time bounds stay below the handlers' five-second wait, so a server
 * giving up cannot pass for a prompt client.
 */
#include "support/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "../test_support/scoped_env.h"
#include "loopback_server.h"

namespace support::http {
namespace {

using namespace std::chrono_literals;
using velq_test::Connection;
using velq_test::http_response;
using velq_test::LoopbackServer;
using velq_test::ReceivedRequest;

// Waits (bounded) until `flag` is set.
bool wait_flag(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return flag;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheResponse) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) {
    c.write(http_response(201, "Created", "hello body", {{"X-Thing", " spaced  "}, {"Set-Cookie", "a=1"}}));
  });
  HttpClient client;
  Request req;
  req.method = "POST";
  req.url = server.url("/v1/messages?x=1");
  req.headers = {{"Content-Type", "application/json"}, {"X-Request-ID", "req_1"}};
  req.body = R"({"a":1})";
  auto resp = client.send(std::move(req));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status(), 201);
  EXPECT_EQ(resp->header("x-thing"), "spaced");
  EXPECT_EQ(resp->header("SET-COOKIE"), "a=1");
  ASSERT_FALSE(resp->headers().empty());
  EXPECT_EQ(resp->headers().front().name, "x-thing");  // lower case, arrival order
  auto body = resp->read_to_string();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "hello body");

  // The server records a request before it calls the handler, so once a response has arrived the
  // record is sure to be there.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/messages?x=1");
  EXPECT_EQ(seen[0].header("x-request-id"), "req_1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The server sends no interim 100 response, so a client that announced Expect and waited would
  // be held up before its body.
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

// A pinned address is where the request goes; the name stays in the
// request, so the server (and TLS) still sees the name asked for.
TEST(HttpClient, PinnedAddressIsConnectedToUnderTheName) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) { c.write(http_response(200, "OK", "pinned")); });
  const std::string loopback = server.url("/p");
  // Cuts the port out of the URL. The slash search starts at 7 to get past the two in the scheme
  // prefix. With a five-digit port the last colon is at index 16 and the slash at 22, so 22 - 16 -
  // 1 = 5 characters are taken from index 17.
  const std::string port = loopback.substr(loopback.rfind(':') + 1, loopback.find('/', 7) - loopback.rfind(':') - 1);
  HttpClient client;
  Request req;
  // ".invalid" never resolves: only the pin can reach the server.
  req.url = "http://pinned.invalid:" + port + "/p";
  req.pinned_addresses = {"127.0.0.1"};
  auto resp = client.send(std::move(req));
  ASSERT_TRUE(resp) << resp.error().message;
  auto body = resp->read_to_string();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "pinned");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("host"), "pinned.invalid:" + port);
}

TEST(HttpClient, ErrorStatusIsAResponseNotAFailure) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) {
    c.write(http_response(503, "Service Unavailable", "busy"));
  });
  // The client is a temporary that is destroyed at the end of this statement, so the response must
  // stay readable without it.
  auto resp = HttpClient().send(Request{"GET", server.url("/"), {}, {}, {}});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 503);
  EXPECT_EQ(resp->read_to_string().value_or(""), "busy");
}

TEST(HttpClient, BodyArrivesIncrementally) {
  std::atomic<bool> first_read{false};
  std::atomic<bool> second_sent{false};
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    c.write("event: one\n\n");
    // The second piece goes out only after the client has read the first,
    // so a client that buffered the whole body would never see it.
    if (!wait_flag(first_read)) return;
    c.write("event: two\n\n");
    second_sent = true;
  });
  auto resp = HttpClient().send(Request{"GET", server.url("/stream"), {}, {}, {}});
  ASSERT_TRUE(resp);
  // A chunk has two layers: the outer one tells success from error, the inner one is empty at the
  // end of the body.
  auto chunk = resp->next_chunk();
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ(**chunk, "event: one\n\n");
  // Not a race: the handler cannot get past its wait until first_read is set on the next line.
  EXPECT_FALSE(second_sent);
  first_read = true;
  auto rest = resp->read_to_string();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "event: two\n\n");
  // Asking again after the body has been drained is allowed and reports the end, not an error.
  auto end = resp->next_chunk();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(HttpClient, AbortEndsABlockedBodyReadPromptly) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npartial");
    c.wait_peer_closed(5s);  // then holds the connection open, sending nothing
  });
  AbortSignal abort;
  // Passes the signal into the request; abort() on the local object must still reach the transfer
  // afterwards.
  auto resp = HttpClient().send(Request{"GET", server.url("/"), {}, {}, abort});
  ASSERT_TRUE(resp);
  auto first = resp->next_chunk();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "partial");

  std::thread aborter([&] {
    std::this_thread::sleep_for(100ms);
    abort.abort();
  });
  const auto start = std::chrono::steady_clock::now();
  auto next = resp->next_chunk();
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the fatal assertions, because an early return with a joinable thread would
  // terminate the process.
  aborter.join();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, HttpErrorKind::aborted);
  EXPECT_LT(waited, 2s);
}

TEST(HttpClient, AbortBeforeTheHeadAndAnAlreadyAbortedSignal) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) { c.wait_peer_closed(5s); });
  AbortSignal abort;
  std::thread aborter([&] {
    std::this_thread::sleep_for(100ms);
    abort.abort();
  });
  const auto start = std::chrono::steady_clock::now();
  auto resp = HttpClient().send(Request{"GET", server.url("/"), {}, {}, abort});
  aborter.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, HttpErrorKind::aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The signal stays set after use, so a new request carrying it fails too.
  auto again = HttpClient().send(Request{"GET", server.url("/"), {}, {}, abort});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HttpErrorKind::aborted);
}

TEST(HttpClient, DroppingAResponseMidBodyReturnsPromptly) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nx");
    c.wait_peer_closed(5s);
  });
  const auto start = std::chrono::steady_clock::now();
  {
    // The inner scope destroys the response inside the timed span, with the body unread and the
    // server still holding the connection open.
    auto resp = HttpClient().send(Request{"GET", server.url("/"), {}, {}, {}});
    ASSERT_TRUE(resp);
  }
  // A destructor that waited for the end of the body would take about five seconds, the time the
  // handler holds on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpClient, StallTimeOutBeforeAndAfterTheHead) {
  ClientOptions options;
  options.stall_timeout = 300ms;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client);

  LoopbackServer silent([](const ReceivedRequest&, Connection& c) { c.wait_peer_closed(5s); });
  auto no_head = client->send(Request{"GET", silent.url("/"), {}, {}, {}});
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().kind, HttpErrorKind::timeout);

  LoopbackServer stalls([](const ReceivedRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    c.wait_peer_closed(5s);
  });
  auto resp = client->send(Request{"GET", stalls.url("/"), {}, {}, {}});
  ASSERT_TRUE(resp);
  // The head came in time, so the timeout appears here, and the three bytes received are not
  // passed off as a body.
  auto body = resp->read_to_string();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, HttpErrorKind::timeout);
}

// The request's own time limit ends a transfer that keeps the connection
// alive but never finishes, long before the stall limit would.
TEST(HttpClient, TotalTimeoutEndsARequestThatRunsOver) {
  ClientOptions options;
  // Set far above the request limit so that a timeout in this test can come only from
  // total_timeout.
  options.stall_timeout = 30s;
  // Keeps little of the body buffered, so that the large body below is still unfinished while the
  // reader sleeps.
  options.body_buffer_chunks = 1;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client);
  auto limited = [](std::string url, std::chrono::milliseconds limit = 200ms) {
    Request req{"GET", std::move(url), {}, {}, {}};
    req.total_timeout = limit;
    return req;
  };
  auto expect_over_limit = [](const HttpError& e, std::string_view limit = "200 ms") {
    EXPECT_EQ(e.kind, HttpErrorKind::timeout) << e.message;
    // Stall timeouts share the same kind, so the message is checked to show which limit ran out.
    EXPECT_NE(e.message.find("took longer than " + std::string(limit)), std::string::npos) << e.message;
  };

  LoopbackServer silent([](const ReceivedRequest&, Connection& c) { c.wait_peer_closed(5s); });
  auto start = std::chrono::steady_clock::now();
  auto no_head = client->send(limited(silent.url("/")));
  ASSERT_FALSE(no_head);
  expect_over_limit(no_head.error());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  LoopbackServer stalls([](const ReceivedRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    c.wait_peer_closed(5s);
  });
  start = std::chrono::steady_clock::now();
  auto resp = client->send(limited(stalls.url("/")));
  ASSERT_TRUE(resp);
  auto body = resp->read_to_string();
  ASSERT_FALSE(body);
  expect_over_limit(body.error());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A reader that holds the body back past the limit: the time counts too.
  // (A longer limit here, so a loaded machine still gets the head in time.)
  const std::string big(4 << 20, 'x');
  // The body is 4 << 20 = 4194304 bytes; it must outgrow what the client and the sockets can hold,
  // or the transfer would finish before the limit.
  LoopbackServer floods([&](const ReceivedRequest&, Connection& c) { c.write(http_response(200, "OK", big)); });
  auto flood = client->send(limited(floods.url("/"), 2s));
  ASSERT_TRUE(flood) << flood.error().message;
  // 2500 ms passes the 2 s limit while nothing is read, so the transfer is already over its time
  // when reading starts.
  std::this_thread::sleep_for(2500ms);
  auto flooded = flood->read_to_string();
  ASSERT_FALSE(flooded);
  expect_over_limit(flooded.error(), "2000 ms");

  // Within the limit nothing changes.
  LoopbackServer quick([](const ReceivedRequest&, Connection& c) { c.write(http_response(200, "OK", "in time")); });
  Request fast{"GET", quick.url("/"), {}, {}, {}};
  fast.total_timeout = 5s;
  auto ok = client->send(std::move(fast));
  ASSERT_TRUE(ok);
  auto text = ok->read_to_string();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "in time");
}

TEST(HttpClient, TransportFailuresAreClassified) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind() picks a free one that getsockname() then reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  auto refused = HttpClient().send(Request{"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::connect);
  EXPECT_FALSE(refused.error().message.empty());

  auto bad_scheme = HttpClient().send(Request{"GET", "file:///etc/passwd", {}, {}, {}});
  ASSERT_FALSE(bad_scheme);
  EXPECT_EQ(bad_scheme.error().kind, HttpErrorKind::invalid_request);

  // Returns without writing, so the server closes the connection after reading the request and the
  // client gets no head.
  LoopbackServer hangs_up([](const ReceivedRequest&, Connection&) {});
  auto nothing = HttpClient().send(Request{"GET", hangs_up.url("/"), {}, {}, {}});
  ASSERT_FALSE(nothing);
  // The connection was made and the request went out, so this is kept apart from a connect
  // failure.
  EXPECT_EQ(nothing.error().kind, HttpErrorKind::send);
}

using velq_test::ScopedEnv;

TEST(HttpClient, ProxiesComeFromTheOptionsOnly) {
  // The proxy answers by itself and forwards nothing, so the body alone tells which server the
  // client reached.
  LoopbackServer proxy([](const ReceivedRequest&, Connection& c) { c.write(http_response(200, "OK", "via proxy")); });
  LoopbackServer origin([](const ReceivedRequest&, Connection& c) { c.write(http_response(200, "OK", "direct")); });

  struct Case {
    const char* name;
    bool set_proxy;
    std::optional<std::string> no_proxy;
    bool env_proxy;
    std::string expected_body;
  };
  const Case cases[] = {
      {"proxy option is used", true, std::nullopt, false, "via proxy"},
      {"no_proxy bypasses it", true, "localhost,127.0.0.1", false, "direct"},
      {"environment proxy is ignored", false, std::nullopt, true, "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are in place before create(), so a client that reads the environment there or
    // in send() would be caught.
    ScopedEnv env1("http_proxy", c.env_proxy ? std::optional<std::string>(proxy.origin()) : std::nullopt);
    ScopedEnv env2("ALL_PROXY", c.env_proxy ? std::optional<std::string>(proxy.origin()) : std::nullopt);
    ClientOptions options;
    if (c.set_proxy) options.http_proxy = proxy.origin();
    options.no_proxy = c.no_proxy;
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client);
    auto resp = client->send(Request{"GET", origin.url("/path?q=1"), {}, {}, {}});
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->read_to_string().value_or(""), c.expected_body);
  }
  // The count covers all three cases: only the first may go through the proxy, and the other two
  // must leave no trace on it.
  auto through_proxy = proxy.requests();
  ASSERT_EQ(through_proxy.size(), 1u);
  EXPECT_EQ(through_proxy[0].target, origin.url("/path?q=1"));  // absolute form: a proxy request
}

TEST(HttpClient, ProxyUrlValidation) {
  struct Case {
    const char* url;
    bool ok;
  };
  // Rejected forms include a port above 65535 and a path; a lone trailing slash is accepted.
  const Case cases[] = {
      {"http://proxy.local:3128", true},
      {"proxy.local:3128", true},  // scheme defaults to http
      {"socks5h://user:pw@10.0.0.1:1080", true},
      {"http://[::1]:8080/", true},
      {"not a url", false},
      {"ftp://proxy:21", false},
      {"http://", false},
      {"http://host:99999", false},
      {"http://host:80/path", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_proxy_url(c.url).has_value(), c.ok) << c.url;
  }
  ClientOptions bad;
  bad.https_proxy = "not a url";
  auto client = HttpClient::create(bad);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, HttpErrorKind::invalid_request);
}

}  // namespace
}  // namespace support::http
