/*
 * Drives the sub-agent's provider client with scripted providers in place of real ones. A test
 * queues streams or errors in a ScriptedProvider, runs stream_with_provider directly or through a
 * ProviderRuntimeClient chain, then compares the returned assistant events and the requests the
 * provider recorded. The event builders come in pairs, one for the provider's side and one for the
 * expected result, and their fixed numbers and tool name must be changed together. Later tests
 * cover message conversion, the order of fallbacks, the fields of the request and the reading of
 * fallback settings.
 */
#include "tools/agents/provider_runtime_client.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../test_support/oversize_tool_calls.h"
#include "../../test_support/temp_dir.h"
#include "../test_env.h"
#include "api/providers/registry.h"
#include "tools/agents/stream_conversion.h"
#include "tools/message_conversion.h"

namespace {

using namespace tools;
namespace ae = runtime::conversation::assistant_event;
using api::error::ApiError;
using api::types::ContentBlockDelta;
using api::types::MessageRequest;
using api::types::OutputContentBlock;
using api::types::StreamEvent;
using runtime::conversation::AssistantEvent;
using runtime::session::ContentBlock;
using runtime::session::ConversationMessage;
using runtime::session::MessageRole;

// A connection failure, the kind of error on which the chain moves to its next entry.
ApiError retryable(std::string text = "connection refused") {
  return api::error::Http{{api::error::HttpError::Kind::Connect, std::move(text)}};
}
// An authentication failure, which ends the chain walk at the entry that reports it.
ApiError fatal(std::string text = "bad key") { return api::error::Auth{std::move(text)}; }

// ---- a scripted provider ----

struct StreamScript {
  std::vector<StreamEvent> events;
  // Set this to make a stream break partway: the queued events are handed out first, then the
  // error.
  std::optional<ApiError> error;  // after the events
};

class ScriptStream final : public api::provider::ProviderStream {
 public:
  explicit ScriptStream(StreamScript s) : s_(std::move(s)) {}
  // Has three outcomes: an event while some remain, then the scripted error, or an empty optional
  // for a normal end. The index stops at the end of the list, so further calls repeat the same
  // ending.
  std::expected<std::optional<StreamEvent>, ApiError> next_event() override {
    if (i_ < s_.events.size()) return s_.events[i_++];
    if (s_.error) return std::unexpected(*s_.error);
    return std::nullopt;
  }

 private:
  StreamScript s_;
  std::size_t i_ = 0;
};

// Requests are recorded before the outcome is decided, so a call that fails still shows up in
// `streamed` or `sent`. Tests use an empty list as proof that a provider was not asked.
class ScriptedProvider final : public api::provider::Provider {
 public:
  // One entry per stream_message call, in call order. An entry holding an error makes the opening
  // itself fail; an empty queue gives a stream that ends at once without events.
  std::deque<std::expected<StreamScript, ApiError>> streams;
  // Left unset, send_message fails, so an unplanned non-streamed retry turns into a visible error.
  std::optional<std::expected<api::types::MessageResponse, ApiError>> response;
  std::vector<MessageRequest> streamed, sent;
  std::optional<api::prompt_cache::PromptCacheRecord> record;
  // Set on every call that ends a request, as a real client does.
  std::optional<api::prompt_cache::PromptCacheRecord> record_per_request;

