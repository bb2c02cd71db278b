// The Codex client against a small HTTP server on 127.0.0.1: the URL, the
// headers in order, error replies and retries, telemetry masking, the fold
// of a stream into one response, and the credentials the factory takes.
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../support/loopback_server.h"
#include "../provider_test_kit.h"
#include "../recording_sink.h"
#include "api/providers/codex.h"
#include "telemetry/events.h"

namespace {

namespace fs = std::filesystem;
using namespace api::providers::codex;
using api::providers::ApiFormat;
using api::providers::Credential;
using api::providers::ProviderKind;
using api::providers::ResolvedProvider;
using api::types::InputMessage;
using api::types::MessageRequest;
using api::types::OutputContentBlock;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velq_test::Connection;
using velq_test::http_response;
using velq_test::LoopbackServer;
using velq_test::ReceivedRequest;
using velq_test::RecordingSink;

using Lines = velq_test::ProviderDiagnostics;

// The token is fixed and the account id defaults to empty, which still sends the account header,
// with an empty value. Backoff waits and diagnostic text both go through the caller's Lines, so a
// test can count the retry lines afterwards.
CodexClient client_for(std::string base, Lines& lines, std::string account = "") {
  return CodexClient::create(std::move(base), "tok-123", std::move(account))
      .with_sleeper(lines.sleeper())
      .with_diagnostics(lines.sink());
}

MessageRequest small_request() { return velq_test::user_request("gpt-5-codex", 128); }

std::string event(const std::string& name, const json& data) { return velq_test::sse_event(name, data); }

// A raw reply without a content-length, so the closed connection marks the end of the body. The
// call's arguments come in two pieces, {"path": and "a"}, neither of which is valid JSON alone; a
// test that sees {"path":"a"} knows they were joined. The argument deltas carry the call's output
// index, 1, which is what ties them to it.
std::string reply() {
  return "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nConnection: close\r\n\r\n" +
         event("response.created", {{"id", "resp_9"}, {"model", "gpt-5-codex"}}) +
         event("response.output_text.delta", {{"delta", "Hi "}}) +
         event("response.output_text.delta", {{"delta", "there"}}) +
         event("response.output_item.added",
               {{"output_index", 1}, {"item", {{"type", "function_call"}, {"call_id", "c1"}, {"name", "read_file"}}}}) +
         event("response.function_call_arguments.delta", {{"output_index", 1}, {"delta", "{\"path\":"}}) +
         event("response.function_call_arguments.delta", {{"output_index", 1}, {"delta", "\"a\"}"}}) +
         event("response.completed", {{"response", {{"usage", {{"input_tokens", 5}, {"output_tokens", 3}}}}}});
}

TEST(CodexClient, CheckResponse) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string message;
    bool retryable;
  };
  // An error object with both a type and a message is shown as (type): message. The other bodies
  // here, plain text and JSON of another shape alike, follow the status unchanged. Being retryable
  // is a choice of single statuses, not of the 5xx range: 429, 500, 502 and 503 are, while 501,
  // 504, 408 and 409 are not.
  const Case cases[] = {
      {429, R"({"error":{"type":"usage_limit_reached","message":"try later"}})",
       "api returned 429 Too Many Requests (usage_limit_reached): try later", true},
      {400, R"({"detail":"bad"})", R"(api returned 400 Bad Request: {"detail":"bad"})", false},
      {400, "not json", "api returned 400 Bad Request: not json", false},
      {500, R"({"error":{"message":"boom"}})",
       R"(api returned 500 Internal Server Error: {"error":{"message":"boom"}})", true},
      {502, "", "api returned 502 Bad Gateway: ", true},
      {503, "", "api returned 503 Service Unavailable: ", true},
      {501, "", "api returned 501 Not Implemented: ", false},
      {504, "", "api returned 504 Gateway Timeout: ", false},
      {408, "", "api returned 408 Request Timeout: ", false},
      {409, "", "api returned 409 Conflict: ", false},
  };
  for (const auto& c : cases) {
    // The reply carries a request id, yet the expected texts have no trace part, so the id must
    // stay out of the message.
    const auto e = check_codex_response(c.status, {{"x-request-id", "r"}}, c.body);
    EXPECT_EQ(e.message(), c.message) << c.status;
    EXPECT_EQ(e.is_retryable(), c.retryable) << c.status;
    EXPECT_EQ(e.get_if<api::error::Api>()->suggested_action, std::nullopt);
  }
  // The message counts without a type (for the retry line).
  EXPECT_EQ(check_codex_response(500, {}, R"({"error":{"message":"boom"}})").get_if<api::error::Api>()->message,
            "boom");
}

