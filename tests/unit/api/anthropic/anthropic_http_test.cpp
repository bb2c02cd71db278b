// The Anthropic client against a small HTTP server on 127.0.0.1.
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../support/loopback_server.h"
#include "../provider_test_kit.h"
#include "../recording_sink.h"
#include "api/provider.h"
#include "api/providers/anthropic.h"
#include "api/providers/anthropic_body.h"
#include "json/write.h"
#include "support/build_info.h"
#include "support/crypto.h"
#include "support/time.h"
#include "telemetry/events.h"

namespace {

using namespace api::providers::anthropic;
using api::types::InputMessage;
using api::types::MessageRequest;
using api::types::StreamEvent;
using nlohmann::json;
using velq_test::Connection;
using velq_test::http_response;
using velq_test::LoopbackServer;
using velq_test::ReceivedRequest;
using velq_test::RecordingSink;

// A model the capability table does not know: no token count is asked for.
constexpr const char* kUnknownModel = "test-model";
// 200000-token window.
constexpr const char* kKnownModel = "claude-sonnet-4-6";

// The prompt cache's key of a body as sent: the SHA-256 of the body with
// its tool list's text replaced by that text's own SHA-256.
std::string cache_key_of(const std::string& body) {
  // The text replaced is found by writing the parsed tool list out again, so the body's own tool
  // list must read exactly as this writer renders it. The search runs from the end and takes the
  // last match.
  std::string keyed = body;
  const json parsed = json::parse(body);
  if (parsed.contains("tools")) {
    const std::string tools = "\"tools\":" + ::json::dump(parsed["tools"]);
    const std::size_t at = keyed.rfind(tools);
    EXPECT_NE(at, std::string::npos);
    // The prefix "tools": with its quotes and colon is 8 characters long, so substr(8) is the
    // list's text alone. The key stays in place and the raw digest bytes, not their hex form, take
    // the list's place before the outer hash is made.
    const auto digest = support::crypto::sha256(tools.substr(8));
    keyed.replace(at + 8, tools.size() - 8, reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return "v1-" + support::crypto::sha256_hex(keyed);
}

// The default of 100 output tokens leaves ample room in the known model's window, so a test meets
// the window guard only by asking for more.
MessageRequest request_for(std::string model, std::uint32_t max_tokens = 100) {
  return velq_test::user_request(std::move(model), max_tokens);
}

using Sleeps = velq_test::ProviderDiagnostics;

// With a recorder given, each wait between retries goes through its sleeper and can be read back
// from waits. Callers declare the recorder before the client, so it outlives the client that uses
// it.
AnthropicClient client_for(const LoopbackServer& server, Sleeps* sleeps = nullptr) {
  // Uses an API key, not a bearer token, which is why the header test expects x-api-key and no
  // authorization header.
  auto c = AnthropicClient::from_auth(AuthSource{AuthSource::ApiKeyHeader{"test-key"}}, false)
               .with_base_url(server.origin() + "//");  // trailing slashes collapse
  if (sleeps) c = std::move(c).with_sleeper(sleeps->sleeper());
  return c;
}

std::string sse(std::string_view type, const json& data) { return velq_test::sse_event(type, data); }

// A scripted reply of six events: message_start, block start, one text delta, block stop,
// message_delta and message_stop. Without the stop there are five. The tests count on these
// numbers, so an event added here changes their expected sizes.
std::string stream_body(bool with_stop = true) {
  std::string body;
  body += sse("message_start",
              {{"type", "message_start"},
               {"message",
                {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()},
                 {"model", kUnknownModel}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                 {"usage", {{"input_tokens", 3}, {"output_tokens", 0}}}}}});
  body += sse("content_block_start",
              {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  body += sse("content_block_delta", {{"type", "content_block_delta"},
                                      {"index", 0},
                                      {"delta", {{"type", "text_delta"}, {"text", "Hello"}}}});
  // An SSE comment frame carries no event. It sits between two real frames to show that the parser
  // skips it without handing out an empty event or losing the next one.
  body += ": keep-alive comment\n\n";
  body += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  // The final usage differs from the one in message_start (9 output tokens against 0, plus the
  // cache counts), so a test can tell which of the two events was recorded.
  body += sse("message_delta", {{"type", "message_delta"},
                                {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                {"usage",
                                 {{"input_tokens", 3},
                                  {"output_tokens", 9},
                                  {"cache_creation_input_tokens", 30},
                                  {"cache_read_input_tokens", 40}}}});
  if (with_stop) body += "event: message_stop\ndata: {\"type\":\"message_stop\"}";  // last frame unterminated
  return body;
}

// Writes the body in small pieces so frames straddle chunks.
void write_streamed(Connection& conn, std::string_view body) {
  // No content length is sent, so the closing of the connection is what ends the body. For an
  // empty body the loop below does not run and the client sees headers alone.
  conn.write(
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nrequest-id: req_srv\r\nConnection: close\r\n\r\n");
  // Pieces start at 0, 37, 74 and so on, and substr shortens the last one. The pause makes it
  // likely that the pieces arrive apart instead of being joined into one read.
  for (std::size_t i = 0; i < body.size(); i += 37) {
    conn.write(body.substr(i, 37));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

using velq_test::drain;

// Follows one streamed request through all its outputs: the events handed to the caller, the usage
// in telemetry and in the prompt cache, and the request the server saw.
TEST(AnthropicHttp, StreamsAReplyWithTheHeaderProfile) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) { write_streamed(c, stream_body()); });
  auto sink = std::make_shared<RecordingSink>();
  auto clock = std::make_shared<support::time::ManualClock>();
  // A manual clock keeps the cache's notion of time under the test's control, so real time passing
  // during the request cannot alter the record.
  auto cache = api::prompt_cache::PromptCache::with_config_with({}, std::nullopt, clock);
  auto client = client_for(server)
                    .with_prompt_cache(cache)
                    .with_session_tracer(telemetry::SessionTracer("s1", sink));

  auto stream = client.stream_message(request_for(kUnknownModel), std::nullopt);
  ASSERT_TRUE(stream) << stream.error().message();
  // This is the server's request-id header. The id the client made itself is a separate value,
  // which the usage event below must carry.
  EXPECT_EQ(stream->provider_request_id(), "req_srv");
  std::optional<api::error::ApiError> error;
  auto events = drain(*stream, &error);
  EXPECT_FALSE(error) << error->message();
  // Six events although the last frame has no blank line after it: the end of the body must
  // complete that frame. The comment frame adds nothing to the count.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<api::types::MessageStartEvent>(events[0].value));
  const auto& delta = std::get<api::types::ContentBlockDeltaEvent>(events[2].value);
  EXPECT_EQ(std::get<api::types::ContentBlockDelta::TextDelta>(delta.delta.value).text, "Hello");
  EXPECT_TRUE(std::holds_alternative<api::types::MessageStopEvent>(events[5].value));
  // The outer value says that no error occurred and the empty inner one says that there is no
  // further event, so reading past the end is harmless.
  EXPECT_FALSE(stream->next_event().value().has_value());  // stays ended

  // Usage recorded once, from the message_delta, into the cache and telemetry.
  const auto usage = sink->of<telemetry::ResponseUsage>();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].output_tokens, 9u);
  EXPECT_EQ(usage[0].cache_read_input_tokens, 40u);
  EXPECT_EQ(usage[0].request_id, stream->client_request_id().value());
  auto record = client.take_last_prompt_cache_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->stats.total_cache_read_input_tokens, 40u);
  // Taking the record also clears it, so a second take finds nothing until another request stores
  // one.
  EXPECT_FALSE(client.take_last_prompt_cache_record());

  const auto reqs = server.requests();
  // One request is enough because the model is unknown to the capability table. A known model
  // would add a count_tokens request in front.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/messages");
  // Keeps just the headers that make up the client's profile, in the order received, and drops
  // those the HTTP transport adds. Authorization passes the filter but is absent from the expected
  // list, so sending it beside the API key would fail the test.
  std::vector<std::string> names;
  for (const auto& [k, v] : reqs[0].headers) {
    if (k == "content-type" || k == "x-api-key" || k == "authorization" || k == "anthropic-version" ||
        k == "user-agent" || k == "anthropic-beta" || k == "x-request-id") {
      names.push_back(k);
    }
  }
  EXPECT_THAT(names, ::testing::ElementsAre("content-type", "x-api-key", "anthropic-version", "user-agent",
                                            "anthropic-beta", "x-request-id"));
  EXPECT_EQ(reqs[0].header("x-api-key"), "test-key");
  EXPECT_EQ(reqs[0].header("user-agent"), std::string("claude-code/") + support::build_info::kVersion);
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].header("anthropic-beta"), "claude-code-20250219,prompt-caching-scope-2026-01-05");
  const std::string id = reqs[0].header("x-request-id").value_or("");
  // The prefix req_ takes 4 characters, which leaves 36 for the generated part.
  EXPECT_TRUE(id.starts_with("req_") && id.size() == 40) << id;
  const json body = json::parse(reqs[0].body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["model"], kUnknownModel);
  // Beta names travel in the anthropic-beta header checked above, so the body must not list them a
  // second time.
  EXPECT_FALSE(body.contains("betas"));
  // The record's key is the digest of the very body sent.
  EXPECT_EQ(record->stats.last_request_hash, cache_key_of(reqs[0].body));
}