  std::expected<std::unique_ptr<api::provider::ProviderStream>, ApiError> stream_message(
      const MessageRequest& request, const std::optional<std::string>&,
      const std::optional<support::AbortSignal>&) override {
    streamed.push_back(request);
    // Copied, not moved, so a second stream on the same provider would report the record again.
    if (record_per_request) record = record_per_request;
    // Both branches yield a copy, which lets the entry be popped before it is examined. A failed
    // opening therefore uses up its entry just as a good one does.
    auto next = streams.empty() ? std::expected<StreamScript, ApiError>(StreamScript{}) : streams.front();
    if (!streams.empty()) streams.pop_front();
    if (!next) return std::unexpected(next.error());
    return std::make_unique<ScriptStream>(std::move(*next));
  }
  std::expected<api::types::MessageResponse, ApiError> send_message(
      const MessageRequest& request, const std::optional<std::string>&,
      const std::optional<support::AbortSignal>&) override {
    sent.push_back(request);
    if (!response) return std::unexpected(fatal("no response scripted"));
    return *response;
  }
  std::optional<api::prompt_cache::PromptCacheRecord> take_last_prompt_cache_record() override {
    // Taking the record clears it, so it cannot be reported twice for one stream.
    return std::exchange(record, std::nullopt);
  }
};

// ---- event builders ----

StreamEvent start_tool(std::uint32_t index, std::string id, nlohmann::json input = nlohmann::json::object()) {
  // The default input is an empty object, the form used when the arguments are to follow as
  // deltas. The fixed tool name is the one that tool() expects back.
  return {api::types::ContentBlockStartEvent{
      index, {OutputContentBlock::ToolUse{std::move(id), "read_file", std::move(input), std::nullopt}}}};
}
StreamEvent start_text(std::uint32_t index, std::string text) {
  return {api::types::ContentBlockStartEvent{index, {OutputContentBlock::Text{std::move(text)}}}};
}
StreamEvent delta(std::uint32_t index, ContentBlockDelta d) {
  return {api::types::ContentBlockDeltaEvent{index, std::move(d)}};
}
StreamEvent json_delta(std::uint32_t index, std::string piece) {
  return delta(index, {ContentBlockDelta::InputJsonDelta{std::move(piece)}});
}
// Text goes to index 0. Where a table row mixes it with tool deltas, those use another index, so
// the two cannot be confused.
StreamEvent text_delta(std::string text) { return delta(0, {ContentBlockDelta::TextDelta{std::move(text)}}); }
StreamEvent stop(std::uint32_t index) { return {api::types::ContentBlockStopEvent{index}}; }
// The currency is a string here but only a flag in the converted event: "vask_point" gives true,
// while "usd" or no currency gives false.
StreamEvent usage(std::uint32_t out, std::optional<std::string> currency = std::nullopt) {
  api::types::Usage u;
  u.input_tokens = 10;
  u.output_tokens = out;
  u.cost_units = 5;
  u.cost_currency = std::move(currency);
  return {api::types::MessageDeltaEvent{{}, u}};
}
StreamEvent message_stop() { return {api::types::MessageStopEvent{}}; }
StreamEvent message_start(std::vector<OutputContentBlock> blocks) {
  // Blocks in a message start carry no index of their own. The test puts a tool use second, after
  // a text block, and still expects deltas sent to index 0 to reach it.
  api::types::MessageStartEvent e;
  e.message.content = std::move(blocks);
  return {std::move(e)};
}

// Counterpart of usage(): input tokens and cost units must equal the values there, and `point` is
// the expected currency flag.
AssistantEvent usage_of(std::uint32_t out, bool point = false) {
  runtime::session::MessageUsage u;
  u.input_tokens = 10;
  u.output_tokens = out;
  u.cost_units = 5;
  u.cost_currency = point;
  return ae::Usage{u};
}
// Here the input is text, not a JSON value, because the converted event carries the arguments as a
// string.
AssistantEvent tool(std::string id, std::string input) {
  return ae::ToolUse{std::move(id), "read_file", std::move(input), std::nullopt};
}

api::prompt_cache::PromptCacheRecord cache_break() {
  api::prompt_cache::PromptCacheRecord r;
  // The numbers agree with each other, 5000 - 100 = 4900, and together with the reason they must
  // match kCacheEvent below.
  r.cache_break = api::prompt_cache::PromptCacheBreakEvent{"system changed", 5000, 100, 4900, true};
  return r;
}
const AssistantEvent kCacheEvent = ae::PromptCache{{true, "system changed", 5000, 100, 4900}};

MessageRequest streamed_request() {
  MessageRequest r;
  // The stream flag starts out true so that the retry test can see it being cleared.
  r.model = "m";
  r.stream = true;
  return r;
}

// ---- stream conversion ----

TEST(StreamConversion, EventSequences) {
  struct Case {
    const char* label;
    std::vector<StreamEvent> events;
    std::vector<AssistantEvent> expected;
  };
  // Tool input is gathered as text per index until the stop. Pieces `{"path":` and `"a.txt"}` join
  // into one object. An empty start object adds no text of its own, or the first row would begin
  // with `{}`; it becomes `{}` only when no delta came. A filled one is kept, so {"a":1} followed
  // by "x" gives `{"a":1}x`, which shows that the result is not checked for being valid JSON.
  const std::vector<Case> cases = {
      {"deltas spell the input",
       {start_tool(1, "t1"), json_delta(1, "{\"path\":"), json_delta(1, "\"a.txt\"}"), stop(1), usage(3),
        message_stop()},
       {tool("t1", "{\"path\":\"a.txt\"}"), usage_of(3), ae::MessageStop{}}},
      {"a zero-argument call streamed without deltas reads as {}",
       {start_tool(0, "t0"), stop(0), message_stop()},
       {tool("t0", "{}"), ae::MessageStop{}}},
      {"a start with input keeps it and appends deltas",
       {start_tool(2, "t2", {{"a", 1}}), json_delta(2, "x"), stop(2), message_stop()},
       {tool("t2", "{\"a\":1}x"), ae::MessageStop{}}},
      {"deltas and stops of an index with nothing pending change nothing",
       {json_delta(4, "{}"), stop(4), text_delta("hi"), message_stop()},
       {ae::TextDelta{"hi"}, ae::MessageStop{}}},
      {"a second start at the same index replaces the first",
       {start_tool(1, "first"), start_tool(1, "second"), json_delta(1, "{}"), stop(1), message_stop()},
       {tool("second", "{}"), ae::MessageStop{}}},
      {"empty text, thinking and signatures add nothing",
       {text_delta(""), delta(0, {ContentBlockDelta::ThinkingDelta{"hmm"}}),
        delta(0, {ContentBlockDelta::SignatureDelta{"sig"}}), start_text(1, ""), start_text(2, "ok"), message_stop()},
       {ae::TextDelta{"ok"}, ae::MessageStop{}}},
      {"a message start's blocks count from index 0",
       {message_start(
            {OutputContentBlock{OutputContentBlock::Text{"lead"}},
             OutputContentBlock{OutputContentBlock::ToolUse{"m0", "read_file", nlohmann::json::object(), {}}}}),
        json_delta(0, "{\"p\":1}"), stop(0), message_stop()},
       {ae::TextDelta{"lead"}, tool("m0", "{\"p\":1}"), ae::MessageStop{}}},
      {"vask_point sets the flag, another currency does not",
       {text_delta("x"), usage(1, "vask_point"), usage(2, "usd"), usage(3), message_stop()},
       {ae::TextDelta{"x"}, usage_of(1, true), usage_of(2), usage_of(3), ae::MessageStop{}}},
      {"a tool use without its stop is dropped",
       {text_delta("t"), start_tool(1, "open"), json_delta(1, "{"), message_stop()},
       {ae::TextDelta{"t"}, ae::MessageStop{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh provider per row keeps queued streams and recorded requests from carrying over.
    ScriptedProvider p;
    p.streams.push_back(StreamScript{c.events, std::nullopt});
    auto events = stream_with_provider(p, streamed_request(), std::nullopt);
    ASSERT_TRUE(events.has_value()) << events.error().message();
    EXPECT_EQ(*events, c.expected);
    // No non-streamed request means the stream counted as a complete reply. This holds even for
    // the last row, where the open tool use is dropped but the text and the stop remain.
    EXPECT_TRUE(p.sent.empty());
  }
}

// A sub-agent's write_file or edit_file call far past what the tools take is
// refused by its length as its deltas arrive; other calls are passed whole.
TEST(StreamConversion, OversizeFileToolCallsAreRefusedByLength) {
  // The tool names, sizes and verdicts come from the shared oversize helper, so this test supplies
  // only the streaming route.
  for (const auto& c : oversize::cases()) {
    std::vector<StreamEvent> events{{api::types::ContentBlockStartEvent{
        0, {OutputContentBlock::ToolUse{"t", c.tool, nlohmann::json::object(), std::nullopt}}}}};
    // The pieces all go to the index of the one started call, so their lengths add up on a single
    // pending tool use.
    for (auto& piece : oversize::argument_pieces(c.bytes)) events.push_back(json_delta(0, std::move(piece)));
    events.push_back(stop(0));
    events.push_back(message_stop());
    ScriptedProvider p;
    p.streams.push_back(StreamScript{std::move(events), std::nullopt});
    auto out = stream_with_provider(p, streamed_request(), std::nullopt);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_FALSE(out->empty());
    // The stream holds neither text nor usage, so the tool use must be the first event. The
    // pointer refers into `out`, which has to stay alive for the check below.
    const auto* use = std::get_if<ae::ToolUse>(&out->front());
    ASSERT_NE(use, nullptr);
    oversize::expect_assembled(c, use->input);
  }
}

// What the stream delivered decides its ending. Content without a stop gets a stop added, a stream
// without content is asked for again as a whole message, and a read error fails the attempt
// without that retry.
TEST(StreamConversion, EndingsRetryAndPromptCache) {
  {
    SCOPED_TRACE("text without a stop: the cache event, then a synthesised stop; no retry");
    ScriptedProvider p;
    p.record_per_request = cache_break();
    p.streams.push_back(StreamScript{{text_delta("partial")}, std::nullopt});
    auto events = stream_with_provider(p, streamed_request(), std::nullopt);
    ASSERT_TRUE(events.has_value());
    // The added stop comes last, after the cache event. With a real stop, as in the next block,
    // that stop is already in the list and the cache event follows it.
    EXPECT_EQ(*events, (std::vector<AssistantEvent>{ae::TextDelta{"partial"}, kCacheEvent, ae::MessageStop{}}));
    EXPECT_TRUE(p.sent.empty());
  }
  {
    SCOPED_TRACE("a normal reply: the cache event after the stop");
    ScriptedProvider p;
    p.record_per_request = cache_break();
    p.streams.push_back(StreamScript{{text_delta("a"), usage(1), message_stop()}, std::nullopt});
    auto events = stream_with_provider(p, streamed_request(), std::nullopt);
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(*events, (std::vector<AssistantEvent>{ae::TextDelta{"a"}, usage_of(1), ae::MessageStop{}, kCacheEvent}));
  }
  {
    SCOPED_TRACE("only usage and no stop: one non-streamed retry; the streamed usage is dropped");
    ScriptedProvider p;
    // The streamed count is 9 and the whole reply's is 4, so the usage event in the result shows
    // which of the two was kept.
    p.streams.push_back(StreamScript{{usage(9)}, std::nullopt});
    api::types::MessageResponse whole;
    // Each block tests one rule of the whole-message route: text is passed on, thinking leaves no
    // event, an empty input object becomes `{}`, and the last tool use keeps both its arguments
    // and its "ts" value.
    whole.content = {OutputContentBlock{OutputContentBlock::Text{"whole"}},
                     OutputContentBlock{OutputContentBlock::Thinking{"t", std::nullopt}},
                     OutputContentBlock{OutputContentBlock::ToolUse{"w1", "read_file", nlohmann::json::object(), {}}},
                     OutputContentBlock{
                         OutputContentBlock::ToolUse{"w2", "read_file", nlohmann::json::parse(R"({"b":true})"), "ts"}}};
    // Input tokens and cost units repeat the numbers in usage_of(), which builds the expected
    // event.
    whole.usage.input_tokens = 10;
    whole.usage.output_tokens = 4;
    whole.usage.cost_units = 5;
    p.response = whole;
    p.record = std::nullopt;
    auto events = stream_with_provider(p, streamed_request(), std::nullopt);
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(*events, (std::vector<AssistantEvent>{ae::TextDelta{"whole"}, tool("w1", "{}"),
                                                    ae::ToolUse{"w2", "read_file", "{\"b\":true}", "ts"}, usage_of(4),
                                                    ae::MessageStop{}}));
    ASSERT_EQ(p.sent.size(), 1u);
    // The retry must repeat the original request with the stream flag as its one difference.
    MessageRequest expected = streamed_request();
    expected.stream = false;
    EXPECT_EQ(p.sent[0], expected);
  }
  {
    SCOPED_TRACE("a failed retry fails the attempt");
    ScriptedProvider p;
    // An empty script gives neither content nor a stop, which triggers the retry. With no response
    // scripted the retry fails too, and its error becomes the result.
    p.streams.push_back(StreamScript{});
    auto events = stream_with_provider(p, streamed_request(), std::nullopt);
    ASSERT_FALSE(events.has_value());
    EXPECT_EQ(events.error().message(), fatal("no response scripted").message());
  }
  {
    SCOPED_TRACE("a read error after text loses the text");
    ScriptedProvider p;
    // The text arrives before the failure, yet the caller gets only the error. Even a retryable
    // error is not retried at this level; moving on is left to the chain.
    p.streams.push_back(StreamScript{{text_delta("lost")}, retryable("reset")});
    auto events = stream_with_provider(p, streamed_request(), std::nullopt);
    ASSERT_FALSE(events.has_value());
    EXPECT_EQ(events.error().message(), retryable("reset").message());
    EXPECT_TRUE(p.sent.empty());
  }
  {
    SCOPED_TRACE("an open failure");
    ScriptedProvider p;
    // The queue entry is itself an error, so the call fails before there is a stream to read.
    p.streams.push_back(std::unexpected(fatal()));
    EXPECT_FALSE(stream_with_provider(p, streamed_request(), std::nullopt).has_value());
  }
}

// ---- message conversion ----

TEST(SubagentMessages, ConvertedForTheProvider) {
  auto msg = [](MessageRole role, std::vector<ContentBlock> blocks) {
    ConversationMessage m;
    m.role = role;
    m.blocks = std::move(blocks);
    return m;
  };
  // The two results differ in id, tool, output and error flag, so swapping them or losing a field
  // shows up in the comparison.
  const runtime::session::ToolResultBlock r1{"t1", "read_file", "one", false};
  const runtime::session::ToolResultBlock r2{"t2", "bash", "two", true};
  // Seven messages become five. The assistant message that holds only thinking disappears, and the
  // two neighbouring tool messages merge into one user message. The final tool message stays
  // separate because a user message stands between it and the earlier ones.
  const std::vector<ConversationMessage> messages{
      msg(MessageRole::User, {ContentBlock::text("hi")}),
      msg(MessageRole::Assistant, {runtime::session::ThinkingBlock{"only thinking", "sig"}}),
      msg(MessageRole::Assistant, {runtime::session::ToolUseBlock{"t1", "read_file", "not json", std::nullopt},
                                   runtime::session::ToolUseBlock{"t2", "bash", "{\"command\":\"ls\"}", "th"}}),
      msg(MessageRole::Tool, {r1}),
      msg(MessageRole::Tool, {r2}),
      msg(MessageRole::User, {ContentBlock::text("more")}),
      msg(MessageRole::Tool, {r1}),
  };
  const auto out = convert_messages(messages);
  using api::types::InputContentBlock;
  // Builds the expected form of a tool result: its output becomes a list with one text block, and
  // the error flag is carried over.
  auto result = [](const runtime::session::ToolResultBlock& r) {
    return InputContentBlock{InputContentBlock::ToolResult{
        r.tool_use_id,
        {api::types::ToolResultContentBlock{{api::types::ToolResultContentBlock::Text{r.output}}}},
        r.is_error}};
  };
  // Stored tool input is text and has to become JSON again. Valid text is parsed into its object;
  // "not json" cannot be, so it is wrapped as {"raw": "not json"} and the call keeps its place
  // before its result.
  const std::vector<api::types::InputMessage> expected{
      api::types::InputMessage::user_text("hi"),
      {"assistant",
       {InputContentBlock{
            InputContentBlock::ToolUse{"t1", "read_file", nlohmann::json{{"raw", "not json"}}, std::nullopt}},
        InputContentBlock{InputContentBlock::ToolUse{"t2", "bash", nlohmann::json{{"command", "ls"}}, "th"}}}},
      {"user", {result(r1), result(r2)}},
      api::types::InputMessage::user_text("more"),
      {"user", {result(r1)}},
  };
  EXPECT_EQ(out, expected);
}

// ---- the client ----

struct Chain {
  // Shared with the client, so a test can queue streams after building it and read the recorded
  // requests afterwards.
  std::vector<std::shared_ptr<ScriptedProvider>> providers;
  std::vector<std::string> warnings;

  // Creates one provider per model in the given order, so providers[i] belongs to the client's
  // entry i. That match holds for the first call on a Chain; a second call would append behind the
  // existing providers.
  std::unique_ptr<ProviderRuntimeClient> client(std::vector<std::string> models, std::set<std::string> allowed = {}) {
    std::vector<ProviderEntry> entries;
    for (auto& m : models) {
      providers.push_back(std::make_shared<ScriptedProvider>());
      entries.push_back({m, providers.back()});
    }
    // The callback captures `this`, so the Chain must outlive the client and stay at the same
    // address.
    return std::make_unique<ProviderRuntimeClient>(std::move(entries), std::move(allowed),
                                                   [this](const std::string& line) { warnings.push_back(line); });
  }
};

runtime::conversation::ApiRequest request_of(const std::vector<std::string>& system,
                                             const std::vector<ConversationMessage>& messages) {
  runtime::conversation::ApiRequest r;
  r.system_prompt = system;
  r.messages = messages;
  return r;
}

TEST(ProviderRuntimeClient, ChainConstruction) {
  const std::set<std::string> known{"A", "B", "C", "D"};
  // The "resolved-" prefix shows that the chain uses the model name returned by the builder, not
  // the configured one. The failure text reappears in the warnings and in the construction error.
  auto build = [&](std::string_view name) -> std::expected<ProviderEntry, std::string> {
    if (!known.contains(std::string(name))) return std::unexpected(std::string("unknown model ") + std::string(name));
    return ProviderEntry{"resolved-" + std::string(name), std::make_shared<ScriptedProvider>()};
  };
  struct Case {
    const char* label;
    runtime::config::ProviderFallbackConfig fallback;
    std::optional<std::vector<std::string>> chain;  // none: construction fails
    std::vector<std::string> warnings;
  };
  // "D" is the job's model and enters the chain only when no primary is configured. Unavailable
  // fallbacks are skipped with a warning and the rest keep their order: A with X, B, Y leaves A,
  // B. An unavailable primary is not replaced by a fallback.
  const std::vector<Case> cases = {
      {"primary and fallbacks; the job model is not used",
       {"A", {"B", "C"}},
       {{"resolved-A", "resolved-B", "resolved-C"}},
       {}},
      {"no section: the job model alone", {}, {{"resolved-D"}}, {}},
      {"fallbacks without a primary", {std::nullopt, {"B", "C"}}, {{"resolved-D", "resolved-B", "resolved-C"}}, {}},
      {"two unavailable fallbacks, warned in order",
       {"A", {"X", "B", "Y"}},
       {{"resolved-A", "resolved-B"}},
       {"warning: skipping unavailable fallback provider X: unknown model X",
        "warning: skipping unavailable fallback provider Y: unknown model Y"}},
      {"an unavailable primary fails, silently, whatever the fallbacks", {"Z", {"A", "B"}}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> warnings;
    auto client = ProviderRuntimeClient::new_with_builder("D", {"read_file"}, c.fallback, build,
                                                          [&](const std::string& l) { warnings.push_back(l); });
    // Compared before the failure branch, so a failed construction must also have printed nothing.
    EXPECT_EQ(warnings, c.warnings);
    if (!c.chain) {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error(), "unknown model Z");
      // There is no client to look into after a failed construction, so the chain check below is
      // skipped.
      continue;
    }
    ASSERT_TRUE(client.has_value()) << client.error();
    std::vector<std::string> models;
    for (const auto& e : (*client)->providers()) models.push_back(e.model);
    EXPECT_EQ(models, *c.chain);
  }
}

TEST(ProviderRuntimeClient, ChainWalk) {
  // Just one reply is scripted in the fallback case, so receiving these events proves that the
  // second provider answered.
  const std::vector<StreamEvent> reply{text_delta("from B"), message_stop()};
  const std::vector<AssistantEvent> events{ae::TextDelta{"from B"}, ae::MessageStop{}};
  {
    SCOPED_TRACE("a retryable failure falls back with one line");
    Chain chain;
    auto client = chain.client({"A", "B"});
    chain.providers[0]->streams.push_back(std::unexpected(retryable()));
    chain.providers[1]->streams.push_back(StreamScript{reply, std::nullopt});
    auto out = client->collect(request_of({}, {}), std::nullopt);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, events);
    // The warning names the entry that failed, not the one tried next.
    EXPECT_EQ(chain.warnings, std::vector<std::string>{"provider A failed with retryable error, falling back: " +
                                                       retryable().message()});
  }
  {
    SCOPED_TRACE("a non-retryable failure ends the call; B is never asked");
    Chain chain;
    auto client = chain.client({"A", "B"});
    chain.providers[0]->streams.push_back(std::unexpected(fatal()));
    auto out = client->collect(request_of({}, {}), std::nullopt);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), fatal().message());
    // B has an empty queue here, so its list of recorded requests is what tells that it was not
    // called.
    EXPECT_TRUE(chain.providers[1]->streamed.empty());
    EXPECT_TRUE(chain.warnings.empty());
  }
  {
    SCOPED_TRACE("the last entry's retryable failure is the call's error, nothing printed");
    Chain chain;
    auto client = chain.client({"A", "B"});
    // The different texts show whose error is returned. The single warning belongs to A, since
    // after B there is nothing left to fall back to.
    chain.providers[0]->streams.push_back(std::unexpected(retryable("first")));
    chain.providers[1]->streams.push_back(std::unexpected(retryable("second")));
    auto out = client->collect(request_of({}, {}), std::nullopt);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), retryable("second").message());
    EXPECT_EQ(chain.warnings.size(), 1u);
  }
  {
    SCOPED_TRACE("a fired abort does not move on to the next provider");
    Chain chain;
    auto client = chain.client({"A", "B"});
    // The error is retryable on purpose: without the abort it would lead to B, as in the first
    // block. The fired signal is thus what keeps B's request list empty.
    chain.providers[0]->streams.push_back(std::unexpected(retryable("aborted")));
    support::AbortSignal abort;
    abort.abort();
    EXPECT_FALSE(client->collect(request_of({}, {}), abort).has_value());
    EXPECT_TRUE(chain.providers[1]->streamed.empty());
  }
  {
    SCOPED_TRACE("the empty chain");
    Chain chain;
    auto client = chain.client({});
    // With no entries there is no provider error to pass on, so the client needs a message of its
    // own.
    EXPECT_EQ(client->collect(request_of({}, {}), std::nullopt).error(), "provider chain exhausted with no attempts");
  }
  {
    SCOPED_TRACE("stream() hands the engine the collected events in order");
    Chain chain;
    auto client = chain.client({"A"});
    chain.providers[0]->streams.push_back(StreamScript{reply, std::nullopt});
    support::AbortSignal abort;
    auto stream = client->stream(request_of({}, {}), abort);
    ASSERT_TRUE(stream.has_value());
    // An empty optional ends the loop below. A stream error would make value() throw and fail the
    // test rather than end the loop early.
    std::vector<AssistantEvent> seen;
    while (auto e = (*stream)->next(abort).value()) seen.push_back(std::move(*e));
    EXPECT_EQ(seen, events);
    EXPECT_EQ(client->send_compaction({}, "m", "", 1).error().message, "compaction not supported by this API client");
  }
}

