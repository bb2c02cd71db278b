/*
 * Tests the HTTP transport first in pieces (header and path helpers, proxy settings, body logging)
 * and then as a whole send with its retries, waits and failures. The send tests talk to a loopback
 * server whose handler scripts the answers, and compare the requests it received with what the
 * transport returned and reported. A shared harness replaces the sleeper and the diagnostics
 * callback and gives the tracer a recording sink, so planned waits, printed lines and telemetry
 * events can be read back once the call returns. The test of aborting a wait builds its own
 * transport, because it needs the real sleeper.
 */
#include "api/http_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../support/loopback_server.h"
#include "../../test_support/scoped_env.h"
#include "support/crypto.h"
#include "telemetry/events.h"
#include "telemetry/log_sink.h"

namespace api::http_transport {
namespace {

using namespace std::chrono_literals;
using velq_test::Connection;
using velq_test::http_response;
using velq_test::LoopbackServer;
using velq_test::ReceivedRequest;

// The lookup owns its copy of the map, so it can outlive the argument. A missing name gives
// nullopt while an empty value is returned as an empty string, which lets the proxy cases tell
// unset from empty.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(HttpTransportPieces, RequestIdFromHeaders) {
  using H = std::vector<support::http::Header>;
  struct Case {
    const char* name;
    H headers;
    std::optional<std::string> expected;
  };
  // The order of names decides, not the order of headers. The first name present settles the
  // result even when its value is unusable: a request-id with a non-ASCII byte gives nullopt
  // although x-request-id holds a good value. An empty value counts as present and comes back as
  // an empty string.
  const Case cases[] = {
      {"request-id wins", {{"x-request-id", "abc"}, {"request-id", "def"}}, "def"},
      {"later names are not consulted", {{"request-id", "d\xc3\xa9"}, {"x-request-id", "abc"}}, std::nullopt},
      {"oneapi", {{"x-oneapi-request-id", "one"}}, "one"},
      {"empty value", {{"x-request-id", ""}}, ""},
      {"none", {{"content-type", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(request_id_from_headers(c.headers), c.expected) << c.name;
}

TEST(HttpTransportPieces, ResponseHeaderMasking) {
  // Covers what becomes of each kind of header: credential-like names keep their key but lose
  // their value, a value with non-ASCII bytes turns into an empty string, and of two headers with
  // the same name the later one stays, since a JSON object holds one value per key.
  auto masked = mask_response_headers({{"set-cookie", "s=1"},
                                       {"www-authenticate", "Bearer"},
                                       {"x-custom-auth-token", "t"},
                                       {"content-type", "text/event-stream"},
                                       {"x-bin", "caf\xc3\xa9"},
                                       {"x-dup", "1"},
                                       {"x-dup", "2"}});
  EXPECT_EQ(masked, (nlohmann::json{{"set-cookie", "... (hidden)"},
                                    {"www-authenticate", "... (hidden)"},
                                    {"x-custom-auth-token", "... (hidden)"},
                                    {"content-type", "text/event-stream"},
                                    {"x-bin", ""},
                                    {"x-dup", "2"}}));
}

TEST(HttpTransportPieces, ExtractPath) {
  // Only an http or https URL with something after the host is cut down to its path, and the query
  // stays attached. Any other input comes back whole, so a caller gets the full URL rather than an
  // empty path when there is nothing to cut.
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v1/chat/completions?x=1", "/v1/chat/completions?x=1"},
      {"http://127.0.0.1:8080/v1/messages", "/v1/messages"},
      {"https://api.example.com", "https://api.example.com"},
      {"ftp://host/file", "ftp://host/file"},
      {"host/path", "host/path"},
      {"", ""},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(extract_path(url), path) << url;
}

TEST(ProxyConfig, FromEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> http, https, no_proxy;
  };
  const Case cases[] = {
      {"empty upper falls back to lower", {{"HTTP_PROXY", ""}, {"http_proxy", "http://l:1"}}, "http://l:1", {}, {}},
      {"upper wins", {{"HTTP_PROXY", "http://u:1"}, {"http_proxy", "http://l:1"}}, "http://u:1", {}, {}},
      {"all three",
       {{"https_proxy", " http://s:2"}, {"NO_PROXY", "localhost,.internal"}, {"ALL_PROXY", "http://a:3"}},
       {},
       " http://s:2",
       "localhost,.internal"},
      {"invalid UTF-8 counts as unset", {{"HTTPS_PROXY", "http://\xff"}, {"https_proxy", "http://ok:1"}}, {},
       "http://ok:1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyConfig p = ProxyConfig::from_env_with(env_of(c.env));
    EXPECT_EQ(p.http_proxy, c.http);
    EXPECT_EQ(p.https_proxy, c.https);
    EXPECT_EQ(p.no_proxy, c.no_proxy);
    EXPECT_EQ(p.proxy_url, std::nullopt);
  }
}

TEST(ProxyConfig, BadProxyFailsConstructionButDefaultStillBuilds) {
  ProxyConfig bad;
  bad.https_proxy = "not a url";
  // A proxy that does not parse comes back as a Builder error in the result, before any request is
  // made.
  auto client = build_http_client_with(bad);
  ASSERT_FALSE(client);
  const auto* http = client.error().get_if<error::Http>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->error.kind, error::HttpError::Kind::Builder);

  ProxyConfig both;
  both.proxy_url = "http://127.0.0.1:9";
  both.http_proxy = "http://other:1";
  auto built = build_http_client_with(both);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->options().http_proxy, "http://127.0.0.1:9");
  EXPECT_EQ(built->options().https_proxy, "http://127.0.0.1:9");
}

using velq_test::ScopedEnv;

TEST(ProxyConfig, EnvironmentProxiesReachTheClient) {
  LoopbackServer proxy([](const ReceivedRequest&, Connection& c) { c.write(http_response(200, "OK", "proxied")); });
  LoopbackServer origin([](const ReceivedRequest&, Connection& c) { c.write(http_response(200, "OK", "direct")); });
  ScopedEnv lower("http_proxy", std::nullopt);
  ScopedEnv lower_no("no_proxy", std::nullopt);
  {
    ScopedEnv http("HTTP_PROXY", proxy.origin());
    ScopedEnv none("NO_PROXY", std::nullopt);
    // The client is built anew in each block, after the variables are set, so that it picks up
    // that block's environment.
    auto resp = build_http_client_or_default().send({"GET", origin.url("/v1/models"), {}, {}, {}});
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->read_to_string().value_or(""), "proxied");
  }
  {
    ScopedEnv http("HTTP_PROXY", proxy.origin());
    ScopedEnv none("NO_PROXY", "127.0.0.1");
    auto resp = build_http_client_or_default().send({"GET", origin.url("/v1/models"), {}, {}, {}});
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->read_to_string().value_or(""), "direct");
  }
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A plain HTTP request through a proxy carries the absolute URL as its target instead of the
  // bare path, which shows that the client really treated this server as a proxy.
  EXPECT_EQ(seen[0].target, origin.url("/v1/models"));
  EXPECT_EQ(origin.requests().size(), 1u);
}

// Keeps the telemetry events in arrival order behind a mutex. The mutex is public so that a test
// can hold it while it looks at events through pointers into the vector. names() takes the same
// non-recursive mutex, so it must not be called while the test holds the lock.
class RecordingSink final : public telemetry::TelemetrySink {
 public:
  void record(telemetry::TelemetryEvent event) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(telemetry::extract_event_info(e).event);
    return out;
  }
  std::mutex mu;
  std::vector<telemetry::TelemetryEvent> events;
};

