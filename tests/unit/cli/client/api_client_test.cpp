/*
 * Runs the streaming client against a scripted provider and checks the events it yields, the
 * requests it sends and what a terminal view draws from them. `FakeProvider` hands out one
 * `Script` per opened stream and records each request, so a test queues scripts, drains a reply
 * through `Harness::run` and then counts attempts. `Harness` plays the engine's part by passing
 * each event on to the view, since the client draws nothing itself. Later tests compare request
 * bodies built in different ways, which must come out identical, and check compaction requests and
 * turn results.
 */
#include "cli/client/api_client.h"

#include "api/prompt_cache.h"
#include "api/providers/anthropic_body.h"

#include "cli/client/terminal_view.h"
#include "runtime/session/compact.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

namespace velq::cli::api_client {
namespace {

namespace ae = runtime::conversation::assistant_event;
using api::types::ContentBlockDelta;
using api::types::MessageRequest;
using api::types::OutputContentBlock;
using api::types::StreamEvent;
using runtime::session::ConversationMessage;
using runtime::session::MessageRole;

// ---- scripted provider ----

// One stream's script: events, then the end; `stall` blocks the read after
// the events until the attempt is aborted; `error` ends it with a provider error.
struct Script {
  // These three can be given as a brace list, such as `{{}, true}` for a stream that stalls at
  // once; `http_failure` is assigned afterwards by name. With no arguments the stream ends without
  // a single event.
  Script(std::vector<StreamEvent> e = {}, bool s = false, std::optional<std::string> err = std::nullopt)
      : events(std::move(e)), stall(s), error(std::move(err)) {}
  std::vector<StreamEvent> events;
  bool stall = false;
  std::optional<std::string> error;
  // Ends it with a transport failure of this kind instead (an idle stall is
  // a time-out, a cut connection a body error).
  std::optional<api::error::HttpError::Kind> http_failure = std::nullopt;
};

// Plays a script one event per read. When the events run out, the ending is picked in a fixed
// order: stall, then provider error, then transport failure, then a plain end. A script that sets
// two endings therefore shows only the first of them.
class FakeStream final : public api::provider::ProviderStream {
 public:
  FakeStream(Script script, support::AbortSignal abort) : script_(std::move(script)), abort_(std::move(abort)) {}
  std::expected<std::optional<StreamEvent>, api::error::ApiError> next_event() override {
    if (i_ < script_.events.size()) return script_.events[i_++];
    if (script_.stall) {
      // Waits on the signal given when the stream was opened. If nobody raises it, the read does
      // not return and the test hangs, so a stalling script needs a client or a test that aborts.
      abort_.cancelled();
      return std::unexpected(api::error::ApiError(api::error::Configuration{"aborted"}));
    }
    if (script_.error) return std::unexpected(api::error::ApiError(api::error::Configuration{*script_.error}));
    if (script_.http_failure) {
      return std::unexpected(api::error::ApiError(api::error::Http{{*script_.http_failure, "no data received"}}));
    }
    // Running out of events is an end without error, whether or not a message stop was among them.
    // Telling a whole answer from a cut one is left to the client.
    return std::nullopt;
  }

 private:
  Script script_;
  support::AbortSignal abort_;
  std::size_t i_ = 0;
};

// Stands in for the model service: streams come from a queue, non-streamed answers from one stored
// response, and both kinds of request are recorded in the order they arrive.
class FakeProvider final : public api::provider::Provider {
 public:
  // One script is taken from the front per successful open. Once the queue is empty, further opens
  // get an empty stream, so a test that counts attempts should queue more scripts than it expects
  // to be used.
  std::deque<Script> streams;
  // Stays set after use, so repeated sends get the same answer. While unset, a send fails with "no
  // response".
  std::optional<api::types::MessageResponse> response;
  std::optional<std::string> open_error;
  std::vector<MessageRequest> streamed_requests;
  std::vector<MessageRequest> sent_requests;
  // One entry per send, holding the messages as JSON text: those of the history source first, then
  // the request's own. Requests with and without a source can thus be compared directly.
  std::vector<std::vector<std::string>> sent_histories;
  // Tells the client whether this provider can read messages from a source instead of a finished
  // list.
  bool history_source = false;
  bool takes_history_source() const override { return history_source; }
  std::optional<api::prompt_cache::PromptCacheRecord> record;

  std::expected<std::unique_ptr<api::provider::ProviderStream>, api::error::ApiError> stream_message(
      const MessageRequest& request, const std::optional<std::string>&,
      const std::optional<support::AbortSignal>& abort) override {
    // Recorded before the open error is looked at, so that failed opens count as attempts too.
    streamed_requests.push_back(request);
    if (open_error) return std::unexpected(api::error::ApiError(api::error::Configuration{*open_error}));
    Script s = streams.empty() ? Script{} : streams.front();
    if (!streams.empty()) streams.pop_front();
    return std::make_unique<FakeStream>(std::move(s), abort.value_or(support::AbortSignal{}));
  }
  std::expected<api::types::MessageResponse, api::error::ApiError> send_message(
      const MessageRequest& request, const std::optional<std::string>&,
      const std::optional<support::AbortSignal>&) override {
    sent_requests.push_back(request);
    // A history source is valid only during the call: its messages as written.
    std::vector<std::string> history;
    // The messages are turned into text here because the recorded request cannot be asked for them
    // once the call is over.
    if (request.history) request.history->each([&](api::types::InputMessage&& m) { history.push_back(to_json_text(m)); });
    for (const auto& m : request.messages) history.push_back(to_json_text(m));
    sent_histories.push_back(std::move(history));
    if (!response) return std::unexpected(api::error::ApiError(api::error::Configuration{"no response"}));
    return *response;
  }
  std::optional<api::prompt_cache::PromptCacheRecord> take_last_prompt_cache_record() override {
    auto r = std::move(record);
    // Moving from an optional leaves it holding a value, so without the reset a second call would
    // hand out an emptied record instead of none.
    record.reset();
    return r;
  }
};

// ---- event builders ----

StreamEvent start(std::string model = "claude-test") {
  api::types::MessageStartEvent e;
  e.message.model = std::move(model);
  return {e};
}
// The block builders all use index 0. Scripts must therefore finish one block with `stop()` before
// starting the next; blocks that overlap cannot be told apart.
StreamEvent block_start(OutputContentBlock block) { return {api::types::ContentBlockStartEvent{0, std::move(block)}}; }
StreamEvent text_start() { return block_start({OutputContentBlock::Text{""}}); }
StreamEvent tool_start(std::string id, std::string name) {
  // The input starts as an empty object, and the real arguments follow as `json_part` deltas. A
  // tool started without such deltas must come out with the input "{}".
  return block_start({OutputContentBlock::ToolUse{std::move(id), std::move(name), nlohmann::json::object(), {}}});
}
StreamEvent delta(ContentBlockDelta d) { return {api::types::ContentBlockDeltaEvent{0, std::move(d)}}; }
StreamEvent text(std::string t) { return delta({ContentBlockDelta::TextDelta{std::move(t)}}); }
// Carries a piece of JSON text that need not be valid by itself; only the pieces joined up to the
// block's stop have to be.
StreamEvent json_part(std::string t) { return delta({ContentBlockDelta::InputJsonDelta{std::move(t)}}); }
StreamEvent thinking(std::string t) { return delta({ContentBlockDelta::ThinkingDelta{std::move(t)}}); }
StreamEvent stop() { return {api::types::ContentBlockStopEvent{0}}; }
StreamEvent usage(std::uint32_t in, std::uint32_t out, std::optional<std::string> currency = std::nullopt) {
  api::types::MessageDeltaEvent e;
  e.usage.input_tokens = in;
  e.usage.output_tokens = out;
  // Fixed at 7, so a test that uses this builder finds 7 in the usage event's cost.
  e.usage.cost_units = 7;
  e.usage.cost_currency = std::move(currency);
  return {e};
}
StreamEvent message_stop() { return {api::types::MessageStopEvent{}}; }

// ---- fixture ----

// The client, and a terminal view told each event as the engine tells it,
// drawing into `terminal`.
struct Harness {
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<output::CaptureWriter> terminal = std::make_shared<output::CaptureWriter>();
  ClientSettings settings{tools::GlobalToolRegistry(std::make_shared<const tools::ToolHandlers>())};
  // The initialiser reads `terminal`, so that member has to be declared above this one: members
  // are initialised in the order of declaration.
  view::TerminalView view{[this] {
    view::TerminalViewOptions o;
    o.out = terminal;
    // A fixed width and render environment keep the drawing the same, whatever terminal the tests
    // are started from.
    o.width = 80;
    o.render_env = render::RenderEnvironment{std::string("1"), std::string("xterm"), std::nullopt};
    return o;
  }()};
  // When false, the request gets no observer and the view is told nothing, which shows whether the
  // client's events depend on being watched.
  bool watched = true;

