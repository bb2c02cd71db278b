// The OpenAI-compatible client against a small HTTP server on 127.0.0.1:
// headers, retries through the shared loop, the size guard, streams and
// whole replies.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../support/loopback_server.h"
#include "../provider_test_kit.h"
#include "../recording_sink.h"
#include "api/providers/openai_compat.h"
#include "telemetry/events.h"

namespace {

using namespace api::providers::openai_compat;
using api::providers::ApiFormat;
using api::types::InputMessage;
using api::types::MessageRequest;
using api::types::OutputContentBlock;
using api::types::StreamEvent;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using velq_test::Connection;
using velq_test::http_response;
using velq_test::LoopbackServer;
using velq_test::ReceivedRequest;
using velq_test::RecordingSink;

// The retry lines and trace lines the transport writes, and its waits.
using Diagnostics = velq_test::ProviderDiagnostics;

// The base URL ends in a slash, so each request target also checks the joining. Waits and
// diagnostic lines go to d, where a test can read the retry lines.
OpenAiCompatClient client_for(const LoopbackServer& server, Diagnostics& d, ApiFormat format = ApiFormat::OpenAiCompletions,
                              std::string key = "sk-test") {
  return OpenAiCompatClient::create(std::move(key), OpenAiCompatConfig::openai())
      .with_format(format)
      .with_base_url(server.origin() + "/v1/")
      .with_sleeper(d.sleeper())
      .with_diagnostics(d.sink());
}

MessageRequest request(std::string model = "gpt-4o") { return velq_test::user_request(std::move(model), 32); }

// The head gives no length and announces Connection: close, so the body ends where the connection
// does. A stream cut short under this head therefore looks like a normal end of data, and the
// decoder has to notice it.
std::string sse_head() {
  return "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream; charset=utf-8\r\nx-request-id: prov_1\r\n"
         "Connection: close\r\n\r\n";
}

// Builds one framed chat chunk. Without a finish value the finish_reason key is absent, as in the
// middle of a reply.
std::string chunk(const json& delta, std::optional<std::string> finish = std::nullopt) {
  json choice{{"delta", delta}};
  if (finish) choice["finish_reason"] = *finish;
  return "data: " + json{{"id", "c1"}, {"choices", json::array({choice})}}.dump() + "\n\n";
}

TEST(OpenAiHttp, RetriesTwo503sThenStreams) {
  std::atomic<int> calls{0};
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) {
    // Calls 0 and 1 get the 503 and call 2 gets the stream, so three requests are expected in all.
    if (calls++ < 2) {
      c.write(http_response(503, "Service Unavailable", R"({"error":{"type":"overloaded","message":"busy"}})"));
      return;
    }
    c.write(sse_head());
    c.write(chunk(json{{"content", "Hi"}}));
    c.write(chunk(json::object(), "stop"));
    // The usage comes after the finish reason and with empty choices. The message delta must still
    // carry its 7 prompt tokens, so the closing events have to wait for this chunk.
    c.write("data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\n\n");
    c.write("data: [DONE]\n\n");
  });
  Diagnostics d;
  auto sink = std::make_shared<RecordingSink>();
  auto client = client_for(server, d);
  client.set_session_tracer(telemetry::SessionTracer("s1", sink));
  auto stream = client.stream_message(request(), std::nullopt);
  ASSERT_TRUE(stream) << stream.error().message();
  std::optional<api::error::ApiError> error;
  const auto events = velq_test::drain(*stream, &error);
  ASSERT_FALSE(error) << error->message();
  // The six events are message start, block start, one text delta, block stop, message delta and
  // message end, which puts the usage at index 4.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(std::get<api::types::MessageDeltaEvent>(events[4].value).usage.input_tokens, 7u);
  EXPECT_EQ(stream->provider_request_id(), "prov_1");

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.header("authorization"), "Bearer sk-test");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // All attempts share the id of the first one, so the retries can be traced as a single
    // request.
    EXPECT_EQ(r.header("x-request-id"), reqs[0].header("x-request-id"));
  }
  // The caller gave no id, so the client made one: "req_" and 36 characters of hex digits and
  // dashes.
  EXPECT_THAT(reqs[0].header("x-request-id").value_or(""), MatchesRegex("req_[0-9a-f-]{36}"));
  const json body = json::parse(reqs[0].body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));

  // No id from the caller means no trace line, so these two retry lines are the whole output. The
  // wait is drawn from a range that doubles, 1 to 2 seconds and then 2 to 4.
  ASSERT_EQ(d.lines.size(), 2u);
  EXPECT_THAT(d.lines[0], MatchesRegex("  \u27f3 retry 1/8 in [1-2]s \u2014 503 Service Unavailable: busy\n"));
  EXPECT_THAT(d.lines[1], MatchesRegex("  \u27f3 retry 2/8 in [2-4]s \u2014 503 Service Unavailable: busy\n"));
  EXPECT_EQ(sink->of<telemetry::HttpRequestFailed>().size(), 2u);
  EXPECT_EQ(sink->of<telemetry::HttpRequestSucceeded>().size(), 1u);
  const auto usage = sink->of<telemetry::ResponseUsage>();
  ASSERT_EQ(usage.size(), 1u);  // once, at the end
  // Asking again after the end gives an empty value and must not record the usage a second time.
  EXPECT_EQ(stream->next_event().value(), std::nullopt);
  EXPECT_EQ(sink->of<telemetry::ResponseUsage>().size(), 1u);
}