// A transport that records its waits and diagnostic lines instead of
// sleeping and writing to standard error.
struct Harness {
  // Both callbacks capture this, so a Harness must stay where it was built: a copy or a move would
  // leave them writing into the old object. The sleeper returns true at once, after which the
  // transport goes on to its next attempt, so planned waits cost no test time.
  Harness() {
    transport.tracer = telemetry::SessionTracer("sess", sink);
    transport.sleeper = [this](std::chrono::nanoseconds d, const std::optional<support::AbortSignal>&) {
      waits.push_back(d);
      return true;
    };
    transport.diagnostics = [this](std::string_view line) { lines.emplace_back(line); };
  }
  // The authorization value is there to be looked for later: the retry test checks that the debug
  // event shows only its scheme.
  RetryingRequest request(const LoopbackServer& server) const {
    RetryingRequest r;
    r.url = server.url("/v1/chat/completions");
    r.headers = {{"content-type", "application/json"}, {"authorization", "Bearer sk-0123456789abcdef"}};
    r.body = R"({"model":"m"})";
    return r;
  }

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  HttpTransport transport;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::string> lines;
};

TEST(RequestLog, RecordsTheBodysSizeAndDigestAndTheBodyOnlyAtTheDebugLevel) {
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"h\u00e9"}]})";
  // Without the debug flag the log entry identifies the body by length and SHA-256 but holds none
  // of its text.
  EXPECT_EQ(request_log_body(body, false),
            (nlohmann::json{{"bytes", body.size()}, {"sha256", support::crypto::sha256_hex(body)}}));
  EXPECT_EQ(request_log_body(body, true), nlohmann::json::parse(body));
  // A body that does not parse is logged as a JSON string holding the raw text, so malformed input
  // neither throws nor gets lost.
  EXPECT_EQ(request_log_body("not json {", true), nlohmann::json("not json {"));

  // The level is compared without regard to case, and an unset or empty variable leaves body
  // logging off.
  for (const auto& [value, debug] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"info", false}, {"", false}, {"debug", true}, {"DEBUG", true}}) {
    velq_test::ScopedEnv level("VELQ_LOG_LEVEL", value);
    EXPECT_EQ(debug_log_level(), debug) << value.value_or("(unset)");
  }
}