  Harness() {
    settings.session_id = "sess-1";
    settings.model = "claude-test";
    settings.max_tokens = 1000;
    // Short, because the post-tool tests really wait this long for a stalled first stream before
    // the client gives up on it.
    settings.stall_timeout = std::chrono::milliseconds(100);
  }

  // Makes a new client from the settings as they stand, so change `settings` before calling this,
  // `run` included.
  AnthropicRuntimeClient client() { return AnthropicRuntimeClient(provider, settings); }

  // Opens a reply in the order the view expects: it hears of the model request first, and only
  // then does the client start streaming. Tests that read events by hand use this directly and
  // must call `show` for each event they want drawn.
  std::expected<std::unique_ptr<runtime::conversation::AssistantEventStream>, runtime::conversation::RuntimeError>
  open(AnthropicRuntimeClient& c, runtime::conversation::ApiRequest request, const support::AbortSignal& abort) {
    if (watched) {
      request.observer = &view;
      view.on_model_request(1);
    }
    return c.stream(std::move(request), abort);
  }

  void show(const AssistantEvent& event) {
    if (watched) runtime::conversation::notify_assistant_event(view, event);
  }

  // Drains one reply; the error text ends the list as an error.
  std::expected<std::vector<AssistantEvent>, std::string> run(runtime::conversation::ApiRequest request) {
    // Nothing in here raises this signal. A stalling script can be drained only where the client
    // gives up by itself, as after a tool result; with a plain user request the read would hang.
    support::AbortSignal abort;
    auto c = client();
    auto s = open(c, std::move(request), abort);
    if (!s) return std::unexpected(s.error().message);
    std::vector<AssistantEvent> events;
    // Turns a stream that never ends into a failed test instead of an endless loop. Scripts hold a
    // handful of events, so 1000 reads are far more than needed.
    for (int guard = 0; guard < 1000; ++guard) {
      auto e = (*s)->next(abort);
      if (!e) return std::unexpected(e.error().message);
      // A value that holds no event marks the end of the reply, as opposed to the error handled
      // above.
      if (!*e) return events;
      // Has to come before the event is moved into the list, or the view would see a moved-from
      // event.
      show(**e);
      events.push_back(std::move(**e));
    }
    return std::unexpected(std::string("stream did not end"));
  }
};

// Requests view their messages: these live for the whole test program.
runtime::conversation::ApiRequest user_request() {
  static const std::vector<ConversationMessage> messages{ConversationMessage::user_text("hi")};
  runtime::conversation::ApiRequest r;
  r.messages = messages;
  return r;
}

runtime::conversation::ApiRequest post_tool_request() {
  // The list ends in a tool result, and that makes the client watch the first stream for a stall.
  // `user_request` ends in the user's text and is not watched.
  static const std::vector<ConversationMessage> messages = [] {
    ConversationMessage assistant;
    assistant.role = MessageRole::Assistant;
    assistant.blocks.push_back(runtime::session::ToolUseBlock{"t1", "bash", R"({"command":"ls"})", std::nullopt});
    return std::vector<ConversationMessage>{ConversationMessage::user_text("hi"), assistant,
                                            ConversationMessage::tool_result("t1", "bash", "ok", false)};
  }();
  runtime::conversation::ApiRequest r;
  r.messages = messages;
  return r;
}

template <class T>
std::vector<T> of_kind(const std::vector<AssistantEvent>& events) {
  // Copies the matching events in stream order, so a test can count one kind without spelling out
  // the model name, usage and stop events around it.
  std::vector<T> out;
  for (const auto& e : events)
    if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
  return out;
}

// ---- stream conversion ----

TEST(CliStream, TextReplyConvertsAndRendersAtBlockStop) {
  Harness h;
  h.provider->streams.push_back(
      {{start(), text_start(), text("Hel"), text(""), text("lo"), stop(), usage(10, 3, "vask_point"), message_stop()}});
  auto events = h.run(user_request());
  ASSERT_TRUE(events) << events.error();
  // Eight scripted events give five: block start and stop yield none, and neither does the blank
  // delta between "Hel" and "lo". The usage event takes 10 and 3 from the script and the cost of 7
  // from the builder.
  std::vector<AssistantEvent> expected = {
      ae::ModelName{"claude-test"}, ae::TextDelta{"Hel"}, ae::TextDelta{"lo"},
      ae::Usage{{10, 3, 0, 0, std::uint64_t{7}, true}}, ae::MessageStop{}};
  EXPECT_EQ(*events, expected);
  // Index 0 means that nothing is drawn ahead of the bullet. "Hello" arrives in two deltas but has
  // to appear as one word.
  EXPECT_EQ(h.terminal->text.find(std::string(kReplyBullet)), 0u);
  EXPECT_NE(h.terminal->text.find("Hello"), std::string::npos);
}

TEST(CliStream, FirstParagraphIsWrittenWhenItsBlankLineArrives) {
  Harness h;
  h.provider->streams.push_back({{start(), text_start(), text("One.\n\nTw"), text("o.")}, true});
  // The stream stalls after the deltas: drive it by hand.
  auto c = h.client();
  support::AbortSignal abort;
  auto s = h.open(c, user_request(), abort);
  ASSERT_TRUE(s);
  h.provider->streams.clear();
  // Just two reads are made here. A third would return "o.", and a fourth would block until the
  // signal is raised.
  auto e1 = (*s)->next(abort);  // model name
  auto e2 = (*s)->next(abort);  // first delta
  ASSERT_TRUE(e2 && *e2);
  EXPECT_EQ(**e2, AssistantEvent(ae::TextDelta{"One.\n\nTw"}));
  h.show(**e2);
  EXPECT_NE(h.terminal->text.find("One."), std::string::npos);
  // "Tw" belongs to a paragraph whose blank line has not come, so it is held back even though its
  // delta also carried the finished first paragraph.
  EXPECT_EQ(h.terminal->text.find("Tw"), std::string::npos);
}

TEST(CliStream, ToolUseInputFromJsonDeltas) {
  Harness h;
  // The JSON is cut between the key and its value, so neither piece parses alone; the client has
  // to join the text and give out the tool use when the block stops.
  h.provider->streams.push_back({{start(), tool_start("t1", "read_file"), json_part(R"({"path":)"),
                                  json_part(R"("a.txt"})"), stop(), tool_start("t2", "glob_search"), stop(),
                                  message_stop()}});
  auto events = h.run(user_request());
  ASSERT_TRUE(events) << events.error();
  auto uses = of_kind<ae::ToolUse>(*events);
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(uses[0], (ae::ToolUse{"t1", "read_file", R"({"path":"a.txt"})", std::nullopt}));
  // The second tool got no input deltas at all, yet whoever runs it still receives valid JSON.
  EXPECT_EQ(uses[1].input, "{}");
  EXPECT_NE(h.terminal->text.find("a.txt"), std::string::npos);
}

TEST(CliStream, ThinkingNoticeOncePerBlock) {
  Harness h;
  h.provider->streams.push_back(
      {{start(), block_start({OutputContentBlock::Thinking{"", std::nullopt}}), thinking("a"), thinking("b"), stop(),
        block_start({OutputContentBlock::Thinking{"", std::nullopt}}), thinking("c"), stop(), message_stop()}});
  auto events = h.run(user_request());
  ASSERT_TRUE(events) << events.error();
  auto thoughts = of_kind<ae::Thinking>(*events);
  // Each streamed block's start yields an empty thinking event, then one per delta.
  ASSERT_EQ(thoughts.size(), 5u);
  // Index 0 is the first block's empty start event, so its deltas sit at 1 and 2. The second block
  // adds another empty event and "c", which makes five.
  EXPECT_EQ(thoughts[1].text, "a");
  EXPECT_EQ(thoughts[2].text, "b");
  // The count in the notice is 0 although the block goes on to deliver "a" and "b".
  const std::string notice = "\n  \u25b6 Thinking (0 chars hidden)\n";
  std::size_t first = h.terminal->text.find(notice);
  ASSERT_NE(first, std::string::npos);
  // Searching from one past the first hit proves that the second block draws a notice of its own.
  EXPECT_NE(h.terminal->text.find(notice, first + 1), std::string::npos);
  EXPECT_EQ(h.terminal->text.find("Thinking hidden"), std::string::npos);
}

TEST(CliStream, AStreamEndingWithoutItsEndEvent) {
  api::types::MessageDeltaEvent stop_reason;
  // The stop reason travels in a message delta, separately from the message stop event. It is what
  // lets the client treat the first case as a complete answer.
  stop_reason.delta.stop_reason = "end_turn";
  api::types::MessageResponse fallback;
  fallback.content.push_back({OutputContentBlock::Text{"asked again"}});
  struct Case {
    const char* name;
    std::vector<StreamEvent> events;
    // The turn's error, or the text it gives.
    std::optional<std::string> want_error;
    // Must be on screen in each case, the failing one too. Where the turn succeeds it is also the
    // one text delta expected.
    std::string want_text;
    std::size_t want_fallbacks;
  } cases[] = {
      // The stop reason came: the answer is whole and gets its message stop.
      {"stop reason, no message_stop",
       {start(), text_start(), text("whole"), stop(), {stop_reason}},
       std::nullopt,
       "whole",
       0},
      // Text was shown: the turn fails and the text stays on screen.
      {"cut after text", {start(), text_start(), text("partial")}, std::string(kAnswerCutOff), "partial", 0},
      // Nothing was shown: it is asked for again.
      {"cut before text", {start(), text_start()}, std::nullopt, "asked again", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.provider->streams.push_back({c.events});
    // Set for each case, so a fallback that should not happen shows up as a wrong count and not as
    // a "no response" error.
    h.provider->response = fallback;
    auto events = h.run(user_request());
    EXPECT_EQ(h.provider->sent_requests.size(), c.want_fallbacks);
    // None of these endings opens a second stream: a plain end differs here from the time-outs and
    // cut connections that the StreamIdle tests cover.
    EXPECT_EQ(h.provider->streamed_requests.size(), 1u);
    EXPECT_NE(h.terminal->text.find(c.want_text), std::string::npos) << h.terminal->text;
    if (c.want_error) {
      ASSERT_FALSE(events);
      EXPECT_EQ(events.error(), *c.want_error);
      continue;
    }
    ASSERT_TRUE(events) << events.error();
    ASSERT_FALSE(events->empty());
    // No script here contains a message stop, so this event comes from the client, either added to
    // the stream or made from the fallback's response.
    EXPECT_EQ(events->back(), AssistantEvent(ae::MessageStop{}));
    const auto texts = of_kind<ae::TextDelta>(*events);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, c.want_text);
  }
}

TEST(CliStream, EmptyStreamFallsBackToOneNonStreamedRequest) {
  Harness h;
  h.provider->streams.push_back({});
  api::types::MessageResponse response;
  response.content.push_back({OutputContentBlock::Text{"fallback answer"}});
  response.content.push_back({OutputContentBlock::ToolUse{"t9", "glob_search", nlohmann::json::object(), {}}});
  response.usage.input_tokens = 5;
  h.provider->response = response;
  auto events = h.run(user_request());
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(h.provider->sent_requests.size(), 1u);
  EXPECT_FALSE(h.provider->sent_requests[0].stream);
  EXPECT_TRUE(h.provider->sent_requests[0].tools.has_value());  // not post-tool: tools kept
  // A non-streamed response is turned into the kinds of event a stream gives, ending in a message
  // stop, so the reader needs no second path. The response carries no cost, hence nullopt and
  // false in the usage event.
  std::vector<AssistantEvent> expected = {ae::TextDelta{"fallback answer"},
                                          ae::ToolUse{"t9", "glob_search", "{}", std::nullopt},
                                          ae::Usage{{5, 0, 0, 0, std::nullopt, false}}, ae::MessageStop{}};
  EXPECT_EQ(*events, expected);
  EXPECT_EQ(h.terminal->text.find(std::string(kReplyBullet)), 0u);
}

TEST(CliStream, ProviderErrorsBecomeRuntimeErrors) {
  Harness h;
  h.provider->streams.push_back({{start(), text_start(), text("x")}, false, "boom mid-stream"});
  auto mid = h.run(user_request());
  ASSERT_FALSE(mid);
  // Matched as a part of the message, which leaves room for words the error type puts around it.
  EXPECT_NE(mid.error().find("boom mid-stream"), std::string::npos);

  Harness open;
  open.provider->open_error = "cannot connect";
  auto failed = open.run(user_request());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("cannot connect"), std::string::npos);
  EXPECT_EQ(open.provider->streamed_requests.size(), 1u);  // not post-tool: one attempt
}

TEST(StreamIdle, AStallOrCutBeforeAnythingWasShownOpensTheStreamAgain) {
  using K = api::error::HttpError::Kind;
  // Both failures must lead to a new attempt: a time-out stands for a silent connection, a body
  // error for one cut while reading.
  for (K kind : {K::Timeout, K::Body}) {
    Harness h;
    // The model's name has already arrived when the failure comes. It does not count as something
    // shown, so opening again is still allowed.
    Script quiet{{start()}};
    quiet.http_failure = kind;
    h.provider->streams.push_back(quiet);
    h.provider->streams.push_back({{start(), text_start(), text("second try"), stop(), message_stop()}});
    auto events = h.run(user_request());
    ASSERT_TRUE(events) << events.error();
    // One delta in all: the first attempt left no text behind that the second would repeat.
    ASSERT_EQ(of_kind<ae::TextDelta>(*events).size(), 1u);
    EXPECT_EQ(of_kind<ae::TextDelta>(*events)[0].text, "second try");
    EXPECT_EQ(h.provider->streamed_requests.size(), 2u);
  }
}

TEST(StreamIdle, AStallAfterTextFailsTheTurnNamingTheLimit) {
  Harness h;
  // The same setting has to turn up in two places: as "7 s" in the error text and as 7000 ms in
  // the request, where the transport can apply it.
  h.settings.stream_idle_timeout = std::chrono::seconds(7);
  Script shown{{start(), text_start(), text("half an ans")}};
  shown.http_failure = api::error::HttpError::Kind::Timeout;
  h.provider->streams.push_back(shown);
  auto events = h.run(user_request());
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error(), "the model's stream stalled for 7 s");
  // "half an ans" is already on screen, and a new stream would start the answer from the
  // beginning, so the client must not try again.
  EXPECT_EQ(h.provider->streamed_requests.size(), 1u);
  EXPECT_EQ(h.provider->streamed_requests[0].stream_idle_timeout, std::chrono::milliseconds(7000));
}