TEST(OpenAiHttp, UnauthorizedIsNotRetried) {
  // This reply names its id in request-id and not in x-request-id; the trace in the message below
  // shows that this header is read too.
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) {
    c.write(http_response(401, "Unauthorized",
                          R"({"error":{"message":"bad key","type":"invalid_request_error","code":"invalid_api_key"}})",
                          {{"request-id", "prov_401"}}));
  });
  Diagnostics d;
  auto stream = client_for(server, d).stream_message(request(), std::string("trace-7"));
  ASSERT_FALSE(stream);
  // The trace is the provider's id, not the "trace-7" that the caller sent. The type goes in
  // parentheses, and the code "invalid_api_key" does not appear.
  EXPECT_EQ(stream.error().message(),
            "api returned 401 Unauthorized (invalid_request_error) [trace prov_401]: bad key");
  const auto* api = stream.error().get_if<api::error::Api>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->suggested_action, "Check API key is set correctly and has not expired");
  EXPECT_FALSE(api->retryable);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("x-request-id"), "trace-7");
  // An id given by the caller is logged once before sending. As this is the sole line, no retry
  // was announced.
  EXPECT_EQ(d.lines, std::vector<std::string>{"[TRACE-ID] Sending request with X-Request-ID: trace-7\n"});
}

TEST(OpenAiHttp, ErrorBodiesThatAreNoEnvelopeAndExhaustedRetries) {
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) {
    // Plain text is no error envelope, so the message shows the body as it came.
    c.write(http_response(500, "Internal Server Error", "upstream exploded"));
  });
  Diagnostics d;
  // Two retries after the first try make three attempts, which both the message and the request
  // count have to show. The short waits replace the default ones.
  auto client = client_for(server, d).with_retry_policy({std::chrono::milliseconds(1), std::chrono::milliseconds(2), 2});
  auto sent = client.send_request(request(), std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "api failed after 3 attempts: api returned 500 Internal Server Error: upstream exploded");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(OpenAiHttp, ErrorBodiesAreReadToOneMebibyte) {
  // 3u << 20 is 3145728 bytes, three times the one mebibyte that is read from an error body.
  const std::string huge(3u << 20, 'x');
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) {
    c.write(http_response(400, "Bad Request", huge));
  });
  Diagnostics d;
  auto sent = client_for(server, d).send_request(request(), std::nullopt);
  ASSERT_FALSE(sent);
  const auto* api = sent.error().get_if<api::error::Api>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status, 400);
  // The kept body must be an exact prefix of what was sent: cut at the limit, with nothing added
  // to mark the cut.
  EXPECT_EQ(api->body, huge.substr(0, api::http_transport::kMaxErrorBodyBytes));
}

