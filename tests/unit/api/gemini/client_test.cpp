// The Gemini client against a small HTTP server on 127.0.0.1: both URL
// families, headers, error replies and retries, the key kept out of
// records, the code-assist project lookup, and the OAuth credentials file
// with its refresh against an injected token endpoint.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../support/loopback_server.h"
#include "../provider_test_kit.h"
#include "../recording_sink.h"
#include "api/providers/gemini.h"
#include "support/base64.h"
#include "support/build_info.h"
#include "telemetry/events.h"

namespace {

namespace fs = std::filesystem;
using namespace api::providers::gemini;
using api::providers::ApiFormat;
using api::providers::Credential;
using api::providers::ProviderKind;
using api::providers::ResolvedProvider;
using api::types::InputMessage;
using api::types::MessageRequest;
using api::types::StreamEvent;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using velq_test::Connection;
using velq_test::http_response;
using velq_test::LoopbackServer;
using velq_test::ReceivedRequest;
using velq_test::RecordingSink;

// A fixed clock reading in milliseconds. Expiry dates and clock jumps below are written as offsets
// from it, so the tests do not depend on the real time.
constexpr std::uint64_t kNow = 1'750'000'000'000;

using Lines = velq_test::ProviderDiagnostics;

// Wires a client to a test server through GeminiDeps. `now` is captured as a pointer and read at
// each clock call, so a test can move time under a living client; the pointee must outlive the
// client and its copies. With null, time stands still at kNow.
GeminiClient client_for(Credential credential, std::string base_url, Lines& lines, std::string token_endpoint = "",
                        std::uint64_t* now = nullptr) {
  ResolvedProvider resolved{std::move(credential), std::move(base_url), "gemini-2.5-flash", ApiFormat::Gemini,
                            ProviderKind::Gemini};
  GeminiDeps deps;
  deps.token_endpoint = std::move(token_endpoint);
  deps.clock = [now] { return now ? *now : kNow; };
  deps.sleeper = lines.sleeper();
  deps.diagnostics = lines.sink();
  return GeminiClient::from_resolved_with(resolved, std::move(deps));
}

MessageRequest small_request() { return velq_test::user_request("gemini-2.5-flash", 256); }

// There is no content-length, so the body ends when the connection closes, as the header
// announces. The blank line after the data ends the event. `text` is pasted into the JSON
// unescaped, so it must not contain quotes or backslashes.
std::string sse_reply(const std::string& text) {
  return "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nConnection: close\r\n\r\n"
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"" +
         text +
         "\"}]},\"finishReason\":\"STOP\"}],\"usageMetadata\":{\"promptTokenCount\":4,\"candidatesTokenCount\":2}}"
         "\r\n\r\n";
}

TEST(GeminiClient, CheckResponse) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string message;
    bool retryable;
  };
  // The form with the status label needs both status and message in the error object. The 429 body
  // has a message but no status, so the whole body is shown instead, as it is for HTML. Retryable
  // in this table are 429, 500, 502 and 503, but not 501, 504 or 408, so being a 5xx status does
  // not settle it.
  const Case cases[] = {
      {503, R"({"error":{"code":503,"message":"overloaded","status":"UNAVAILABLE"}})",
       "api returned 503 Service Unavailable (UNAVAILABLE): overloaded", true},
      {404, "<html>not here</html>", "api returned 404 Not Found: <html>not here</html>", false},
      {429, R"({"error":{"message":"slow"}})", R"(api returned 429 Too Many Requests: {"error":{"message":"slow"}})",
       true},
      {500, R"({"error":{"status":"INTERNAL","message":"x"}})", "api returned 500 Internal Server Error (INTERNAL): x",
       true},
      {502, "", "api returned 502 Bad Gateway: ", true},
      {501, R"({"error":{"status":"UNIMPLEMENTED","message":"no"}})",
       "api returned 501 Not Implemented (UNIMPLEMENTED): no", false},
      {504, "", "api returned 504 Gateway Timeout: ", false},
      {408, "", "api returned 408 Request Timeout: ", false},
  };
  for (const auto& c : cases) {
    // The provider's request id is not part of a Gemini error.
    const auto e = check_gemini_response(c.status, {{"request-id", "r1"}, {"retry-after", "7"}}, c.body);
    EXPECT_EQ(e.message(), c.message) << c.status;
    EXPECT_EQ(e.is_retryable(), c.retryable) << c.status;
    EXPECT_EQ(e.get_if<api::error::Api>()->body, c.body);
    EXPECT_EQ(e.get_if<api::error::Api>()->suggested_action, std::nullopt);
    EXPECT_EQ(e.retry_after(), std::chrono::seconds(7));
  }
  EXPECT_EQ(gemini_cli_user_agent("gemini-2.5-flash"), std::string("GeminiCLI/") + support::build_info::kVersion + "/gemini-2.5-flash (linux; x86_64; terminal)");
}