TEST(StreamIdle, AStreamThatKeepsStallingIsOpenedTwiceAtMost) {
  Harness h;
  // Five scripts are more than the client may open. With fewer, an emptied queue would hand out an
  // empty stream, which leads to the non-streamed fallback and hides the limit being checked.
  for (int i = 0; i < 5; ++i) {
    Script quiet{{start()}};
    quiet.http_failure = api::error::HttpError::Kind::Timeout;
    h.provider->streams.push_back(quiet);
  }
  auto events = h.run(user_request());
  ASSERT_FALSE(events);
  // This test leaves the idle limit alone, so the 120 s is the settings' default; a change of that
  // default has to be made here as well.
  EXPECT_EQ(events.error(), "the model's stream stalled for 120 s");
  EXPECT_EQ(h.provider->streamed_requests.size(), 1u + static_cast<std::size_t>(kStreamReopens));
}

TEST(CliStream, EventsDoNotDependOnTheObserver) {
  Harness on, off;
  off.watched = false;
  Script s{{start(), text_start(), text("Hi\n\nthere"), stop(), tool_start("t", "bash"), json_part("{}"), stop(),
            message_stop()}};
  // Each provider gets its own copy of the script, so any difference between the two event lists
  // can only come from the observer.
  on.provider->streams.push_back(s);
  off.provider->streams.push_back(s);
  auto a = on.run(user_request());
  // The client itself writes nothing, not even to the real terminal.
  ::testing::internal::CaptureStdout();
  auto b = off.run(user_request());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(on.terminal->text.empty());
  EXPECT_TRUE(off.terminal->text.empty());
}