TEST(SendWithRetry, RetriesA503WithTheSameRequestIdHonouringRetryAfter) {
  // Atomic because the handler runs on the server's side while the test thread is blocked in the
  // send.
  std::atomic<int> calls{0};
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) {
    if (calls++ == 0) {
      c.write(http_response(503, "Service Unavailable", R"({"error":{"type":"overloaded_error","message":"busy"}})",
                            {{"Retry-After", "3"}}));
    } else {
      c.write(http_response(200, "OK", "data: {}\n\n", {{"Content-Type", "text/event-stream"}, {"request-id", "p1"}}));
    }
  });
  Harness h;
  auto result = h.transport.send_with_retry(h.request(server));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->response.status(), 200);
  // The body is still unread when the send returns, so the caller can consume it as a stream.
  EXPECT_EQ(result->response.read_to_string().value_or(""), "data: {}\n\n");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  const auto id = seen[0].header("x-request-id");
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("req_")) << *id;
  // The generated id is the four characters of "req_" followed by 36 more. One id serves all
  // attempts of a request, which the comparison with the second request below confirms.
  EXPECT_EQ(id->size(), 40u);
  EXPECT_EQ(seen[1].header("x-request-id"), id);
  EXPECT_EQ(result->request_id, *id);
  EXPECT_EQ(seen[1].body, R"({"model":"m"})");

  ASSERT_EQ(h.waits.size(), 1u);
  EXPECT_GE(h.waits[0], 3s);  // Retry-After lengthens the 1 s back-off
  // The upper bound comes from the jitter, which adds at most the base again: 3 s from Retry-After
  // plus up to 3 s gives 6 s.
  EXPECT_LE(h.waits[0], 6s);
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_TRUE(h.lines[0].starts_with("  \u27f3 retry 1/8 in ")) << h.lines[0];
  EXPECT_TRUE(h.lines[0].ends_with("s \u2014 503 Service Unavailable: busy\n")) << h.lines[0];

  // Each attempt opens with request_started and request_debug. The first closes with
  // request_failed, the second with response_debug and then request_succeeded. The indices 1, 2, 5
  // and 6 used below depend on this exact order.
  EXPECT_EQ(h.sink->names(),
            (std::vector<std::string>{"request_started", "request_debug", "request_failed", "request_started",
                                      "request_debug", "response_debug", "request_succeeded"}));
  // Taken only after names() has returned, since that call locks the same mutex. Holding it keeps
  // the pointers from get_if valid while they are read.
  std::lock_guard lock(h.sink->mu);
  const auto* debug = h.sink->events[1].get_if<telemetry::HttpRequestDebug>();
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(debug->headers.get()["authorization"], "Bearer ... (hidden)");  // no character of the key
  EXPECT_EQ(debug->headers.get()["X-Request-ID"], *id);
  const auto* failed = h.sink->events[2].get_if<telemetry::HttpRequestFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->retryable);
  EXPECT_EQ(failed->path, "/v1/chat/completions");
  EXPECT_EQ(failed->error, "api returned 503 Service Unavailable (overloaded_error): busy");
  const auto* response = h.sink->events[5].get_if<telemetry::HttpResponseDebug>();
  ASSERT_NE(response, nullptr);
  // Logging the real body would mean consuming the stream the caller is about to read, so a fixed
  // note takes its place.
  EXPECT_EQ(response->body, (nlohmann::json{{"note", "Response body consumed via SSE events"}, {"streaming", true}}));
  const auto* ok = h.sink->events[6].get_if<telemetry::HttpRequestSucceeded>();
  ASSERT_NE(ok, nullptr);
  // Attempts count from 1, so success after one retry is attempt 2. The provider's own id, p1, is
  // reported apart from the id the transport sent.
  EXPECT_EQ(ok->attempt, 2u);
  EXPECT_EQ(ok->provider_request_id, "p1");
}