// The body is rendered once per request and carried by the token count, the
// send and the request record alike; it must be what a fresh rendering of
// that request gives, the request's history having changed in between too,
// and the prompt-cache record (made from a digest computed while the request
// is under way) must be the one the request itself gives.
TEST(AnthropicHttp, TokenCountSendAndRecordCarryTheRequestsOwnBody) {
  // The cache counts, 30 created and 40 read, equal those of the scripted stream, so the streamed
  // and whole steps feed the same numbers into the reference cache.
  const std::string whole_reply =
      R"({"id":"msg_2","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}],)"
      R"("model":"test-model","stop_reason":"end_turn","stop_sequence":null,)"
      R"("usage":{"input_tokens":10,"output_tokens":20,"cache_creation_input_tokens":30,"cache_read_input_tokens":40}})";
  LoopbackServer server([&](const ReceivedRequest& r, Connection& conn) {
    if (r.target == "/v1/messages/count_tokens") {
      // The count of 5 keeps each step far inside the window, so the guard lets the message
      // request follow.
      conn.write(http_response(200, "OK", json{{"input_tokens", 5}}.dump()));
    } else if (json::parse(r.body).value("stream", false)) {
      write_streamed(conn, stream_body());
    } else {
      conn.write(http_response(200, "OK", whole_reply, {{"content-type", "application/json"}}));
    }
  });
  auto sink = std::make_shared<RecordingSink>();
  auto clock = std::make_shared<support::time::ManualClock>();
  auto client = client_for(server)
                    .with_prompt_cache(api::prompt_cache::PromptCache::with_config_with({}, std::nullopt, clock))
                    .with_session_tracer(telemetry::SessionTracer("s1", sink));
  // The same requests through a cache of its own, recorded the plain way.
  auto reference = api::prompt_cache::PromptCache::with_config_with({}, std::nullopt, clock);

  // The known model matters here: it makes the client ask for a token count first, so each step
  // yields two requests whose bodies can be compared.
  MessageRequest request = request_for(kKnownModel);
  request.system = "be brief";
  request.cache_hints = api::types::CacheHints{"be brief", std::nullopt, true};
  // A tool list is needed so that cache_key_of takes its replacing branch, and the digest made by
  // the client has to treat the list in the same way.
  request.tools = std::vector<api::types::ToolDefinition>{{"Read", "reads", json{{"type", "object"}}}};
  struct Step {
    const char* name;
    bool streamed_call;  // stream_message, else send_message
    bool marked_stream;  // the request's own stream flag
  } steps[] = {
      {"streamed request", true, true},
      {"streamed call of a request not marked streamed", true, false},
      {"whole message", false, false},
  };
  // The steps share one client and one growing request, so a body kept from an earlier step would
  // lack the newest turn and fail the comparison.
  for (const auto& step : steps) {
    request.messages.push_back(InputMessage::user_text(std::string("turn ") + step.name));  // the history grows
    request.stream = step.marked_stream;
    // The server and the sink gather entries over all steps. The sizes noted here let the checks
    // below look at this step's entries alone.
    const std::size_t before = server.requests().size();
    const std::size_t debug_before = sink->of<telemetry::HttpRequestDebug>().size();
    if (step.streamed_call) {
      auto stream = client.stream_message(request, std::nullopt);
      ASSERT_TRUE(stream) << step.name << ": " << stream.error().message();
      // The stream has to be read through, since its usage arrives in message_delta near the end.
      // Without that, there would be no cache record to take below.
      drain(*stream);
    } else {
      auto reply = client.send_message(request, std::nullopt);
      ASSERT_TRUE(reply) << step.name << ": " << reply.error().message();
    }
    // The two copies differ in the second step: the count uses the request's own flag, false,
    // while the send is streamed and so has it true. In the other steps both copies hold the same
    // flag.
    MessageRequest counted = request;  // what the count is asked about
    MessageRequest sent = request;
    if (step.streamed_call) {
      sent.stream = true;
    } else {
      counted.stream = false;
      sent.stream = false;
    }
    const auto reqs = server.requests();
    // One count and one message are expected, in that order. This assertion also guards the
    // indexing by before and before + 1 that follows.
    ASSERT_EQ(reqs.size(), before + 2) << step.name;
    EXPECT_EQ(reqs[before].target, "/v1/messages/count_tokens") << step.name;
    EXPECT_EQ(reqs[before].body, ::json::dump(client.build_body(counted).value())) << step.name;
    EXPECT_EQ(reqs[before + 1].target, "/v1/messages") << step.name;
    EXPECT_EQ(reqs[before + 1].body, ::json::dump(client.build_body(sent).value())) << step.name;
    // The request log names the body by the cache's key of it instead of
    // holding a copy of it (or hashing it once more).
    const auto debug = sink->of<telemetry::HttpRequestDebug>();
    ASSERT_EQ(debug.size(), debug_before + 1) << step.name;
    EXPECT_EQ(debug.back().body.get(),
              (json{{"bytes", reqs[before + 1].body.size()}, {"request_hash", cache_key_of(reqs[before + 1].body)}}))
        << step.name;

    const auto record = client.take_last_prompt_cache_record();
    ASSERT_TRUE(record) << step.name;
    // The cache knows a request by the body sent.
    const auto recorded = api::prompt_cache::RequestDigest::of(write_wire_body(sent, false));
    EXPECT_EQ(recorded.request_hash, cache_key_of(reqs[before + 1].body)) << step.name;
    if (!step.streamed_call) {
      // The lookup is expected to miss, yet it must be made: the tracked states are compared
      // below, so the reference has to go through the same operations as the client's cache.
      // Streamed calls skip it.
      EXPECT_FALSE(reference.lookup_completion(recorded));  // the client looked first
    }
    // A streamed reply is recorded from its usage numbers alone, a whole one from the parsed
    // message. Both caches share one clock, so the results can be compared for equality.
    const auto want = step.streamed_call ? reference.record_usage_internal(recorded, 30, 40, nullptr)
                                         : reference.record_response(recorded, *api::types::read_message_response(
                                                                                   std::string_view(whole_reply)));
    EXPECT_EQ(*record, want) << step.name;
    EXPECT_EQ(client.prompt_cache()->tracked_state(), reference.tracked_state()) << step.name;
  }
}