TEST(CodexClient, HeadersInOrderAndTheFoldedResponse) {
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) { c.write(reply()); });
  Lines lines;
  auto sink = std::make_shared<RecordingSink>();
  auto client = client_for(server.origin() + "/v1", lines);
  client.set_session_tracer(telemetry::SessionTracer("s1", sink));
  // No request id is given here, but the header list below still expects x-request-id.
  auto response = client.send_message(small_request(), std::nullopt);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->id, "resp_9");
  // The reply names no stop reason; tool_use follows from the function call in it.
  EXPECT_EQ(response->stop_reason, "tool_use");
  EXPECT_EQ(response->usage.output_tokens, 3u);
  ASSERT_EQ(response->content.size(), 2u);
  EXPECT_EQ(std::get<OutputContentBlock::Text>(response->content[0].value).text, "Hi there");
  EXPECT_EQ(std::get<OutputContentBlock::ToolUse>(response->content[1].value).input.get(), json({{"path", "a"}}));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/responses");
  std::vector<std::string> names;
  for (const auto& [k, v] : reqs[0].headers) {
    // Host and content-length are left out so that the order check covers the remaining headers
    // alone.
    if (k != "host" && k != "content-length") names.push_back(k);
  }
  // ElementsAre fails on a missing, extra or moved header. The account header keeps its place in
  // the list even though the account id is empty.
  EXPECT_THAT(names, ElementsAre("content-type", "authorization", "chatgpt-account-id", "openai-beta", "originator",
                                 "x-request-id"));
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].header("chatgpt-account-id"), "");
  EXPECT_EQ(reqs[0].header("openai-beta"), "responses=experimental");
  EXPECT_EQ(reqs[0].header("originator"), "codex_cli_rs");
  const json body = json::parse(reqs[0].body);
  // Even the call that returns one whole response asks the server for a stream and folds it.
  EXPECT_EQ(body["stream"], true);
  // contains is also true for a null value, so the key itself must be absent.
  EXPECT_FALSE(body.contains("max_output_tokens"));

  const auto debug = sink->of<telemetry::HttpRequestDebug>();
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].headers.get()["authorization"], "Bearer ... (hidden)");  // short secrets show nothing
  // The recorded path includes the /v1 that came with the base URL.
  EXPECT_EQ(sink->of<telemetry::HttpRequestStarted>()[0].path, "/v1/responses");
}

TEST(CodexClient, AccountIdIsMaskedInRecordsAndRetriesFollowThePolicy) {
  std::atomic<int> calls{0};
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) {
    // The counter reads 0 and 1 for the two refused attempts and 2 for the one that gets the
    // stream, so success takes three requests.
    if (calls++ < 2) {
      c.write(http_response(429, "Too Many Requests", R"({"error":{"type":"rate_limit","message":"slow"}})"));
      return;
    }
    c.write(reply());
  });
  Lines lines;
  auto sink = std::make_shared<RecordingSink>();
  auto client = client_for(server.origin(), lines, "acct-0123456789abcdef");
  client.set_session_tracer(telemetry::SessionTracer("s1", sink));
  // The retries happen inside this call: once it returns a stream, the two refusals are already
  // over.
  auto stream = client.stream_message(small_request(), std::string("trace-1"));
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(server.requests().size(), 3u);
  // A retry must repeat the caller's request id and account id; a fresh id for a later attempt
  // would fail here.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("x-request-id"), "trace-1");
    EXPECT_EQ(r.header("chatgpt-account-id"), "acct-0123456789abcdef");
  }
  // Every attempt's record shows none of the id, as for a key.
  const auto debug = sink->of<telemetry::HttpRequestDebug>();
  ASSERT_EQ(debug.size(), 3u);
  // The server received the full id above, so masking must change the record and leave the sent
  // header as it was.
  for (const auto& d : debug) EXPECT_EQ(d.headers.get()["chatgpt-account-id"], "... (hidden)");
  int retries = 0;
  // find gives npos when the text is absent, so each comparison adds 0 or 1. The text looked for
  // has no (rate_limit) part, unlike the error's own message. The third attempt succeeds and adds
  // no such line, hence two.
  for (const auto& l : lines.lines) retries += l.find("429 Too Many Requests: slow") != std::string::npos;
  EXPECT_EQ(retries, 2);
}