TEST(ProviderRuntimeClient, RequestFields) {
  const std::vector<ConversationMessage> messages{ConversationMessage::user_text("go")};
  struct Case {
    const char* label;
    std::set<std::string> allowed;
    std::vector<std::string> tools;  // empty: no tools and no tool choice
  };
  // A std::set sorts grep_search before read_file, yet read_file is expected first, so the order
  // must come from the tool catalogue. Names that match no tool give the same request as an empty
  // set, with both the tools and the tool choice left out.
  const std::vector<Case> cases = {
      {"two tools, in catalogue order", {"grep_search", "read_file"}, {"read_file", "grep_search"}},
      {"the empty set", {}, {}},
      {"names no built-in tool has", {"Read", "Grep"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Chain chain;
    auto client = chain.client({"claude-opus-4-6", "gpt-4o"}, c.allowed);
    // The retryable failure makes both entries receive the request, so one call checks it for two
    // different models.
    chain.providers[0]->streams.push_back(std::unexpected(retryable()));
    chain.providers[1]->streams.push_back(StreamScript{{text_delta("ok"), message_stop()}, std::nullopt});
    const std::vector<std::string> system{"static part", "dynamic part"};
    ASSERT_TRUE(client->collect(request_of(system, messages), std::nullopt).has_value());
    for (std::size_t i = 0; i < 2; ++i) {
      // at() throws if the provider received no request, so a missing call fails the test instead
      // of reading past the end.
      const MessageRequest& sent = chain.providers[i]->streamed.at(0);
      EXPECT_EQ(sent.model, client->providers()[i].model);
      // The token limit depends on the model, so it has to be worked out again for each entry and
      // not taken from the first.
      EXPECT_EQ(sent.max_tokens, api::providers::registry::max_tokens_for_model(sent.model));
      EXPECT_EQ(sent.system, "static part\n\ndynamic part");
      EXPECT_EQ(sent.messages, convert_messages(messages));
      EXPECT_TRUE(sent.stream);
      EXPECT_FALSE(sent.temperature || sent.top_p || sent.stop || sent.reasoning_effort || sent.cache_hints);
      std::vector<std::string> names;
      // A missing tool list is read as an empty one so that the names can be compared in one way;
      // the check on has_value() below then tells a missing list from an empty one.
      for (const auto& t : sent.tools.value_or(std::vector<api::types::ToolDefinition>{})) {
        names.push_back(t.name);
        EXPECT_TRUE(t.description.has_value());
      }
      EXPECT_EQ(names, c.tools);
      EXPECT_EQ(sent.tools.has_value(), !c.tools.empty());
      EXPECT_EQ(sent.tool_choice.has_value(), !c.tools.empty());
    }
  }
  Chain chain;
  auto client = chain.client({"m"});
  // Without system prompt parts the field stays unset instead of holding an empty string.
  EXPECT_FALSE(client->build_request(request_of({}, messages), client->providers()[0]).system.has_value());
}

}  // namespace

namespace {

TEST(ProviderFallbackConfig, ReadFromTheWorkspaceSettingsOrEmpty) {
  velq_test::TempDir dir;
  // Points the configuration home into the temporary directory, so the settings of whoever runs
  // the tests cannot change the result.
  tools::testing::ScopedEnv home{"VELLOQ_CONFIG_HOME", (dir.path() / "home").string()};
  EXPECT_EQ(load_provider_fallback_config(dir.path()), runtime::config::ProviderFallbackConfig{});
  dir.write(".velq.json", R"({"providerFallbacks": {"primary": "A", "fallbacks": ["B", "C"]}})");
  EXPECT_EQ(load_provider_fallback_config(dir.path()), (runtime::config::ProviderFallbackConfig{"A", {"B", "C"}}));
  // Settings that do not load give no fallbacks, silently.
  dir.write(".velq.json", R"({"providerFallbacks": {"primary": 1}})");
  // The valid file was overwritten under the same name. An empty result therefore also shows that
  // the values read before are not kept.
  EXPECT_EQ(load_provider_fallback_config(dir.path()), runtime::config::ProviderFallbackConfig{});
}

}  // namespace