TEST(AnthropicHttp, ABodyEndingWithoutMessageStopEndsTheStream) {
  // The caller closes such a reply itself; the stream hands out what came and
  // ends, with no error, also for a body that held no event at all.
  struct Case {
    // In each case the server closes the connection after a complete HTTP reply, so what varies is
    // only how much of the event stream it held.
    const char* name;
    std::string body;
    // The first case gives 5, the six scripted events less message_stop. The JSON error envelope
    // gives 0, because it holds no event frames and is not turned into an error here.
    std::size_t want_events;
  } cases[] = {
      {"events but no message_stop", stream_body(false), 5},
      {"empty body", "", 0},
      {"a JSON body", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", 0},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const ReceivedRequest&, Connection& conn) { write_streamed(conn, c.body); });
    auto client = client_for(server);
    auto stream = client.stream_message(request_for(kUnknownModel), std::nullopt);
    ASSERT_TRUE(stream) << c.name << ": " << stream.error().message();
    std::optional<api::error::ApiError> error;
    auto events = drain(*stream, &error);
    EXPECT_FALSE(error) << c.name << ": " << error->message();
    EXPECT_EQ(events.size(), c.want_events) << c.name;
    // Asks once more after the end to show that the ended state lasts and does not become an error
    // on a later call.
    auto after = stream->next_event();
    ASSERT_TRUE(after) << c.name;
    EXPECT_FALSE(after->has_value()) << c.name;
  }
}

TEST(AnthropicHttp, RetriesA429HonouringRetryAfter) {
  // The handler runs while the client's call is in progress on the test's thread, so the counter
  // is atomic. The first request gets the 429 and later ones get the reply.
  std::atomic<int> calls{0};
  LoopbackServer server([&](const ReceivedRequest&, Connection& c) {
    if (calls++ == 0) {
      c.write(http_response(429, "Too Many Requests",
                            R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})",
                            {{"retry-after", "3"}}));
      return;
    }
    c.write(http_response(200, "OK",
                          R"({"id":"msg_2","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}],)"
                          R"("model":"test-model","stop_reason":"end_turn","stop_sequence":null,)"
                          R"("usage":{"input_tokens":10,"output_tokens":20,"cache_creation_input_tokens":30,"cache_read_input_tokens":40}})",
                          {{"content-type", "application/json"}, {"request-id", "req_hdr"}}));
  });
  Sleeps sleeps;
  auto sink = std::make_shared<RecordingSink>();
  auto client = client_for(server, &sleeps).with_session_tracer(telemetry::SessionTracer("s1", sink));

  ::testing::internal::CaptureStderr();
  auto reply = client.send_message(request_for(kUnknownModel), std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply) << reply.error().message();
  // The reply's JSON has no request id of its own, so the value can only come from the request-id
  // header.
  EXPECT_EQ(reply->request_id, "req_hdr");  // taken from the headers
  ASSERT_EQ(sleeps.waits.size(), 1u);
  // The server's 3 seconds are the lower bound, and the upper bound allows for jitter of up to as
  // much again. The printed line below has to name a wait in the same range.
  EXPECT_GE(sleeps.waits[0], std::chrono::seconds(3));
  EXPECT_LE(sleeps.waits[0], std::chrono::seconds(6));
  EXPECT_THAT(err, ::testing::MatchesRegex("  \u27f3 retry 1/8 in [3-6]s \u2014 429 Too Many Requests: slow down\n"));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Both attempts belong to one logical request and carry the same id, so a retry can be matched
  // with the attempt it replaces.
  EXPECT_EQ(reqs[0].header("x-request-id"), reqs[1].header("x-request-id"));
  // A whole-message call leaves the stream key out of the body instead of sending it as false.
  EXPECT_EQ(json::parse(reqs[0].body).contains("stream"), false);
  EXPECT_EQ(sink->of<telemetry::HttpRequestFailed>().size(), 1u);
  const auto analytics = sink->of<telemetry::AnalyticsEvent>();
  ASSERT_EQ(analytics.size(), 1u);
  // All four usage numbers count towards the total: 10 input, 20 output, 30 cache creation and 40
  // cache read make 100.
  EXPECT_EQ(analytics[0].properties.get()["total_tokens"], 100);
  EXPECT_EQ(analytics[0].properties.get()["request_id"], "req_hdr");
}