TEST(CodexClient, NonRetryableErrorAndAStreamCutShort) {
  LoopbackServer refused([&](const ReceivedRequest&, Connection& c) {
    c.write(http_response(401, "Unauthorized", R"({"error":{"type":"invalid_token","message":"expired"}})"));
  });
  Lines lines;
  auto sent = client_for(refused.origin(), lines).stream_message(small_request(), std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "api returned 401 Unauthorized (invalid_token): expired");
  // A 401 is not retried, so the server sees a single request.
  EXPECT_EQ(refused.requests().size(), 1u);

  LoopbackServer cut([&](const ReceivedRequest&, Connection& c) {
    // The status is 200 and both frames are well formed; what is missing is response.completed
    // before the connection closes.
    c.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nConnection: close\r\n\r\n" +
            event("response.created", {{"id", "r"}}) + event("response.output_text.delta", {{"delta", "x"}}));
  });
  // The text x has already arrived, but a cut stream must give an error and not a partial
  // response.
  auto folded = client_for(cut.origin(), lines).send_message(small_request(), std::nullopt);
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().message(), "http error: codex stream ended before response.completed");
}

// ---- credentials ----

class CodexCredentialsTest : public ::testing::Test {
 protected:
  // The process id and the test name are part of the path, so test processes running side by side
  // do not overwrite each other's auth.json.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velq-codex-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The name is the same for each call, so a new text replaces the last one and two auth files
  // cannot exist at once within a test. The temporary ofstream is destroyed at the end of its
  // statement, which flushes the text before the path is handed out.
  fs::path file(const std::string& text) {
    const fs::path p = dir_ / "auth.json";
    std::ofstream(p) << text;
    return p;
  }
  fs::path dir_;
};

// Everything but the credential is fixed, so a difference between two results comes from the
// credential alone.
ResolvedProvider resolved(Credential credential) {
  return ResolvedProvider{std::move(credential), "https://chatgpt.example/backend-api/codex", "gpt-5-codex",
                          ApiFormat::OpenAiResponses, ProviderKind::Codex};
}

TEST_F(CodexCredentialsTest, TheFactoryTable) {
  struct Case {
    std::string name;
    Credential credential;
    std::string account;  // when it builds
    std::string error;    // when it does not
  };
  // The auth file is written while this table is built, not when its row runs. That works because
  // no other row writes a file; a second file row would replace the first one's text before the
  // loop starts.
  const std::vector<Case> cases = {
      {"token", Credential{Credential::Token{"t"}}, "", ""},
      {"tokens object", Credential{Credential::AuthFile{file(R"({"tokens":{"access_token":"a","account_id":"acc"}})")}},
       "acc", ""},
  };
  for (const auto& c : cases) {
    auto client = client_from_resolved(resolved(c.credential));
    ASSERT_TRUE(client) << c.name << ": " << client.error().message();
    EXPECT_EQ(client->account_id(), c.account) << c.name;
    EXPECT_EQ(client->base_url(), "https://chatgpt.example/backend-api/codex");
  }
  // An empty error means the client must build. An account id that is not a string counts as
  // absent, but a token that is not a string is an error. Once a tokens object is present the
  // outer access_token is not used as a fallback. The \n and \r are JSON escapes that become real
  // line breaks on parsing; they are refused because both values are sent as HTTP header values.
  const std::pair<std::string, std::string> files[] = {
      {R"({"access_token":"a","account_id":7})", ""},
      {R"({"tokens":{"id_token":"x"},"access_token":"outer"})", "codex auth file missing 'access_token' field"},
      {R"({"access_token":5})", "codex auth file missing 'access_token' field"},
      {R"(["a"])", "codex auth file missing 'access_token' field"},
      {"{oops", "failed to parse codex auth file "},
      {R"({"access_token":"a\nb"})", "the codex access token or account id contains a line break"},
      {R"({"access_token":"a","account_id":"x\r"})", "the codex access token or account id contains a line break"},
  };
  for (const auto& [text, error] : files) {
    // Rewrites auth.json for this row, so the client has to be built before the next row runs.
    auto client = client_from_resolved(resolved(Credential{Credential::AuthFile{file(text)}}));
    if (error.empty()) {
      ASSERT_TRUE(client) << text << ": " << client.error().message();
      EXPECT_EQ(client->account_id(), "") << text;
      continue;
    }
    ASSERT_FALSE(client) << text;
    EXPECT_THAT(client.error().message(), HasSubstr("provider configuration error: " + error)) << text;
  }
  // This name is never written in the test directory, so the read itself fails, and the system's
  // reason must be part of the message.
  auto missing = client_from_resolved(resolved(Credential{Credential::AuthFile{dir_ / "none.json"}}));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("failed to read codex auth file "));
  EXPECT_THAT(missing.error().message(), HasSubstr("No such file or directory"));
  // An API key is refused just like no credential at all, with the same text.
  for (Credential c : {Credential{Credential::ApiKey{"k"}}, Credential{Credential::None{}}}) {
    auto refused = client_from_resolved(resolved(c));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "provider configuration error: codex provider requires authFile or token credential");
  }
}

}  // namespace