TEST(CliStream, PromptCacheBreakIsQueuedAtTheEnd) {
  Harness h;
  h.provider->streams.push_back({{start(), text_start(), text("x"), stop(), message_stop()}});
  api::prompt_cache::PromptCacheRecord record;
  // The record lists the numbers first and the flag last; the event expected below has the flag in
  // front, with 5000, 1000 and their difference 4000 in the same order.
  record.cache_break = api::prompt_cache::PromptCacheBreakEvent{"changed", 5000, 1000, 4000, true};
  h.provider->record = record;
  auto events = h.run(user_request());
  ASSERT_TRUE(events);
  auto caches = of_kind<ae::PromptCache>(*events);
  ASSERT_EQ(caches.size(), 1u);
  EXPECT_EQ(caches[0].event, (runtime::conversation::PromptCacheEvent{true, "changed", 5000, 1000, 4000}));
  // Comes after the message stop, so a reader that stops at the message stop would miss it.
  EXPECT_EQ(events->back(), AssistantEvent(caches[0]));
}

// ---- post-tool stall ----

TEST(PostToolStall, RetriesOnceWithoutWatch) {
  Harness h;
  // Yields nothing and then blocks. The client has to abort this attempt itself once the stall
  // timeout of 100 ms has passed, because `run` never does.
  h.provider->streams.push_back({{}, true});
  h.provider->streams.push_back({{start(), text_start(), text("done"), stop(), message_stop()}});
  auto events = h.run(post_tool_request());
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(h.provider->streamed_requests.size(), 2u);
  // The retry repeats the request unchanged; a nudge is added only when this attempt brings
  // nothing either.
  EXPECT_EQ(h.provider->streamed_requests[0], h.provider->streamed_requests[1]);
  EXPECT_EQ(of_kind<ae::TextDelta>(*events).size(), 1u);
}

TEST(PostToolStall, SecondEmptyStreamUsesTheNudgedFallback) {
  Harness h;
  h.provider->streams.push_back({{}, true});
  // Opens and ends without events. Both allowed streams are then used up, so the client turns to a
  // non-streamed request.
  h.provider->streams.push_back({});
  api::types::MessageResponse response;
  response.content.push_back({OutputContentBlock::Text{"final"}});
  h.provider->response = response;
  auto events = h.run(post_tool_request());
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(h.provider->sent_requests.size(), 1u);
  const MessageRequest& fallback = h.provider->sent_requests[0];
  // Tools are left out after a tool result, whereas the fallback of an ordinary empty stream keeps
  // them. The nudge goes last, as a user message, after the conversation.
  EXPECT_FALSE(fallback.tools);
  EXPECT_FALSE(fallback.tool_choice);
  ASSERT_FALSE(fallback.messages.empty());
  EXPECT_EQ(fallback.messages.back(), api::types::InputMessage::user_text(kContinuationNudge));
  // Pins the length of the nudge, so an edit of its wording has to be repeated here.
  EXPECT_EQ(kContinuationNudge.size(), 422u);
}