TEST(GeminiClient, ApiKeyStreamRetriesA503AndKeepsTheKeyOutOfRecords) {
  // The server has to answer while the test thread waits in stream_message, so the handler runs on
  // another thread and the counter is atomic. The first request sees 0 and gets the 503, the
  // second gets the stream.
  std::atomic<int> calls{0};
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) {
    if (calls++ == 0) {
      c.write(http_response(503, "Service Unavailable", R"({"error":{"message":"busy","status":"UNAVAILABLE"}})"));
      return;
    }
    c.write(sse_reply("Hi"));
  });
  Lines lines;
  auto sink = std::make_shared<RecordingSink>();
  // A key with characters that would change the URL unencoded.
  auto client = client_for(Credential{Credential::ApiKey{"k&y#1/x?"}}, server.origin(), lines);
  client.set_session_tracer(telemetry::SessionTracer("s1", sink));
  MessageRequest r = small_request();
  // The URL must carry the space and the slash as %20 and %2F, as a bare slash would add a path
  // segment, while the user agent shows the name as written.
  r.model = "gemini 2.5/flash";
  auto stream = client.stream_message(r, std::nullopt);
  ASSERT_TRUE(stream) << stream.error().message();
  std::optional<api::error::ApiError> error;
  const auto events = velq_test::drain(*stream, &error);
  EXPECT_FALSE(error) << error->message();
  EXPECT_EQ(events.size(), 6u);

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Unencoded, the & in the key would end the key parameter and the # would start a fragment,
  // cutting off the rest. So k&y#1/x? arrives as k%26y%231%2Fx%3F, and no authorization header
  // goes with it.
  EXPECT_EQ(reqs[1].target, "/v1beta/models/gemini%202.5%2Fflash:streamGenerateContent?alt=sse&key=k%26y%231%2Fx%3F");
  EXPECT_EQ(reqs[1].header("authorization"), std::nullopt);
  EXPECT_EQ(reqs[1].header("user-agent"), std::string("GeminiCLI/") + support::build_info::kVersion + "/gemini 2.5/flash (linux; x86_64; terminal)");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  // Both attempts carry the same id, since a retry is another try at one request and not a new
  // request.
  EXPECT_EQ(reqs[0].header("x-request-id"), reqs[1].header("x-request-id"));
  const json body = json::parse(reqs[1].body);
  EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 256);
  EXPECT_FALSE(body.contains("model"));

  // One retry leaves one diagnostic line. Its text has no (UNAVAILABLE) label, unlike the message
  // check_gemini_response builds from the same kind of body.
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_THAT(lines.lines[0], HasSubstr("503 Service Unavailable: busy"));
  const std::string hidden = "streamGenerateContent?alt=sse&key=... (hidden)";
  for (const auto& e : sink->of<telemetry::HttpRequestStarted>()) EXPECT_THAT(e.path, HasSubstr(hidden));
  for (const auto& e : sink->of<telemetry::HttpRequestFailed>()) EXPECT_THAT(e.path, HasSubstr(hidden));
  for (const auto& e : sink->of<telemetry::HttpRequestSucceeded>()) EXPECT_THAT(e.path, HasSubstr(hidden));
  for (const auto& e : sink->of<telemetry::HttpRequestDebug>()) {
    EXPECT_THAT(e.url, HasSubstr(hidden));
    EXPECT_EQ(e.url.find("k%26y"), std::string::npos);
  }
  EXPECT_EQ(sink->of<telemetry::HttpRequestStarted>().size(), 2u);
}