TEST(OpenAiHttp, BodySizeGuardSendsNothing) {
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) { c.write(http_response(500, "No", "")); });
  Diagnostics d;
  auto client = client_for(server, d);
  MessageRequest r = request();
  r.system = "a";
  // Each further ASCII letter of the system text adds one byte to the body.
  const std::size_t one_letter = client.build_body(r).dump().size();
  r.system = std::string(104857600 + 1 - one_letter + 1, 'a');
  auto sent = client.send_request(r, std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "request body size (104857601 bytes) exceeds OpenAI limit (104857600 bytes); reduce prompt length or "
            "context before retrying");
  // The server would have answered with a 500, so the empty list is what proves that the check
  // comes before any sending.
  EXPECT_TRUE(server.requests().empty());
}

TEST(OpenAiHttp, ABodyOfExactlyTheLimitIsSent) {
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) {
    // The reply has neither a finish reason nor usage, and it is accepted all the same.
    c.write(http_response(200, "OK", R"({"id":"r","model":"m","choices":[{"message":{"role":"assistant","content":"ok"}}]})"));
  });
  Diagnostics d;
  auto config = OpenAiCompatConfig::openai();
  // The body is measured with the same key and config as the real client. The base URL set later
  // is no part of the body and does not change its size.
  const auto probe = OpenAiCompatClient::create("k", config).build_body(request());
  config.max_request_body_bytes = probe.dump().size();
  auto client = OpenAiCompatClient::create("k", config).with_base_url(server.origin());
  ASSERT_TRUE(client.send_message(request(), std::nullopt));
  // Lowering the limit by one byte makes the same body too large. The config is changed between
  // the two create calls because each client is built from its state at that point.
  config.max_request_body_bytes -= 1;
  auto smaller = OpenAiCompatClient::create("k", config).with_base_url(server.origin());
  EXPECT_FALSE(smaller.send_message(request(), std::nullopt));
  // One request in total means the smaller client was stopped before it sent anything.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(OpenAiHttp, CredentialsWithLineBreaksAreRefused) {
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) { c.write(http_response(500, "No", "")); });
  Diagnostics d;
  // A line break would end the authorization header early and turn the rest of the key into a
  // header of its own. The NUL case passes a length of 4, since std::string would otherwise stop
  // at the NUL and keep just "sk".
  for (std::string key : {std::string("sk\r\nX-Evil: 1"), std::string("sk\n"), std::string("sk\0x", 4)}) {
    auto sent = client_for(server, d, ApiFormat::OpenAiCompletions, key).send_request(request(), std::nullopt);
    // create accepts such a key here; the refusal comes from the send.
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message(), HasSubstr("refusing to send it"));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(OpenAiHttp, CutStreamsAreErrors) {
  struct Case {
    ApiFormat format;
    std::string body;
    std::string error;
    // Counts the events handed out before the error. It is 3 in every row: message start, block
    // start and one text delta, with no closing events after them.
    std::size_t events_before;
  };
  // Some rows end between events and others in the middle of one, such as after "data: [DO". The
  // unfinished piece must not be decoded or reported as a parse failure. In the last row the
  // stream carries an error payload, and its code 429 becomes the status.
  const Case cases[] = {
      {ApiFormat::OpenAiCompletions, chunk(json{{"content", "partial"}}),
       "http error: chat completions stream ended before a finish reason or [DONE]", 3},
      {ApiFormat::OpenAiResponses,
       "event: response.created\ndata: {\"id\":\"r\"}\n\nevent: response.output_text.delta\ndata: {\"delta\":\"x\"}\n\n",
       "http error: responses stream ended before response.completed", 3},
      // Cut inside an event: the same failure as a cut between events.
      {ApiFormat::OpenAiCompletions, chunk(json{{"content", "partial"}}) + "data: {\"id\":\"c1\",\"choi",
       "http error: chat completions stream ended before a finish reason or [DONE]", 3},
      {ApiFormat::OpenAiCompletions, chunk(json{{"content", "partial"}}) + "data: [DO",
       "http error: chat completions stream ended before a finish reason or [DONE]", 3},
      {ApiFormat::OpenAiResponses,
       "event: response.created\ndata: {\"id\":\"r\"}\n\nevent: response.output_text.delta\ndata: {\"delta\":\"x\"}\n\n"
       "event: response.completed\ndata: {\"response\":{\"sta",
       "http error: responses stream ended before response.completed", 3},
      {ApiFormat::OpenAiCompletions, chunk(json{{"content", "a"}}) + "data: {\"error\":{\"message\":\"quota\",\"code\":429}}\n\n",
       // Without a type the message shows the payload whole.
       R"(api returned 429 Too Many Requests: {"error":{"message":"quota","code":429}})", 3},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const ReceivedRequest&, Connection& conn) {
      conn.write(sse_head());
      conn.write(c.body);
    });
    Diagnostics d;
    auto stream = client_for(server, d, c.format).stream_message(request(), std::nullopt);
    // The 200 head has already arrived, so opening the stream succeeds and the failure shows up
    // while reading.
    ASSERT_TRUE(stream) << stream.error().message();
    std::optional<api::error::ApiError> error;
    const auto events = velq_test::drain(*stream, &error);
    EXPECT_EQ(events.size(), c.events_before) << c.error;
    ASSERT_TRUE(error) << c.error;
    EXPECT_EQ(error->message(), c.error);
    // The error stays: a caller that asks again does not see a complete reply.
    auto again = stream->next_event();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), c.error);
  }
}