// The table holds replies that must fail at once without a retry. The part after it has the server
// fail each attempt until the client gives up.
TEST(AnthropicHttp, ErrorRepliesAndExhaustedRetries) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // The reason phrase in the message comes from the status code, since the server sends X in its
    // place. An envelope adds its type in brackets, and a plain body is quoted as it is. A 200
    // that carries an overloaded_error is reported as 503.
    std::string want;
    std::size_t want_requests;
  } cases[] = {
      {"400 with envelope", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens too large"}})",
       "api returned 400 Bad Request (invalid_request_error) [trace req_srv]: max_tokens too large", 1},
      {"401 plain body", 401, "denied", "api returned 401 Unauthorized [trace req_srv]: denied", 1},
      {"200 with the error envelope", 200,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "api returned 503 Service Unavailable (overloaded_error) [trace req_srv]: Overloaded", 1},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const ReceivedRequest&, Connection& conn) {
      conn.write(http_response(c.status, "X", c.body, {{"request-id", "req_srv"}}));
    });
    Sleeps sleeps;
    auto client = client_for(server, &sleeps);
    ::testing::internal::CaptureStderr();
    auto reply = client.send_message(request_for(kUnknownModel), std::nullopt);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().message(), c.want) << c.name;
    EXPECT_EQ(server.requests().size(), c.want_requests) << c.name;
    // One request means no wait, so the expected number of waits is 1 - 1 = 0.
    EXPECT_EQ(sleeps.waits.size(), c.want_requests - 1) << c.name;
  }

  // A 503 every time, on the default schedule: waits of 1 s doubling up to
  // 128 s, each plus a jitter of up to as much again, until 8 retries were
  // made or the next wait would end past 5 minutes. The first seven
  // (127–254 s together) always fit; an eighth (128–256 s more) only on a
  // small jitter, so the request gives up after 8 or 9 attempts.
  LoopbackServer server([&](const ReceivedRequest&, Connection& conn) {
    conn.write(http_response(503, "X", "busy", {{"request-id", "req_srv"}}));
  });
  Sleeps sleeps;
  auto client = client_for(server, &sleeps);
  ::testing::internal::CaptureStderr();
  auto reply = client.send_message(request_for(kUnknownModel), std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(reply);
  // The number of attempts depends on the jitter, so it is read from the server and the later
  // checks are derived from it instead of from a fixed count.
  const std::size_t attempts = server.requests().size();
  EXPECT_GE(attempts, 8u);
  EXPECT_LE(attempts, 9u);
  EXPECT_EQ(reply.error().message(), "api failed after " + std::to_string(attempts) +
                                         " attempts: api returned 503 Service Unavailable [trace req_srv]: busy");
  // Waits lie between attempts: 8 attempts have 7 waits and 9 have 8.
  ASSERT_EQ(sleeps.waits.size(), attempts - 1);
  std::chrono::nanoseconds total{0};
  for (std::size_t i = 0; i < sleeps.waits.size(); ++i) {
    // The base doubles with the index: 1 s for i = 0, 64 s for i = 6 and 128 s for i = 7. Each
    // wait must lie between its base and twice that.
    const auto base = std::chrono::seconds(1 << i);
    EXPECT_GE(sleeps.waits[i], base) << "wait " << i + 1;
    EXPECT_LE(sleeps.waits[i], 2 * base) << "wait " << i + 1;
    total += sleeps.waits[i];
  }
  EXPECT_LE(total, std::chrono::minutes(5));
  // The printed number counts retries, not attempts, so 9 attempts end with retry 8/8 and 8
  // attempts with retry 7/8.
  EXPECT_NE(err.find("retry " + std::to_string(attempts - 1) + "/8 in "), std::string::npos) << err;
}