TEST(PostToolStall, FirstStreamEndingEarlyCountsAsStall) {
  Harness h;
  h.provider->streams.push_back({});  // ends before any event
  // Fails without any event. Its error text must reach the caller, which shows that the second
  // stream was read and that an error there does not lead to a third.
  h.provider->streams.push_back({{}, false, "second failed"});
  auto events = h.run(post_tool_request());
  ASSERT_FALSE(events);
  EXPECT_NE(events.error().find("second failed"), std::string::npos);
  EXPECT_EQ(h.provider->streamed_requests.size(), 2u);
}

TEST(PostToolStall, RetryIsNotWatchedAndAbortEndsIt) {
  Harness h;
  h.provider->streams.push_back({{}, true});
  // Stalls too. If the client watched this attempt, `stream` would give up on it as well instead
  // of returning it open.
  h.provider->streams.push_back({{}, true});
  auto c = h.client();
  support::AbortSignal abort;
  auto s = c.stream(post_tool_request(), abort);
  ASSERT_TRUE(s);  // the second attempt opened without waiting for an event
  EXPECT_EQ(h.provider->streamed_requests.size(), 2u);
  abort.abort();
  auto e = (*s)->next(abort);
  ASSERT_TRUE(e);
  // The fake stream answers an abort with an error, but the reader must see a plain end: being
  // cancelled is not a failure of the turn.
  EXPECT_FALSE(*e);
}

TEST(PostToolStall, NonPostToolRequestIsNotWatched) {
  Harness h;
  // The stream is opened but not read. A watched request would time out on this script and open a
  // second stream, so a count of one shows there was no watch.
  h.provider->streams.push_back({{}, true});
  auto c = h.client();
  support::AbortSignal abort;
  auto s = c.stream(user_request(), abort);
  ASSERT_TRUE(s);
  EXPECT_EQ(h.provider->streamed_requests.size(), 1u);
}

// ---- requests ----

TEST(ConvertMessages, MergesToolResultsDropsThinkingKeepsRawInput) {
  std::vector<ConversationMessage> messages;
  messages.push_back(ConversationMessage::user_text("q"));
  ConversationMessage assistant;
  assistant.role = MessageRole::Assistant;
  assistant.blocks.push_back(runtime::session::ThinkingBlock{"hidden", std::nullopt});
  // Not valid JSON on purpose: the input has to survive as `{"raw": "not json"}`, not be dropped
  // or make the conversion fail.
  assistant.blocks.push_back(runtime::session::ToolUseBlock{"a", "bash", "not json", std::nullopt});
  assistant.blocks.push_back(runtime::session::ToolUseBlock{"b", "bash", R"({"x":1})", std::nullopt});
  messages.push_back(assistant);
  messages.push_back(ConversationMessage::tool_result("a", "bash", "out a", false));
  messages.push_back(ConversationMessage::tool_result("b", "bash", "out b", true));
  ConversationMessage only_thinking;
  only_thinking.role = MessageRole::Assistant;
  // Once thinking is dropped this message has no blocks left, so it must vanish altogether and not
  // be sent empty.
  only_thinking.blocks.push_back(runtime::session::ThinkingBlock{"x", std::nullopt});
  messages.push_back(only_thinking);
  messages.push_back(ConversationMessage::user_text("more"));
  messages.push_back(ConversationMessage::tool_result("c", "bash", "out c", false));

  auto out = convert_messages(messages);
  // Seven messages become five: "q", the assistant's two tool uses, results a and b merged,
  // "more", and result c. The thinking-only message is gone.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1].role, "assistant");
  ASSERT_EQ(out[1].content.size(), 2u);
  const auto& raw = std::get<api::types::InputContentBlock::ToolUse>(out[1].content[0].value);
  EXPECT_EQ(raw.input.get(), nlohmann::json({{"raw", "not json"}}));
  EXPECT_EQ(out[2].role, "user");
  ASSERT_EQ(out[2].content.size(), 2u);
  const auto& second = std::get<api::types::InputContentBlock::ToolResult>(out[2].content[1].value);
  EXPECT_EQ(second.tool_use_id, "b");
  // The error flag stays with its own result after the merge: b failed, while a did not.
  EXPECT_TRUE(second.is_error);
  // A tool result after a user text message travels on its own.
  EXPECT_EQ(out[3].content.size(), 1u);
  EXPECT_EQ(out[4].role, "user");
  EXPECT_TRUE(std::holds_alternative<api::types::InputContentBlock::ToolResult>(out[4].content[0].value));
}

TEST(ConvertedHistory, HandsOutWhatConvertMessagesMakesAndWritesTheSameBody) {
  std::vector<ConversationMessage> messages;
  // The byte 0xFF is never valid UTF-8, so both ways of making the body have to treat broken text
  // alike.
  messages.push_back(ConversationMessage::user_text("q \xFF"));
  ConversationMessage assistant;
  assistant.role = MessageRole::Assistant;
  assistant.blocks.push_back(runtime::session::ThinkingBlock{"hidden", std::nullopt});
  assistant.blocks.push_back(runtime::session::ToolUseBlock{"a", "bash", R"({"x":1})", std::nullopt});
  assistant.blocks.push_back(runtime::session::ToolUseBlock{"b", "bash", "not json", std::nullopt});
  messages.push_back(assistant);
  messages.push_back(ConversationMessage::tool_result("a", "bash", "out a\n\"quoted\"", false));
  messages.push_back(ConversationMessage::tool_result("b", "bash", "out b", true));
  ConversationMessage image;
  image.role = MessageRole::User;
  image.blocks.push_back(runtime::session::ImageBlock{"iVBORw0KGgo=", "image/png"});
  messages.push_back(image);
  ConversationMessage only_thinking;
  only_thinking.role = MessageRole::Assistant;
  only_thinking.blocks.push_back(runtime::session::ThinkingBlock{"x", std::nullopt});
  messages.push_back(only_thinking);
  messages.push_back(ConversationMessage::tool_result("c", "bash", "out c", false));

  for (const std::string model : {"claude-opus-4-6", "text-only-model"}) {
    auto want = convert_messages(messages);
    // Applied by hand to the list, because `converted_history` is given the model and has to fit
    // the images itself.
    tools::fit_images_to_model(want, model);
    const auto history = tools::converted_history(messages, model);
    for (int pass = 0; pass < 2; ++pass) {  // a source may be read again (a retry, a fallback)
      // Messages are handed over as rvalues and moved away by the receiver, so the second pass
      // succeeds only if the source makes them anew.
      std::vector<api::types::InputMessage> got;
      history->each([&](api::types::InputMessage&& m) { got.push_back(std::move(m)); });
      EXPECT_EQ(got, want) << model;
    }
    // A lower bound only: these two texts take 3 and 14 bytes, so the hint must be at least 17. It
    // may be larger.
    EXPECT_GE(history->size_hint(), std::string("q \xFF").size() + std::string("out a\n\"quoted\"").size());

    MessageRequest whole;
    whole.model = model;
    whole.max_tokens = 10;
    whole.messages = want;
    whole.cache_hints = api::types::CacheHints{"s", "d", true};
    MessageRequest streamed = whole;
    // The same conversation is split in two ways: `streamed` has the old messages in its source
    // and only the last in its list, while `whole` holds them all in one list. The bytes written
    // must not show the difference.
    streamed.messages = {api::types::InputMessage::user_text("after")};
    streamed.history = history;
    whole.messages.push_back(api::types::InputMessage::user_text("after"));
    EXPECT_EQ(api::providers::anthropic::write_wire_body(streamed, false).text,
              api::providers::anthropic::write_wire_body(whole, false).text)
        << model;
    // Now nothing follows the history, so its last message is also the request's last, the one
    // `CacheHints` asks to mark. The writer's flag is flipped as well, to cover its other value.
    streamed.messages.clear();
    whole.messages.pop_back();
    EXPECT_EQ(api::providers::anthropic::write_wire_body(streamed, true).text,
              api::providers::anthropic::write_wire_body(whole, true).text)
        << model;
  }
}