TEST(GeminiClient, TransportFailuresNeverShowTheKey) {
  // Nothing listens on this port; the key is in the URL that fails.
  Lines lines;
  auto client = client_for(Credential{Credential::ApiKey{"secret-key-123"}}, "http://127.0.0.1:1", lines);
  auto sent = client.stream_message(small_request(), std::nullopt);
  ASSERT_FALSE(sent);
  // The failing URL holds the key, so a transport error that quoted its URL would show it. Both
  // the returned message and the diagnostic lines are searched.
  EXPECT_EQ(sent.error().message().find("secret-key-123"), std::string::npos) << sent.error().message();
  for (const auto& l : lines.lines) EXPECT_EQ(l.find("secret-key-123"), std::string::npos) << l;
}

TEST(GeminiClient, NoCredentialFailsBeforeAnyRequest) {
  Lines lines;
  auto client = client_for(Credential{Credential::None{}}, "http://127.0.0.1:1", lines);
  auto sent = client.stream_message(small_request(), std::nullopt);
  ASSERT_FALSE(sent);
  // The address is dead, so a request that was tried would end in a transport error. This
  // configuration message shows that the credential is checked first.
  EXPECT_EQ(sent.error().message(), "provider configuration error: no credential available for Gemini provider");
  EXPECT_FALSE(client.oauth_mode());
}