TEST(OpenAiHttp, ABodyReadFailureIsRecorded) {
  // The head promises 5000 bytes and the handler writes far fewer before the connection ends. The
  // HTTP layer itself reports a failure here, unlike in the cut streams above, where no length was
  // given.
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n");
    c.write(chunk(json{{"content", "a"}}));
    // The pause makes it likely that the two chunks arrive in separate reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.write(chunk(json{{"content", "b"}}));
  });
  Diagnostics d;
  auto sink = std::make_shared<RecordingSink>();
  auto client = client_for(server, d);
  client.set_session_tracer(telemetry::SessionTracer("s1", sink));
  auto stream = client.stream_message(request("my-model"), std::nullopt);
  ASSERT_TRUE(stream);
  std::optional<api::error::ApiError> error;
  velq_test::drain(*stream, &error);
  ASSERT_TRUE(error);
  EXPECT_THAT(error->message(), ::testing::StartsWith("http error: "));
  std::vector<telemetry::TraceRecord> records;
  // The sink may hold other trace records as well, so they are filtered by name before they are
  // counted.
  for (auto& t : sink->of<telemetry::TraceRecord>()) {
    if (t.name == "stream_error") records.push_back(t);
  }
  ASSERT_EQ(records.size(), 1u);
  const auto& a = records[0].attributes.get();
  // This reply has no x-request-id header, so the record says "unknown" instead of leaving the
  // attribute out. The model is the one the request asked for.
  EXPECT_EQ(a["request_id"], "unknown");
  EXPECT_EQ(a["model"], "my-model");
  // How many reads the body takes depends on timing, so the count is compared with the stream's
  // own. The number of events is fixed at two, one for each complete chunk.
  EXPECT_EQ(a["chunks_read"], stream->chunks_read());
  EXPECT_EQ(a["sse_events_read"], 2);
  EXPECT_EQ(a["stream_finished"], false);
  EXPECT_EQ(a["error_message"], error->message());
}