TEST(SendWithRetry, A400EndsAtOnceWithTheProviderMessage) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) {
    c.write(http_response(400, "Bad Request",
                          R"({"error":{"type":"invalid_request_error","message":"max_tokens: too large"}})",
                          {{"request-id", "req_srv"}}));
  });
  Harness h;
  auto result = h.transport.send_with_retry(h.request(server));
  ASSERT_FALSE(result);
  // The message is put together from the status line, the error type in the body, the request-id
  // response header as the trace, and the provider's text. A 400 is not retryable, hence one
  // request, no wait and no retry line.
  EXPECT_EQ(result.error().message(),
            "api returned 400 Bad Request (invalid_request_error) [trace req_srv]: max_tokens: too large");
  const auto* api = result.error().get_if<error::Api>();
  ASSERT_NE(api, nullptr);
  EXPECT_FALSE(api->retryable);
  EXPECT_EQ(api->suggested_action, std::nullopt);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(h.lines.empty());
  EXPECT_TRUE(h.waits.empty());
}

TEST(SendWithRetry, RetryableFailuresEndInRetriesExhausted) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) {
    c.write(http_response(500, "Internal Server Error", "not json"));
  });
  Harness h;
  // max_retries counts the attempts after the first, so 2 gives three requests and two retry
  // lines. The final error wraps the last failure. As the body is not JSON, its raw text serves as
  // the message and no error type is shown in brackets.
  h.transport.retry_policy.max_retries = 2;
  auto result = h.transport.send_with_retry(h.request(server));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "api failed after 3 attempts: api returned 500 Internal Server Error: not json");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(h.lines.size(), 2u);
  EXPECT_TRUE(h.lines[1].starts_with("  \u27f3 retry 2/2 in ")) << h.lines[1];
}