// The body written on from an earlier body's text is the body written
// afresh, and so is its digest (resumed from the state the earlier digest
// left), turn after turn: the history growing (the earlier text is used),
// changed under it (it must not be), and the parts around the messages
// changed (a model switch, another system prompt, tool set or maximum).
TEST(ConvertedHistory, KeptTextGivesTheBodyWrittenAfresh) {
  using api::prompt_cache::RequestDigest;
  using runtime::session::ImageBlock;
  using runtime::session::TextBlock;
  using runtime::session::ToolUseBlock;
  // Always puts text first. With a tool id it adds a tool use whose input contains escaped quotes,
  // which the body has to escape a second time.
  auto assistant = [](std::string text, std::optional<std::string> tool_id = std::nullopt) {
    ConversationMessage m;
    m.role = MessageRole::Assistant;
    m.blocks.push_back(TextBlock{std::move(text)});
    if (tool_id) m.blocks.push_back(ToolUseBlock{*tool_id, "bash", R"({"cmd":"ls \"x\""})", std::nullopt});
    return m;
  };
  // Adds four messages: question, tool call, tool result, answer. The steps below count on that
  // when they cut the list or edit a message by its index, and `n` keeps the tool ids distinct.
  auto turn = [&](std::vector<ConversationMessage>& m, const std::string& n) {
    m.push_back(ConversationMessage::user_text("question " + n + " \xC3\xA9"));
    m.push_back(assistant("looking", "t" + n));
    m.push_back(ConversationMessage::tool_result("t" + n, "bash", "out " + n + "\n\t", false));
    m.push_back(assistant("answer " + n));
  };
  const api::types::ToolList tools_a = std::vector<api::types::ToolDefinition>{
      {"read_file", "Reads", nlohmann::json{{"type", "object"}, {"b", 1}, {"a", 2}}}};
  const api::types::ToolList tools_b = std::vector<api::types::ToolDefinition>{
      {"read_file", "Reads", nlohmann::json{{"type", "object"}}}, {"bash", std::nullopt, nlohmann::json::object()}};
  struct Around {  // what the request holds besides its history
    std::string model = "claude-opus-4-6";
    std::string system = "s";
    std::optional<api::types::ToolList> tools;
    std::uint32_t max_tokens = 10;
  };
  struct Step {
    const char* name;
    std::function<void(std::vector<ConversationMessage>&, Around&)> change;
    bool kept_text_used;  // by the request after the change
    bool edits = false;   // changes messages already there (the list's generation is another)
    std::optional<std::size_t> cut_to = std::nullopt;  // first cuts the list to this many (before `change`)
  };
  // The steps run in order on one list and cannot be reordered: each expectation depends on what
  // the earlier ones left. The list holds 8 messages after the first step and 12 after the second;
  // later it is cut to 11 and grown back to 12.
  const std::vector<Step> steps = {
      {"first turn",
       [&](auto& m, auto& a) {
         // No text has been kept before the first body, so this step has nothing to go on from.
         turn(m, "0");
         turn(m, "1");
         a.tools = tools_a;
       },
       false},
      {"a turn appended", [&](auto& m, auto&) { turn(m, "2"); }, true},
      {"a retry of the same history", [](auto&, auto&) {}, true},
      {"the same messages in a list of their own (the session loaded again)", [](auto&, auto&) {}, true, true},
      {"the last answer taken back and given again (a cut above the kept text)",
       [&](auto& m, auto&) { m.push_back(assistant("answer 2 again")); }, true, false, 11},
      {"cut below the kept text, then grown past it",
       [&](auto& m, auto&) {
         // Cut from 12 to 6 and grown by two turns, the list holds 14 messages. By its length it
         // looks merely appended to, so a check of the count alone would reuse text that no longer
         // matches.
         turn(m, "2c");
         turn(m, "2d");
       },
       false, false, 6},
      {"a tool result that joins the last message",
       [&](auto& m, auto&) {
         // Alters the last message in place and still expects the kept text to be used, as when
         // the last answer was replaced. The kept text therefore must not depend on the last
         // message, which a later change may still touch or join.
         m.back().blocks.push_back(ToolUseBlock{"u", "bash", "{}", std::nullopt});
         m.push_back(ConversationMessage::tool_result("t9", "bash", "first", false));
       },
       true, true},
      {"", [&](auto& m, auto&) { m.push_back(ConversationMessage::tool_result("u", "bash", "joins", true)); }, true},
      {"an image, then a turn",
       [&](auto& m, auto&) {
         ConversationMessage image;
         image.blocks.push_back(ImageBlock{"iVBORw0KGgo=", "image/png"});
         m.push_back(image);
         turn(m, "3");
       },
       true},
      {"the last message taken back", [](auto& m, auto&) { m.pop_back(); }, false, true},
      {"a prompt after tool results", [](auto& m, auto&) { m.push_back(ConversationMessage::user_text("and then?")); },
       true},
      {"a tool result in place of that prompt, joining the ones before",
       [](auto& m, auto&) { m.back() = ConversationMessage::tool_result("t3", "bash", "late", false); }, false, true},
      {"an earlier text edited in place (same size)",
       [](auto& m, auto&) { std::get<TextBlock>(m[3].blocks[0]).text[0] = 'A'; }, false, true},
      {"an earlier tool output edited",
       [](auto& m, auto&) { std::get<runtime::session::ToolResultBlock>(m[2].blocks[0]).output += "!"; }, false, true},
      {"another system prompt",
       [&](auto& m, auto& a) {
         // System prompt, tools and model lie outside the messages, so a change of any of them
         // leaves the kept text of the history usable.
         a.system = "other";
         turn(m, "6");
       },
       true},
      {"another tool set",
       [&](auto& m, auto& a) {
         a.tools = tools_b;
         turn(m, "7");
       },
       true},
      {"the same tool set built again", [&](auto&, auto& a) { a.tools = api::types::ToolList(tools_b.definitions()); },
       true},
      {"no tools", [&](auto&, auto& a) { a.tools.reset(); }, true},
      {"a switch to another model that sees images", [&](auto&, auto& a) { a.model = "claude-sonnet-4-5"; }, true},
      {"a switch to a model the capability table does not know (taken as seeing images)",
       [&](auto&, auto& a) { a.model = "unknown-model"; }, true},
      {"another maximum of output tokens",
       [&](auto& m, auto& a) {
         // Unlike the other settings around the messages, a new maximum is expected to stop the
         // reuse. The body must still equal the one written afresh.
         a.max_tokens = 20000;
         turn(m, "8");
       },
       false},
      {"compacted: the first messages become a summary",
       [](auto& m, auto&) {
         // Removing from the front shifts every later message, so nothing kept lines up any more,
         // although most of the messages themselves are unchanged.
         m.erase(m.begin(), m.begin() + 6);
         m.insert(m.begin(), ConversationMessage::user_text("summary of what came before"));
       },
       false, true},
      {"rewound and grown back to the same count",
       [&](auto& m, auto&) {
         // The list goes from 28 messages down to 4 and back to 28. An equal count must not pass
         // for an equal history.
         const std::size_t count = m.size();
         m.resize(4);
         while (m.size() < count) m.push_back(ConversationMessage::user_text("another " + std::to_string(m.size())));
       },
       false, true},
      {"cleared, then a turn",
       [&](auto& m, auto&) {
         // Just one turn is left afterwards. The step after this one appends another and expects
         // reuse again, which shows that the kept text recovers from a reset.
         m.clear();
         turn(m, "4");
       },
       false, true},
      {"a turn appended after the clear", [&](auto& m, auto&) { turn(m, "5"); }, true},
  };

  // Each step with the messages' list stamp unknown (every kept message
  // read and compared) and known (kept messages taken as they are while the
  // stamp says they are, as a session's list gives it).
  for (const bool with_stamp : {false, true}) {
    // Lives through all steps of one pass, as it would through a session. Each pass gets its own,
    // or the first step of the second pass would find text already kept.
    const auto kept = tools::make_written_history();
    std::vector<ConversationMessage> messages;
    // Kept in step with `messages` by hand: a cut is reported with its new length, an edit renews
    // it, and plain appends are not reported.
    runtime::session::MessageListGeneration generation;
    Around around;
    const char* last_text = nullptr;  // where the last body's text lay (that body is gone by the next step)
    for (const auto& step : steps) {
      SCOPED_TRACE(with_stamp ? "stamp known" : "stamp unknown");
      if (step.cut_to) {
        messages.resize(*step.cut_to);
        // Reported before the change runs. Afterwards the list may have grown past the old length,
        // and the cut could no longer be seen from its size.
        generation.cut(*step.cut_to);
      }
      step.change(messages, around);
      if (step.edits) generation.renew();
      // Builds a request from the current list and settings. Given `kept` it may go on from
      // earlier text; given null it has nothing to share and serves as the reference.
      auto request = [&](std::shared_ptr<tools::WrittenHistory> written) {
        MessageRequest r;
        r.model = around.model;
        r.max_tokens = around.max_tokens;
        r.system = around.system;
        r.cache_hints = api::types::CacheHints{around.system, "d", true};
        r.tools = around.tools;
        if (r.tools) r.tool_choice = api::types::ToolChoice{api::types::ToolChoice::Auto{}};
        r.history = tools::converted_history(messages, around.model, std::move(written),
                                             with_stamp ? generation.stamp() : runtime::session::MessageListStamp{});
        return r;
      };
      // Written afresh from a tool list of its own, so no text is shared.
      auto afresh_request = request(nullptr);
      if (afresh_request.tools) afresh_request.tools = api::types::ToolList(afresh_request.tools->definitions());
      const auto afresh = api::providers::anthropic::write_wire_body(afresh_request, false);
      const auto body = api::providers::anthropic::write_shared_wire_body(request(kept), false, false);
      EXPECT_EQ(body->text, afresh.text) << step.name;
      // A body that went on from an earlier one's text starts its digest where
      // the earlier one's left off.
      EXPECT_EQ(body->digest_from != nullptr, step.kept_text_used) << step.name;
      // Nothing else held the earlier body: its own string was written on,
      // not copied.
      if (step.kept_text_used) {
        // Only the address is compared; the pointer is not read, since the body it came from no
        // longer exists.
        EXPECT_EQ(body->text.data(), last_text) << step.name;
      }
      // Equal text is not enough: a digest resumed from an earlier state must also agree with one
      // taken over the whole text, or the same request would look changed.
      EXPECT_EQ(RequestDigest::of(*body), RequestDigest::of(afresh)) << step.name;
      // With messages after the history, the last history message takes no marker.
      auto with_prompt = request(kept);
      with_prompt.messages = {api::types::InputMessage::user_text("after")};
      auto with_prompt_afresh = afresh_request;
      with_prompt_afresh.messages = with_prompt.messages;
      // A second shared body in the same step, written while `body` is still held. The expected
      // text is the same either way, even though the earlier string cannot be taken over from its
      // holder.
      const auto prompted = api::providers::anthropic::write_shared_wire_body(with_prompt, false, true);
      const auto prompted_afresh = api::providers::anthropic::write_wire_body(with_prompt_afresh, false, true);
      EXPECT_EQ(prompted->text, prompted_afresh.text) << step.name;
      EXPECT_EQ(RequestDigest::of(*prompted), RequestDigest::of(prompted_afresh)) << step.name;
      // Taken from `prompted`, the last body written in this step, since the next step goes on
      // from that one.
      last_text = prompted->text.data();
    }
  }
}