TEST(GeminiClient, CodeAssistLooksUpTheProjectOncePerClient) {
  std::atomic<int> lookups{0};
  std::atomic<bool> give_project{false};
  // With a bearer token the client uses the /v1internal paths and needs a project id, which it
  // asks for before it streams. The handler plays both roles, and give_project switches the
  // lookup's answer from null to proj-7 partway through the test.
  LoopbackServer server([&](const ReceivedRequest& r, Connection& c) {
    if (r.target == "/v1internal:loadCodeAssist") {
      ++lookups;
      c.write(http_response(
          200, "OK",
          give_project ? R"({"cloudaicompanionProject":"proj-7","x":1})" : R"({"cloudaicompanionProject":null})"));
      return;
    }
    c.write(sse_reply("ok"));
  });
  Lines lines;
  auto client = client_for(Credential{Credential::Token{"ya29.token"}}, server.origin(), lines);
  ASSERT_TRUE(client.oauth_mode());
  // A null project is reported the same way as a missing one. The failure must not be cached, or
  // the streams below would fail as well.
  auto missing = client.stream_message(small_request(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "auth error: loadCodeAssist response missing cloudaicompanionProject");
  give_project = true;
  for (int i = 0; i < 2; ++i) {
    auto stream = client.stream_message(small_request(), std::nullopt);
    ASSERT_TRUE(stream) << stream.error().message();
  }
  EXPECT_EQ(lookups, 2);  // the failed one and one more; the second stream reuses it
  GeminiClient copy = client;
  ASSERT_TRUE(copy.stream_message(small_request(), std::nullopt));
  EXPECT_EQ(lookups, 3);  // a copy starts with empty caches

  // Order of arrival: failed lookup, good lookup, first stream, second stream, then the copy's
  // lookup and stream. That is why the first stream is at index 2.
  const auto reqs = server.requests();
  const ReceivedRequest& lookup = reqs[0];
  EXPECT_EQ(lookup.body, "{}");
  EXPECT_EQ(lookup.header("authorization"), "Bearer ya29.token");
  EXPECT_EQ(lookup.header("user-agent"), std::string("GeminiCLI/") + support::build_info::kVersion + "/unknown (linux; x86_64; terminal)");
  EXPECT_EQ(lookup.header("x-request-id"), std::nullopt);
  const ReceivedRequest& stream = reqs[2];
  EXPECT_EQ(stream.target, "/v1internal:streamGenerateContent?alt=sse");
  EXPECT_EQ(stream.header("authorization"), "Bearer ya29.token");
  const json envelope = json::parse(stream.body);
  EXPECT_EQ(envelope["enabled_credit_types"], json::array({"GOOGLE_ONE_AI"}));
  EXPECT_EQ(envelope["model"], "gemini-2.5-flash");
  EXPECT_EQ(envelope["project"], "proj-7");
  EXPECT_TRUE(envelope["request"].contains("contents"));
  EXPECT_EQ(envelope.size(), 4u);
}

TEST(GeminiClient, ProjectLookupFailures) {
  struct Case {
    std::string reply;
    std::string message;
  };
  const Case cases[] = {
      {http_response(403, "Forbidden", "denied"), "auth error: failed to load Gemini project ID: denied"},
      {http_response(200, "OK", "not json"), "auth error: failed to parse loadCodeAssist response: expected ident"},
      {http_response(200, "OK", "{}"), "auth error: loadCodeAssist response missing cloudaicompanionProject"},
  };
  // Each case gets its own server, so the request count below starts from zero.
  for (const auto& c : cases) {
    LoopbackServer server([&](const ReceivedRequest&, Connection& conn) { conn.write(c.reply); });
    Lines lines;
    auto client = client_for(Credential{Credential::Token{"t"}}, server.origin(), lines);
    auto project = client.resolve_project_id("t");
    ASSERT_FALSE(project);
    EXPECT_THAT(project.error().message(), HasSubstr(c.message));
    EXPECT_EQ(server.requests().size(), 1u);  // never retried
  }
}

// ---- the OAuth credentials file ----

class GeminiOAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and neighbouring tests out of each
    // other's directory.
    dir_ = fs::temp_directory_path() / ("velq-gemini-oauth-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = dir_ / "oauth_creds.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream truncates the old file and is destroyed at the end of the statement,
  // which flushes and closes it before a client reads it.
  void write_creds(const std::string& text) { std::ofstream(path_) << text; }

  // A token endpoint answering `reply`; its requests are recorded.
  void serve_tokens(std::string reply) {
    // Replaces an earlier server, so the recorded requests start again at zero. Clients built
    // before this call keep the old endpoint; call client() afterwards to get one that uses the
    // new server.
    token_server_ =
        std::make_unique<LoopbackServer>([reply](const ReceivedRequest&, Connection& c) { c.write(reply); });
  }

  // The Gemini address is dead because the tests using this helper call resolve_auth_token
  // directly, which needs at most the token endpoint. Each call builds a new client that shares
  // now_ with the fixture.
  GeminiClient client() {
    const std::string endpoint = token_server_ ? token_server_->url("/token") : "http://127.0.0.1:1/token";
    return client_for(Credential{Credential::AuthFile{path_}}, "http://127.0.0.1:1", lines_, endpoint, &now_);
  }

  fs::path dir_;
  fs::path path_;
  Lines lines_;
  std::uint64_t now_ = kNow;
  std::unique_ptr<LoopbackServer> token_server_;
};

// `client` is a raw JSON fragment placed between other members, so it has to end with a comma or
// be empty. It lets a test swap client_id for an id_token or drop it.
std::string creds(std::uint64_t expiry, bool refresh = true, std::string client = R"("client_id":"cid",)") {
  return "{\"access_token\":\"file-token\"," + std::string(refresh ? "\"refresh_token\":\"rt\"," : "") + client +
         "\"client_secret\":\"cs\",\"expiry_date\":" + std::to_string(expiry) + ",\"scope\":\"x\"}";
}

TEST_F(GeminiOAuth, AFreshFileTokenIsUsedAndCached) {
  // A token counts as fresh while more than 60'000 ms remain. An expiry 60'001 ahead is the
  // closest that passes; one millisecond later, with 60'000 left, the token is no longer used.
  write_creds(creds(kNow + 60'001));
  auto c = client();
  EXPECT_EQ(c.resolve_auth_token().value(), "file-token");
  fs::remove(path_);  // served from the cache now
  EXPECT_EQ(c.resolve_auth_token().value(), "file-token");
  now_ = kNow + 1;  // within the margin of its expiry: the file is read again
  auto gone = c.resolve_auth_token();
  ASSERT_FALSE(gone);
  EXPECT_THAT(
      gone.error().message(),
      MatchesRegex("auth error: failed to read gemini auth file .*oauth_creds.json: No such file or directory"));
}

TEST_F(GeminiOAuth, RefreshWithAndWithoutExpiresIn) {
  serve_tokens(http_response(200, "OK", R"({"access_token":"new-1","expires_in":3599,"refresh_token":"ignored"})"));
  write_creds(creds(kNow + 60'000));  // exactly at the margin: expired
  auto c = client();
  EXPECT_EQ(c.resolve_auth_token().value(), "new-1");
  const auto reqs = token_server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/token");
  EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&refresh_token=rt&client_id=cid&client_secret=cs");
  EXPECT_EQ(reqs[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].header("authorization"), std::nullopt);
  EXPECT_EQ(reqs[0].header("user-agent"), std::nullopt);
  // Cached until 60 s before now + 3599 s; the file is never written.
  now_ = kNow + 3'538'999;
  // 3599 s is 3'599'000 ms; less the 60'000 margin, the token lasts until kNow + 3'539'000. One
  // millisecond before that the cache answers and the request count stays at 1; at that moment a
  // second refresh goes out.
  EXPECT_EQ(c.resolve_auth_token().value(), "new-1");
  EXPECT_EQ(token_server_->requests().size(), 1u);
  now_ = kNow + 3'539'000;
  EXPECT_EQ(c.resolve_auth_token().value(), "new-1");
  EXPECT_EQ(token_server_->requests().size(), 2u);
  std::ifstream in(path_);
  // Comparing with the original text shows that neither the new access token nor the refresh_token
  // in the reply was stored.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), creds(kNow + 60'000));

  serve_tokens(http_response(200, "OK", R"({"access_token":"new-2","expires_in":null})"));
  now_ = kNow;
  // c still has the old endpoint and a cached token, so a new client is needed. Setting the clock
  // back puts the file's token exactly at the margin again, which forces a refresh.
  auto d = client();
  EXPECT_EQ(d.resolve_auth_token().value(), "new-2");
  // With a null expires_in the lifetime is taken as 3'600'000 ms; less 60'000 that gives
  // 3'540'000, so this is the last millisecond served from the cache.
  now_ = kNow + 3'539'999;  // an hour, less the margin
  EXPECT_EQ(d.resolve_auth_token().value(), "new-2");
  EXPECT_EQ(token_server_->requests().size(), 1u);
}

TEST_F(GeminiOAuth, ClientIdFromTheIdToken) {
  serve_tokens(http_response(200, "OK", R"({"access_token":"fresh"})"));
  const std::string payload = support::base64::encode_url(R"({"azp":"from-azp.apps","aud":"x"})");
  // The id_token replaces client_id in the file, so the id has to come from the middle part of
  // that token. Its azp claim is used, not its aud.
  write_creds(creds(0, true, "\"id_token\":\"h." + payload + ".sig\","));
  EXPECT_EQ(client().resolve_auth_token().value(), "fresh");
  EXPECT_THAT(token_server_->requests()[0].body, HasSubstr("client_id=from-azp.apps&"));

  OAuthCreds padded;
  padded.id_token = "h." + support::base64::encode_url_padded(R"({"azp":"a"})") + ".sig";
  // Checks the test's own input: the 11-byte payload needs one '=' when padded. Without that
  // character the refusal below would prove nothing about padding.
  ASSERT_NE(padded.id_token->find('='), std::string::npos);
  EXPECT_EQ(padded.resolve_client_id(), std::nullopt);
  OAuthCreds one_dot;
  one_dot.id_token = "h." + support::base64::encode_url(R"({"azp":"only"})");
  // A token without a third part still works, because the id is read from the second part alone.
  EXPECT_EQ(one_dot.resolve_client_id(), "only");
  for (const char* bad : {"no-dots", "h.!!!.s", "h.e30.s"}) {  // e30 is {} without azp
    OAuthCreds c;
    c.id_token = bad;
    EXPECT_EQ(c.resolve_client_id(), std::nullopt) << bad;
  }
}

TEST_F(GeminiOAuth, Failures) {
  struct Case {
    std::string file;
    std::string token_reply;  // empty: no endpoint (nothing listens)
    std::string message;
  };
  // The third row has no expiry_date at all and is still treated as expired. access_token is
  // required in the file, while a duplicate of it or a null expiry_date is refused. The byte 0xff
  // is not valid UTF-8 and is reported as a failure to read, not to parse.
  const Case cases[] = {
      {creds(0, false), "", "auth error: gemini OAuth token is expired and no refresh_token is available"},
      {creds(0, true, ""), "",
       "auth error: gemini OAuth token is expired and no client_id (or id_token with azp claim) is available in "},
      {R"({"access_token":"a","refresh_token":"r","client_id":"c"})", "",
       "auth error: gemini OAuth token is expired and no client_secret is available in "},
      {creds(0), http_response(400, "Bad Request", R"({"error":"invalid_grant"})"),
       R"(auth error: failed to refresh gemini OAuth token: {"error":"invalid_grant"})"},
      {creds(0), http_response(200, "OK", R"({"expires_in":5})"),
       "auth error: failed to parse token refresh response: missing field `access_token`"},
      {creds(0), http_response(200, "OK", R"({"access_token":7})"),
       "auth error: failed to parse token refresh response: invalid type: integer `7`, expected a string"},
      {R"({"refresh_token":"r"})", "", "failed to parse gemini auth file "},
      {R"({"access_token":"a","access_token":"b"})", "", "duplicate field `access_token`"},
      {R"({"access_token":"a","expiry_date":null})", "", "invalid type: null, expected u64"},
      {R"("just text")", "", "invalid type: string \"just text\", expected struct OAuthCreds"},
      {"\xff", "", "failed to read gemini auth file "},
  };
  for (const auto& c : cases) {
    // Without the reset, a row with no reply would reach the server of an earlier row instead of
    // the dead port.
    token_server_.reset();
    if (!c.token_reply.empty()) serve_tokens(c.token_reply);
    write_creds(c.file);
    auto token = client().resolve_auth_token();
    ASSERT_FALSE(token) << c.file;
    EXPECT_THAT(token.error().message(), HasSubstr(c.message)) << c.file;
    // These messages go on with the file's path, which differs from run to run, so the table holds
    // the part before it and the path is checked here.
    if (c.message.ends_with("available in ")) {
      EXPECT_THAT(token.error().message(), HasSubstr(path_.string()));  // the configured path, not a fixed one
    }
  }
}

TEST_F(GeminiOAuth, ARejectedTokenIsReadAgain) {
  std::atomic<int> calls{0};
  LoopbackServer gemini([&](const ReceivedRequest& r, Connection& c) {
    // calls++ runs just for requests other than the lookup, so the first stream gets the 401
    // however many lookups came before it.
    if (r.target == "/v1internal:loadCodeAssist") {
      c.write(http_response(200, "OK", R"({"cloudaicompanionProject":"p"})"));
    } else if (calls++ == 0) {
      c.write(http_response(401, "Unauthorized", R"({"error":{"status":"UNAUTHENTICATED","message":"expired"}})"));
    } else {
      c.write(sse_reply("ok"));
    }
  });
  // The expiry is an hour ahead, so time alone would not make the client drop this token; the 401
  // has to.
  write_creds(creds(kNow + 3'600'000));
  auto c =
      client_for(Credential{Credential::AuthFile{path_}}, gemini.origin(), lines_, "http://127.0.0.1:1/token", &now_);
  auto first = c.stream_message(small_request(), std::nullopt);
  // The 401 goes back to the caller. Had the client repeated the request within the same call, the
  // second reply would have been a good stream.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "api returned 401 Unauthorized (UNAUTHENTICATED): expired");
  // Another program refreshed the file meanwhile: the next request reads it.
  write_creds("{\"access_token\":\"second\",\"expiry_date\":" + std::to_string(kNow + 3'600'000) + "}");
  ASSERT_TRUE(c.stream_message(small_request(), std::nullopt));
  // The same client now sends the second token, which proves that the rejection cleared the cached
  // one. back() is the stream request, as a project lookup would come before it.
  EXPECT_EQ(gemini.requests().back().header("authorization"), "Bearer second");
}

}  // namespace