TEST(SendWithRetry, A529IsRetriedAndTheNextAnswerTaken) {
  std::atomic<int> calls{0};
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) {
    if (calls++ == 0) {
      // This answer has neither a message field nor a Retry-After header, and the status alone is
      // enough to make it retryable.
      c.write(http_response(529, "Overloaded", R"({"type":"error","error":{"type":"overloaded_error"}})"));
    } else {
      c.write(http_response(200, "OK", "{}"));
    }
  });
  Harness h;
  auto result = h.transport.send_with_retry(h.request(server));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(h.waits.size(), 1u);
}

TEST(SendWithRetry, NoRetryWaitsPastTheWholeBudget) {
  // Each wait is its base (1 s, 2 s, 4 s, 8 s … or Retry-After) plus a jitter
  // of up to as much again, so the budgets below leave the count of waits
  // that fit the same whatever the jitter: 1–2, 3–6 and 7–14 s for the first
  // three together, 15 s at least with a fourth. The waits are only planned
  // (the sleeper returns at once), so the budget must count them itself.
  struct Case {
    const char* name;
    std::optional<std::string> retry_after;
    std::chrono::milliseconds budget;
    // The budgets sit in the gaps between those sums. 14.5 s lies above the 14 s that three waits
    // can reach and below the 15 s that four need; 2.5 s lies between 2 s for one and 3 s for two.
    // A Retry-After of 60 s exceeds 50 s before any jitter, so nothing is waited.
    std::size_t want_waits;
    std::string want_message;
  } cases[] = {
      {"three back-offs fit, a fourth would not", std::nullopt, 14500ms, 3,
       "api failed after 4 attempts: api returned 503 Service Unavailable: busy"},
      {"one back-off fits, a second would not", std::nullopt, 2500ms, 1,
       "api failed after 2 attempts: api returned 503 Service Unavailable: busy"},
      {"a Retry-After longer than the budget ends at once", "60", 50s, 0,
       "api failed after 1 attempt: api returned 503 Service Unavailable: busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const ReceivedRequest&, Connection& conn) {
      std::vector<std::pair<std::string, std::string>> headers;
      // Without the header the transport falls back on its own doubling schedule, which the first
      // two cases rely on.
      if (c.retry_after) headers.emplace_back("Retry-After", *c.retry_after);
      conn.write(http_response(503, "Service Unavailable", "busy", headers));
    });
    Harness h;
    h.transport.retry_policy.max_total_wait = c.budget;
    auto result = h.transport.send_with_retry(h.request(server));
    ASSERT_FALSE(result);
    // The budget ended it, not the count of retries (8).
    EXPECT_EQ(result.error().message(), c.want_message);
    // Each wait leads to one more attempt and the last failure is not followed by a wait, so there
    // is one request more than there are waits.
    EXPECT_EQ(server.requests().size(), c.want_waits + 1);
    ASSERT_EQ(h.waits.size(), c.want_waits);
    EXPECT_EQ(h.lines.size(), c.want_waits);
    // Adds up the waits with their jitter, since the budget limits the time really planned and not
    // just the bases.
    std::chrono::nanoseconds total{0};
    for (auto w : h.waits) total += w;
    EXPECT_LE(total, c.budget);
  }
}

TEST(SendWithRetry, ARefusedLoopbackAddressFailsAtOnceNamingIt) {
  // A port that was just free: nothing listens on it.
  std::string url;
  {
    // The server lives only for this block. Its URL is copied out first, and leaving the block
    // closes the port, so the later connection is refused.
    LoopbackServer gone([](const ReceivedRequest&, Connection&) {});
    url = gone.url("/v1/messages");
  }
  Harness h;
  RetryingRequest request;
  request.url = url;
  const auto start = std::chrono::steady_clock::now();
  auto result = h.transport.send_with_retry(request);
  ASSERT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // This is what proves that nothing was retried. The recording sleeper returns at once, so the
  // elapsed time above would stay short even with retries and only bounds the connection attempt
  // itself.
  EXPECT_TRUE(h.waits.empty());
  const std::string text = result.error().message();
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("refused"), std::string::npos) << text;
}