// The guard compares input plus requested output with the 200000-token window. 190000 + 10001 =
// 200001 is blocked, while 190000 + 10000 = 200000 just fits.
TEST(AnthropicHttp, ContextWindowGuardStopsOversizedRequests) {
  struct Case {
    const char* name;
    std::uint32_t max_tokens;
    // With no value the endpoint answers 404. The same 10001 output tokens that are blocked after
    // a count of 190000 then go through, as a failed count must not stop a request.
    std::optional<std::uint32_t> counted;  // none: the count endpoint fails
    bool want_blocked;
    std::size_t want_message_requests;
  } cases[] = {
      {"estimate alone exceeds the window", 200000, 1, true, 0},
      {"counted input plus output exceeds", 10001, 190000, true, 0},
      {"exactly the window passes", 10000, 190000, false, 1},
      {"a failed count lets the request through", 10001, std::nullopt, false, 1},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const ReceivedRequest& r, Connection& conn) {
      if (r.target == "/v1/messages/count_tokens") {
        if (c.counted) {
          conn.write(http_response(200, "OK", json{{"input_tokens", *c.counted}}.dump()));
        } else {
          conn.write(http_response(404, "Not Found", "nope"));
        }
        return;
      }
      write_streamed(conn, stream_body());
    });
    auto client = client_for(server);
    auto stream = client.stream_message(request_for(kKnownModel, c.max_tokens), std::nullopt);
    // Counts message requests alone, because the token count reaches the same server and would
    // blur whether the message itself was held back.
    std::size_t message_requests = 0;
    for (const auto& r : server.requests()) message_requests += r.target == "/v1/messages" ? 1 : 0;
    EXPECT_EQ(message_requests, c.want_message_requests) << c.name;
    EXPECT_EQ(!stream, c.want_blocked) << c.name;
    if (!stream) {
      EXPECT_TRUE(stream.error().is_context_window_failure()) << c.name;
      EXPECT_THAT(stream.error().message(), ::testing::StartsWith("context_window_blocked for claude-sonnet-4-6: "));
    }
  }
}