TEST(BuildRequest, SystemPromptToolsAndCacheHints) {
  Harness h;
  // Counts sections from the front: of the three given below, "static" is the fixed part and
  // "dyn1" and "dyn2" form the changing part.
  h.settings.static_section_count = 1;
  h.settings.allowed_tools = std::set<std::string>{"read_file"};
  runtime::conversation::ApiRequest r = user_request();
  auto empty = h.client().build_request(r);
  // With no prompt sections there is no system text at all, and without it no cache hints either,
  // though one static section is configured.
  EXPECT_FALSE(empty.system);
  EXPECT_FALSE(empty.cache_hints);
  ASSERT_TRUE(empty.tools);
  ASSERT_EQ(empty.tools->size(), 1u);
  EXPECT_EQ((*empty.tools)[0].name, "read_file");
  EXPECT_TRUE(empty.stream);
  EXPECT_EQ(empty.max_tokens, 1000u);

  const std::vector<std::string> sections{"static", "dyn1", "dyn2"};
  r.system_prompt = sections;
  auto with_system = h.client().build_request(r);
  // Sections are joined with a blank line, and the two hint parts joined the same way give this
  // text again: "static" and "dyn1\n\ndyn2". The split must fall on a section boundary for that to
  // hold.
  EXPECT_EQ(with_system.system, "static\n\ndyn1\n\ndyn2");
  ASSERT_TRUE(with_system.cache_hints);
  EXPECT_EQ(with_system.cache_hints->static_system, "static");
  EXPECT_EQ(with_system.cache_hints->dynamic_system, "dyn1\n\ndyn2");
  EXPECT_TRUE(with_system.cache_hints->cache_last_message);

  // The allowed tool is still set, so this shows that switching tools off wins over the list. The
  // tool choice has to go as well, not just the tools.
  h.settings.enable_tools = false;
  auto no_tools = h.client().build_request(r);
  EXPECT_FALSE(no_tools.tools);
  EXPECT_FALSE(no_tools.tool_choice);
}