TEST(LastingConnectFailure, WhichFailuresEndARequestAtOnce) {
  using support::http::HttpError;
  using support::http::HttpErrorKind;
  struct Case {
    HttpError error;
    const char* url;
    bool lasting;
  };
  const Case cases[] = {
      {{HttpErrorKind::connect, "x", true, false}, "https://no-such-host.invalid/v1", true},
      {{HttpErrorKind::connect, "x", false, true}, "http://127.0.0.1:9/v1", true},
      {{HttpErrorKind::connect, "x", false, true}, "http://localhost:9/v1", true},
      {{HttpErrorKind::connect, "x", false, true}, "http://[::1]:9/v1", true},
      // A remote host that refuses may be restarting: retried by the schedule.
      {{HttpErrorKind::connect, "x", false, true}, "https://api.example.com/v1", false},
      {{HttpErrorKind::connect, "x", false, false}, "http://127.0.0.1:9/v1", false},
      {{HttpErrorKind::timeout, "x", false, false}, "http://127.0.0.1:9/v1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_lasting_connect_failure(c.error, c.url), c.lasting) << c.url;
}

TEST(SendWithRetry, CallerIdIsSentUnchangedWithATraceLine) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) { c.write(http_response(200, "OK", "{}")); });
  Harness h;
  auto request = h.request(server);
  // A caller's id replaces the generated one and is sent without the req_ prefix. It also brings
  // the trace line: the retry test, which sets no caller id, sees only its retry line.
  request.caller_request_id = "trace-42";
  auto result = h.transport.send_with_retry(request);
  ASSERT_TRUE(result);
  EXPECT_EQ(server.requests().at(0).header("x-request-id"), "trace-42");
  EXPECT_EQ(h.lines, (std::vector<std::string>{"[TRACE-ID] Sending request with X-Request-ID: trace-42\n"}));
}

TEST(SendWithRetry, AbortDuringTheWaitReturnsPromptly) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) {
    c.write(http_response(503, "Service Unavailable", "", {{"Retry-After", "60"}}));
  });
  // The harness cannot be used here, because its sleeper returns at once and would leave no wait
  // to interrupt.
  HttpTransport transport;  // the real sleeper
  transport.diagnostics = [](std::string_view) {};
  RetryingRequest request;
  request.url = server.url("/v1/messages");
  request.abort = support::AbortSignal();
  std::thread aborter([&] {
    // Gives the first 503 time to arrive, so that the abort falls into the wait that follows it.
    std::this_thread::sleep_for(200ms);
    request.abort->abort();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = transport.send_with_retry(request);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a thread that is still joinable ends the process. The thread also uses request by reference
  // and must finish before it goes away.
  aborter.join();
  ASSERT_FALSE(result);
  // The server asks for 60 s, so ending in under 5 s cannot come from the wait running its course.
  // The single request shows that no attempt followed the abort.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpTransport, RecordFailureNeedsATracer) {
  HttpTransport silent;
  // With no tracer set the call must simply return, so callers need not check for one first.
  silent.record_failure("r", 1, "/p", error::ApiError(error::Configuration{"x"}), 0);  // nothing to record into

  Harness h;
  // The attempt number is passed through as given, the method is filled in as POST, and a timeout
  // is marked retryable. The event's text is the error's full message, so "slow" arrives as "http
  // error: slow".
  h.transport.record_failure("r", 4, "/p", error::ApiError(error::Http{{error::HttpError::Kind::Timeout, "slow"}}),
                             current_timestamp_ms());
  std::lock_guard lock(h.sink->mu);
  ASSERT_EQ(h.sink->events.size(), 1u);
  const auto* failed = h.sink->events[0].get_if<telemetry::HttpRequestFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->method, "POST");
  EXPECT_EQ(failed->attempt, 4u);
  EXPECT_EQ(failed->error, "http error: slow");
  EXPECT_TRUE(failed->retryable);
}

}  // namespace
}  // namespace api::http_transport