// A count that gets no answer is treated like a failed one: after the time-out the message is
// still sent and its reply arrives whole.
TEST(AnthropicHttp, TokenCountHasATimeOut) {
  LoopbackServer server([](const ReceivedRequest& r, Connection& conn) {
    if (r.target == "/v1/messages/count_tokens") {
      // Holds the connection until the client drops it, for at most 5 s. The 3 s limit below is
      // shorter, so a client that waited for the server to give up would fail the test.
      conn.wait_peer_closed(std::chrono::seconds(5));  // never answers
      return;
    }
    write_streamed(conn, stream_body());
  });
  auto client = client_for(server).with_count_tokens_timeout(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto stream = client.stream_message(request_for(kKnownModel), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(drain(*stream).size(), 6u);
}

// A trace id given by the caller replaces the generated request id and is announced on stderr. The
// comparison is with the whole captured text, so other output during the call would fail it too.
TEST(AnthropicHttp, TraceIdIsSentAndAnnounced) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) { write_streamed(c, stream_body()); });
  auto client = client_for(server);
  ::testing::internal::CaptureStderr();
  auto stream = client.stream_message(request_for(kUnknownModel), std::string("trace-123"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(err, "[TRACE-ID] Sending request with X-Request-ID: trace-123\n");
  EXPECT_EQ(server.requests().at(0).header("x-request-id"), "trace-123");
}

TEST(AnthropicHttp, AbortStopsAStreamMidway) {
  LoopbackServer server([](const ReceivedRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nConnection: close\r\n\r\n");
    // The first 400 bytes are less than the whole script, so message_stop is not among them and
    // the client is left waiting for more.
    c.write(stream_body().substr(0, 400));
    // Keeps the connection open. If it closed here, the stream would end without an error, as a
    // body without message_stop does, and the abort would go untested.
    c.wait_peer_closed(std::chrono::seconds(5));
  });
  support::AbortSignal abort;
  auto client = client_for(server);
  auto stream = client.stream_message(request_for(kUnknownModel), std::nullopt, abort);
  ASSERT_TRUE(stream) << stream.error().message();
  // The abort has to come from a second thread because drain blocks this one. The thread starts
  // after the assertion above, so a failure there cannot return while a joinable thread exists.
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    abort.abort();
  });
  const auto start = std::chrono::steady_clock::now();
  std::optional<api::error::ApiError> error;
  drain(*stream, &error);
  // Joined before the checks, and before abort, which the thread uses by reference, goes out of
  // scope.
  aborter.join();
  EXPECT_TRUE(error);
  // Well below the 5 s for which the server holds the connection, so the drain must have ended
  // through the abort and not through the server closing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