TEST(SendCompaction, TextAndErrors) {
  Harness h;
  auto c = h.client();
  std::vector<ConversationMessage> messages{ConversationMessage::user_text("a")};
  // No response is set yet, so the provider fails. Searching backwards from position 0 can match
  // only at the start, which makes the check below a prefix test.
  auto failed = c.send_compaction(messages, "m", "", 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("compaction API error: ", 0), 0u);

  // A reply of tool calls alone is a success for the provider but useless as a summary, so it must
  // be reported as an error and not returned as blank text.
  api::types::MessageResponse tool_only;
  tool_only.content.push_back({OutputContentBlock::ToolUse{"t", "bash", nlohmann::json::object(), {}}});
  h.provider->response = tool_only;
  auto no_text = c.send_compaction(messages, "m", "", 100);
  ASSERT_FALSE(no_text);
  EXPECT_EQ(no_text.error().message, "compaction response contained no text content");

  api::types::MessageResponse ok;
  ok.content.push_back({OutputContentBlock::Text{"sum"}});
  ok.content.push_back({OutputContentBlock::Text{"mary"}});
  h.provider->response = ok;
  // Text blocks are joined with nothing in between: "sum" and "mary" give "summary".
  EXPECT_EQ(c.send_compaction(messages, "m", "", 100), "summary");
  const auto& sent = h.provider->sent_requests.back();
  EXPECT_EQ(sent.system, "");
  EXPECT_FALSE(sent.tools);
  EXPECT_FALSE(sent.stream);
  // Compaction happens behind the scenes: neither the failures nor the summary may reach the
  // terminal.
  EXPECT_TRUE(h.terminal->text.empty());
}

// The summarisation's messages made as they are written carry what the
// same messages made all at once do, with either kind of body writer.
TEST(SendCompaction, MessagesMadeAsWrittenMatchTheWholeList) {
  auto with = [](MessageRole role, std::vector<runtime::session::ContentBlock> blocks) {
    ConversationMessage m;
    m.role = role;
    m.blocks = std::move(blocks);
    return m;
  };
  // Mixes the blocks that conversion treats specially: an image, a message of thinking only, a
  // tool call, two results in a row and a system note. A difference between the two ways of
  // building the request would show on one of them.
  const std::vector<ConversationMessage> history{
      with(MessageRole::User, {runtime::session::TextBlock{"look"}, runtime::session::ImageBlock{"AAAA", "image/png"}}),
      with(MessageRole::Assistant, {runtime::session::ThinkingBlock{"hmm", std::nullopt}}),
      with(MessageRole::Assistant, {runtime::session::ToolUseBlock{"t1", "bash", R"({"c":"ls"})", std::nullopt}}),
      ConversationMessage::tool_result("t1", "bash", "out", false),
      ConversationMessage::tool_result("t2", "grep", "more", true),
      with(MessageRole::System, {runtime::session::TextBlock{"note"}})};
  runtime::compact::CompactionInput input;
  input.history = history;
  input.prompt = "summarise";
  input.model = "m";
  input.system = "sys";
  input.max_output_tokens = 100;
  // The reference list, built in one go with the prompt added; `send_compaction_input` has to
  // arrive at the same messages from the raw history.
  const auto whole = runtime::compact::build_compaction_messages(history, input.prompt);

  for (bool source : {false, true}) {
    SCOPED_TRACE(source ? "history source" : "converted whole");
    Harness h;
    // Switches between the two ways a client can hand over messages. `FakeProvider` records both
    // as the same kind of text list, so the comparison below needs no special case.
    h.provider->history_source = source;
    api::types::MessageResponse ok;
    ok.content.push_back({OutputContentBlock::Text{"summary"}});
    h.provider->response = ok;
    auto c = h.client();
    ASSERT_EQ(c.send_compaction(whole, "m", "sys", 100), "summary");
    ASSERT_EQ(c.send_compaction_input(input), "summary");
    ASSERT_EQ(h.provider->sent_histories.size(), 2u);
    EXPECT_EQ(h.provider->sent_histories[1], h.provider->sent_histories[0]);
    // Six history messages, less the one of thinking only, plus the prompt make 6.
    EXPECT_EQ(h.provider->sent_histories[1].size(), 6u);  // thinking alone left out, the prompt last
    EXPECT_EQ(h.provider->sent_requests[1].system, "sys");
    EXPECT_EQ(h.provider->sent_requests[1].max_tokens, 100u);
    EXPECT_FALSE(h.provider->sent_requests[1].stream);
  }
}

TEST(TurnResults, FinalTextAndCollections) {
  runtime::conversation::TurnSummary summary;
  EXPECT_EQ(final_assistant_text(summary), "");
  ConversationMessage first;
  first.role = MessageRole::Assistant;
  first.blocks.push_back(runtime::session::TextBlock{"earlier"});
  ConversationMessage last;
  last.role = MessageRole::Assistant;
  last.blocks.push_back(runtime::session::ToolUseBlock{"t", "bash", R"({"a":1})", std::nullopt});
  summary.assistant_messages = {first, last};
  summary.tool_results.push_back(ConversationMessage::tool_result("t", "bash", "out", true));
  // Only the last assistant message counts. It holds a tool use and no text, so the result is
  // blank and does not fall back to "earlier".
  EXPECT_EQ(final_assistant_text(summary), "");
  // The input stays a string with its quotes escaped; it is not parsed into an object. Keys come
  // out in alphabetical order because nlohmann's default object type sorts them.
  EXPECT_EQ(collect_tool_uses(summary).dump(), R"([{"id":"t","input":"{\"a\":1}","name":"bash"}])");
  EXPECT_EQ(collect_tool_results(summary).dump(),
            R"([{"is_error":true,"output":"out","tool_name":"bash","tool_use_id":"t"}])");
}

}  // namespace
}  // namespace velq::cli::api_client