TEST(OpenAiHttp, WholeChatReplies) {
  std::atomic<int> calls{0};
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) {
    // Each call to send_message is expected to use up one case. If the second one were sent again,
    // the default branch would answer it and the error checked below would be a different one.
    switch (calls++) {
      case 0:
        c.write(http_response(200, "OK",
                              R"({"id":"r1","model":"m","choices":[{"message":{"role":"assistant","content":"ok"},)"
                              R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})",
                              {{"x-request-id", "prov_9"}}));
        return;
      case 1:
        c.write(http_response(200, "OK", R"({"error":{"message":"later","code":429,"type":"rate"}})",
                              {{"x-request-id", "prov_10"}}));
        return;
      default:
        c.write(http_response(200, "OK", R"({"id":"r1","choices":[]})"));
    }
  });
  Diagnostics d;
  auto sink = std::make_shared<RecordingSink>();
  auto client = client_for(server, d);
  client.set_session_tracer(telemetry::SessionTracer("s1", sink));
  MessageRequest r = request();
  r.stream = true;  // a whole reply is asked for all the same
  auto ok = client.send_message(r, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().message();
  // send_message turns streaming off in the body even though the request had it on.
  EXPECT_EQ(json::parse(server.requests()[0].body)["stream"], false);
  // The id from the header goes into request_id, and the provider's finish reason "stop" becomes
  // "end_turn".
  EXPECT_EQ(ok->request_id, "prov_9");
  EXPECT_EQ(ok->stop_reason, "end_turn");
  EXPECT_EQ(std::get<OutputContentBlock::Text>(ok->content.at(0).value).text, "ok");
  ASSERT_EQ(sink->of<telemetry::ResponseUsage>().size(), 1u);

  auto in_body = client.send_message(request(), std::nullopt);
  ASSERT_FALSE(in_body);
  // The HTTP status was 200, so the 429 comes from the error's code field. Such an error is not
  // retryable, whatever its code says.
  EXPECT_EQ(in_body.error().message(), "api returned 429 Too Many Requests (rate) [trace prov_10]: later");
  EXPECT_FALSE(in_body.error().is_retryable());

  // This body has no model, and the error has to name both the provider and the missing field so
  // that the bad reply can be recognized.
  auto unreadable = client.send_message(request(), std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(), HasSubstr("OpenAI"));
  EXPECT_THAT(unreadable.error().message(), HasSubstr("missing field `model`"));
}

TEST(OpenAiHttp, WholeResponsesRepliesFoldTheStream) {
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) {
    c.write(sse_head());
    c.write("event: response.created\ndata: {\"id\":\"resp_1\",\"model\":\"m\"}\n\n");
    c.write("event: response.output_item.added\ndata: {\"output_index\":0,\"item\":"
            "{\"type\":\"function_call\",\"call_id\":\"call_1\",\"name\":\"read_file\"}}\n\n");
    // The two argument deltas are broken JSON on their own. Joined they read {"path":"a"}, so the
    // input can be parsed only once the pieces are put together.
    c.write("event: response.function_call_arguments.delta\ndata: {\"output_index\":0,\"delta\":\"{\\\"path\\\":\"}\n\n");
    c.write("event: response.function_call_arguments.delta\ndata: {\"output_index\":0,\"delta\":\"\\\"a\\\"}\"}\n\n");
    // No event closes the tool item before this one, so response.completed also has to finish the
    // open block and its input.
    c.write("event: response.completed\ndata: {\"response\":{\"usage\":{\"input_tokens\":4,\"output_tokens\":2}}}\n\n");
  });
  Diagnostics d;
  auto client = client_for(server, d, ApiFormat::OpenAiResponses);
  auto reply = client.send_message(request(), std::nullopt);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(server.requests()[0].target, "/v1/responses");
  // In this format a whole reply is still asked for as a stream, which the client reads to its end
  // and folds into one message.
  EXPECT_EQ(json::parse(server.requests()[0].body)["stream"], true);
  // The two ids have different sources: resp_1 comes from the created event and prov_1 from the
  // response header.
  EXPECT_EQ(reply->id, "resp_1");
  EXPECT_EQ(reply->request_id, "prov_1");
  // No event states a stop reason; tool_use follows from the function call in the output.
  EXPECT_EQ(reply->stop_reason, "tool_use");
  EXPECT_EQ(reply->usage.input_tokens, 4u);
  ASSERT_EQ(reply->content.size(), 1u);
  EXPECT_EQ(std::get<OutputContentBlock::ToolUse>(reply->content[0].value).input.get(), json({{"path", "a"}}));
}

}  // namespace

namespace {

using api::providers::Credential;
using api::providers::ProviderKind;
using api::providers::ResolvedProvider;

// Sets just the fields these tests vary, plus a fixed model; the rest of the provider record keeps
// its defaults.
ResolvedProvider openai_with(Credential credential, ApiFormat format, ProviderKind kind, std::string base_url) {
  ResolvedProvider r;
  r.credential = std::move(credential);
  r.base_url = std::move(base_url);
  r.model = "gpt-4o";
  r.api_format = format;
  r.provider_kind = kind;
  return r;
}

TEST(OpenAiProviderFactory, BuildsBothFormatsForEveryKindButCodex) {
  struct Case {
    Credential credential;
    ApiFormat format;
    ProviderKind kind;
    std::string key;
  } cases[] = {
      {Credential{Credential::ApiKey{"sk-1"}}, ApiFormat::OpenAiCompletions, ProviderKind::OpenAi, "sk-1"},
      {Credential{Credential::Token{"tok"}}, ApiFormat::OpenAiResponses, ProviderKind::Xai, "tok"},
      {Credential{Credential::None{}}, ApiFormat::OpenAiCompletions, ProviderKind::Anthropic, ""},
  };
  for (const auto& c : cases) {
    auto p = api::provider::make_provider(openai_with(c.credential, c.format, c.kind, "http://h/v1"), {});
    ASSERT_TRUE(p) << p.error().message();
    // The provider is reached through its general interface, so client_of is needed to look at the
    // client inside. The null check has to stop the test before the pointer is used.
    const auto* client = client_of(**p);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->api_key(), c.key);
    EXPECT_EQ(client->format(), c.format);
    EXPECT_EQ(client->base_url(), "http://h/v1");  // not the environment's, not the default
    // The name stays "OpenAI" for the Xai and Anthropic kinds too, so the kind does not select
    // another config here.
    EXPECT_EQ(client->config().provider_name, "OpenAI");
    EXPECT_EQ(client->transport().retry_policy.max_retries, 8u);
    EXPECT_EQ((*p)->take_last_prompt_cache_record(), std::nullopt);
  }
  // An auth file is refused when the provider is built, with a configuration error, before there
  // is a client that could send anything.
  auto file = api::provider::make_provider(
      openai_with(Credential{Credential::AuthFile{"/x"}}, ApiFormat::OpenAiCompletions, ProviderKind::OpenAi, ""), {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "provider configuration error: auth file credential not supported for OpenAI-compat providers");
  // The factory reports a key with a line break at once, whereas a client made directly with
  // create reports it when it sends.
  auto broken = api::provider::make_provider(
      openai_with(Credential{Credential::ApiKey{"a\nb"}}, ApiFormat::OpenAiCompletions, ProviderKind::OpenAi, ""), {});
  EXPECT_FALSE(broken);
}

// The provider seam streams and sends through the client it built.
TEST(OpenAiProviderFactory, StreamsThroughTheSeamWithTheSessionTracer) {
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) {
    c.write(sse_head());
    // Content and finish reason share one chunk here, yet the result is still a text delta
    // followed by the closing events.
    c.write(chunk(json{{"content", "seam"}}, "stop"));
    c.write("data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1}}\n\n");
    c.write("data: [DONE]\n\n");
  });
  auto sink = std::make_shared<RecordingSink>();
  api::provider::ProviderOptions options;
  // The tracer travels in the options, not through set_session_tracer, so the usage record at the
  // end shows that the factory passed it on to the client.
  options.tracer = telemetry::SessionTracer("s1", sink);
  auto p = api::provider::make_provider(openai_with(Credential{Credential::ApiKey{"k"}}, ApiFormat::OpenAiCompletions,
                                                    ProviderKind::OpenAi, server.origin() + "/v1"),
                                        std::move(options));
  ASSERT_TRUE(p);
  auto stream = (*p)->stream_message(request(), std::nullopt, std::nullopt);
  ASSERT_TRUE(stream) << stream.error().message();
  std::size_t events = 0;
  for (;;) {
    auto e = (*stream)->next_event();
    ASSERT_TRUE(e) << e.error().message();
    // There are two layers to test: the outer result tells of an error, and an empty value inside
    // a good result marks the end of the stream.
    if (!*e) break;
    ++events;
  }
  // Again message start, block start, delta, block stop, message delta and message end; the usage
  // chunk and [DONE] add no events of their own.
  EXPECT_EQ(events, 6u);
  EXPECT_EQ((*stream)->provider_request_id(), "prov_1");
  EXPECT_EQ(sink->of<telemetry::ResponseUsage>().size(), 1u);
}

}  // namespace
