// Event-stream framing and the translation of both formats into stream
// events; whole-reply normalisation and the stream fold.
#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/providers/openai_compat_reply.h"
#include "api/providers/openai_compat_sse.h"
#include "api/providers/openai_compat_stream.h"
#include "api/stream_fold.h"
#include "../../test_support/oversize_tool_calls.h"
#include "support/overload.h"

namespace {

using namespace api::providers::openai_compat;
using api::types::ContentBlockDelta;
using api::types::OutputContentBlock;
using api::types::StreamEvent;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One line per event, so a sequence reads like the stream.
std::string describe(const StreamEvent& e) {
  using namespace api::types;
  // std::visit needs the same return type from each lambda, which is why the last one wraps "end"
  // in a std::string where the others build theirs by concatenation. The goldens compare these
  // lines literally, so a change of wording or spacing here changes the expected text throughout
  // the file.
  return std::visit(
      support::Overload{
          [](const MessageStartEvent& s) { return "start " + s.message.id + " " + s.message.model; },
          [](const MessageDeltaEvent& d) {
            // A missing stop reason shows as "-", so it cannot be mistaken for an empty one. Of
            // the usage, only input, output and cache reads are shown.
            return "delta " + d.delta.stop_reason.value_or("-") + " in=" + std::to_string(d.usage.input_tokens) +
                   " out=" + std::to_string(d.usage.output_tokens) +
                   " read=" + std::to_string(d.usage.cache_read_input_tokens);
          },
          [](const ContentBlockStartEvent& s) {
            const std::string i = std::to_string(s.index);
            return std::visit(support::Overload{
                                  [&](const OutputContentBlock::Text&) { return "block " + i + " text"; },
                                  [&](const OutputContentBlock::Thinking&) { return "block " + i + " thinking"; },
                                  [&](const OutputContentBlock::ToolUse& t) {
                                    return "block " + i + " tool " + t.id + " " + t.name;
                                  },
                                  [&](const OutputContentBlock::RedactedThinking&) { return "block " + i + " redacted"; },
                              },
                              s.content_block.value);
          },
          [](const ContentBlockDeltaEvent& d) {
            const std::string i = std::to_string(d.index);
            return std::visit(support::Overload{
                                  [&](const ContentBlockDelta::TextDelta& t) { return "text " + i + " " + t.text; },
                                  [&](const ContentBlockDelta::InputJsonDelta& t) {
                                    return "json " + i + " " + t.partial_json;
                                  },
                                  [&](const ContentBlockDelta::ThinkingDelta& t) {
                                    return "think " + i + " " + t.thinking;
                                  },
                                  [&](const ContentBlockDelta::SignatureDelta& t) {
                                    return "sig " + i + " " + t.signature;
                                  },
                              },
                              d.delta.value);
          },
          [](const ContentBlockStopEvent& s) { return "stop " + std::to_string(s.index); },
          [](const MessageStopEvent&) { return std::string("end"); },
      },
      e.value);
}

// What a translated body produced, for comparison as plain strings. After an error, events still
// holds what was translated before it, and the closing events are missing because the state is not
// finished then.
struct Translated {
  std::vector<std::string> events;
  std::string error;  // empty when none
  bool provider_finished = false;
};

// dump() writes the chunk on one line with line breaks in strings escaped, so the blank line at
// the end is the only place where the frame can be cut.
std::string data(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// The body fed in the given pieces through the chat parser and state, closed
// as the stream driver closes it.
Translated chat(const std::vector<std::string_view>& pieces) {
  Translated out;
  OpenAiSseParser parser("OpenAI", "req-model");
  ChatStreamState state("req-model");
  // Chunks are translated before the batch's error is looked at, because a batch can hold good
  // chunks that came ahead of the failure. Only the first error is kept.
  auto take = [&](ChatSseBatch batch) {
    for (auto& c : batch.chunks) {
      std::vector<StreamEvent> events;
      state.ingest_chunk(c, events);
      for (auto& e : events) out.events.push_back(describe(e));
    }
    if (batch.error && out.error.empty()) out.error = batch.error->message();
  };
  for (auto p : pieces) {
    take(parser.push(p));
    // Returning here skips both finish calls, so provider_finished stays false after a failed
    // push.
    if (!out.error.empty()) return out;
  }
  // The parser is finished before the state: a last event without a separator is still in the
  // parser and has to reach the state before that one closes its blocks.
  take(parser.finish());
  // Either sign will do: the [DONE] marker is seen by the parser, a finish reason by the state.
  out.provider_finished = parser.done_seen() || state.finish_reason_seen();
  if (out.error.empty()) {
    // Closes what is still open and emits the final message delta and stop. For a body that
    // started no message this yields nothing.
    for (auto& e : state.finish()) out.events.push_back(describe(e));
    EXPECT_TRUE(state.finish().empty());  // finish acts once
  }
  return out;
}
Translated chat(std::string_view body) { return chat(std::vector<std::string_view>{body}); }

Translated responses(const std::vector<std::string_view>& pieces) {
  Translated out;
  ResponsesSseParser parser;
  ResponsesStreamState state("req-model");
  // Here the parser only cuts frames, and errors come from ingest_frame, one frame at a time. The
  // check at the top of the loop drops the frames after a failure, including those of later
  // pieces, since the loop over the pieces does not stop.
  auto take = [&](std::vector<ResponsesSseFrame> frames) {
    for (const auto& f : frames) {
      if (!out.error.empty()) return;
      auto events = state.ingest_frame(f);
      if (!events) {
        out.error = events.error().message();
        return;
      }
      for (auto& e : *events) out.events.push_back(describe(e));
    }
  };
  for (auto p : pieces) take(parser.push(p));
  take(parser.finish());
  // The Responses format has no [DONE] marker in these tests, so the state alone tells whether the
  // provider ended the reply.
  out.provider_finished = state.provider_finished();
  if (out.error.empty()) {
    for (auto& e : state.finish()) out.events.push_back(describe(e));
    EXPECT_TRUE(state.finish().empty());
  }
  return out;
}
Translated responses(std::string_view body) { return responses(std::vector<std::string_view>{body}); }

std::string frame(std::string_view event, const json& d) {
  return "event: " + std::string(event) + "\ndata: " + d.dump() + "\n\n";
}

// Wraps a delta as a chunk with one choice. The id is fixed to c1 and no model is given, so
// messages built from it start with "c1 req-model", the model falling back to the requested one.
json delta(json d, std::optional<std::string> finish = std::nullopt) {
  json choice{{"delta", std::move(d)}};
  if (finish) choice["finish_reason"] = *finish;
  return json{{"id", "c1"}, {"choices", json::array({choice})}};
}

// Builds a chunk with one tool call fragment. An argument left as nullopt leaves its member out,
// which differs from an empty string: providers send id and name once and then only arguments. The
// function object is there even when it is empty.
json tool_fragment(int index, std::optional<std::string> id, std::optional<std::string> name,
                   std::optional<std::string> args) {
  json f{{"index", index}};
  if (id) f["id"] = *id;
  json fn = json::object();
  if (name) fn["name"] = *name;
  if (args) fn["arguments"] = *args;
  f["function"] = fn;
  return delta(json{{"tool_calls", json::array({f})}});
}

// ---- chat completions framing ----

TEST(OpenAiChatSse, FramingRules) {
  const std::string chunk = R"({"id":"c1","choices":[{"delta":{"content":"x"}}]})";
  // Blank-less and blank data prefixes read alike; a split payload joins with LF.
  EXPECT_EQ(chat("data:" + chunk + "\n\n").events, chat("data:   " + chunk + "\n\n").events);
  // The line break joining the two data lines falls between two JSON members, where it counts as
  // whitespace, so the payload parses as if it had come on one line.
  EXPECT_EQ(chat("data: {\"id\":\"c1\",\n" + std::string("data: \"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"))
                .events,
            chat("data: " + chunk + "\n\n").events);
  // Comments, pings and [DONE] carry nothing.
  auto quiet = chat(": keep-alive\n\nevent: ping\n\ndata: [DONE]\n\n");
  // No chunk arrived, so no message was started and finishing adds no events. The marker alone
  // still counts as the provider's end.
  EXPECT_TRUE(quiet.events.empty());
  EXPECT_TRUE(quiet.error.empty());
  EXPECT_TRUE(quiet.provider_finished);
  // Only a payload that is exactly [DONE] is the marker; with more text it goes to the JSON reader
  // and fails.
  EXPECT_THAT(chat("data: [DONE] more\n\n").error, HasSubstr("failed to parse"));
  // A data line with nothing on it is an empty payload and an error, unlike the ping above, which
  // has no data line and is skipped.
  EXPECT_THAT(chat("data:\n\n").error, HasSubstr("EOF while parsing a value"));
  // Every separator form ends a frame; the earliest wins.
  for (const char* sep : {"\r\n\r\n", "\r\r", "\n\n"}) {
    // The second event has no separator after it and is picked up by the parser's finish. The
    // finish reason therefore shows up as the end_turn line only if the separator under test cut
    // the first event off properly.
    auto t = chat("data: " + chunk + sep + "data: " + R"({"id":"c1","choices":[{"delta":{},"finish_reason":"stop"}]})");
    EXPECT_THAT(t.events, ElementsAre("start c1 req-model", "block 0 text", "text 0 x", "stop 0",
                                      "delta end_turn in=0 out=0 read=0", "end"))
        << sep;
  }
}

TEST(OpenAiChatSse, LastUnterminatedEventIsRead) {
  // There is no [DONE] in this body, so provider_finished can only come from the finish reason in
  // the unterminated event.
  auto t = chat(data(delta(json{{"content", "hi"}})) + R"(data: {"id":"c1","choices":[{"delta":{},"finish_reason":"stop"}]})");
  EXPECT_TRUE(t.provider_finished);
  EXPECT_THAT(t.events, ElementsAre("start c1 req-model", "block 0 text", "text 0 hi", "stop 0",
                                    "delta end_turn in=0 out=0 read=0", "end"));
}

TEST(OpenAiChatSse, InvalidUtf8IsReplaced) {
  // The literal is split after \xff because a hex escape takes as many hex digits as follow, and
  // the letter b is one.
  auto t = chat("data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"a\xff" "b\"}}]}\n\n");
  ASSERT_TRUE(t.error.empty()) << t.error;
  // Events 0 and 1 are the message start and the block start. The invalid byte becomes U+FFFD,
  // written EF BF BD in UTF-8, and its neighbours a and b survive.
  EXPECT_EQ(t.events[2], "text 0 a\xEF\xBF\xBD" "b");
}

TEST(OpenAiChatSse, ErrorObjectsInTheStream) {
  struct Case {
    std::string payload;
    std::string message;
  };
  // A numeric code is taken as the HTTP status and the type goes into parentheses. An error that
  // is a plain string has neither, so the status is 400 and the whole payload becomes the message.
  // 70000 cannot be a status, so that case falls back to 400 too but keeps its type and message.
  const Case cases[] = {
      {R"({"error":{"message":"slow down","code":429,"type":"rate_limit_error"}})",
       "api returned 429 Too Many Requests (rate_limit_error): slow down"},
      {R"({"error":"boom"})", "api returned 400 Bad Request: {\"error\":\"boom\"}"},
      {R"({"error":{"message":"m","code":70000,"type":"t"}})", "api returned 400 Bad Request (t): m"},
  };
  for (const auto& c : cases) {
    OpenAiSseParser parser("OpenAI", "m");
    // The three events arrive in one push: a chunk, the error, and another chunk. This uses the
    // parser directly, as the batch itself is what is being checked.
    auto batch = parser.push(data(delta(json{{"content", "a"}})) + "data: " + c.payload + "\n\n" +
                             data(delta(json{{"content", "b"}})));
    ASSERT_TRUE(batch.error) << c.payload;
    EXPECT_EQ(batch.error->message(), c.message);
    // The count also shows that the chunk after the error is not read.
    EXPECT_EQ(batch.chunks.size(), 1u);  // what came before the error is kept
    // An error reported inside a stream is not retried, not even for status 429.
    EXPECT_FALSE(batch.error->is_retryable());
  }
  // A null error member is no error: the payload is an ordinary chunk.
  auto t = chat(R"(data: {"id":"c1","error":null,"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})"
                "\n\n");
  EXPECT_TRUE(t.error.empty()) << t.error;
  // With only a code in the member, the status 503 by itself selects the suggested action.
  const auto e = error_from_member(json{{"code", 503}}, "body", "fallback");
  EXPECT_EQ(e.get_if<api::error::Api>()->suggested_action, "Provider gateway error - retry after a brief wait");
}

// ---- chat completions translation ----

TEST(OpenAiChatStream, EventGoldens) {
  // Chunks are written as JSON and framed in the loop below; want holds the lines from describe.
  struct Case {
    const char* name;
    std::vector<json> chunks;
    std::vector<std::string> want;
  };
  // Blocks are numbered as they are emitted, and a change of kind closes the open one. Empty
  // content or reasoning opens none, so in the late reasoning case block 0 lasts until "r"
  // arrives. The finish reasons stop and tool_calls become end_turn and tool_use, while length
  // passes unchanged. A call without an id is named after its index, tool_call_0, and keeps
  // arguments that came before its name: {"a" and :1} give {"a":1}. The last usage wins: 100
  // prompt tokens less 30 cached leave 70.
  const Case cases[] = {
      {"reasoning then text",
       {json{{"id", "c1"}, {"model", "m1"}, {"choices", json::array({json{{"delta", {{"reasoning_content", "hm"}}}}})}},
        delta(json{{"content", "Hi"}}), delta(json::object(), "stop")},
       {"start c1 m1", "block 0 thinking", "think 0 hm", "stop 0", "block 1 text", "text 1 Hi", "stop 1",
        "delta end_turn in=0 out=0 read=0", "end"}},
      {"text then tool",
       {delta(json{{"content", "ok"}}), tool_fragment(0, "call_1", "read_file", ""),
        tool_fragment(0, std::nullopt, std::nullopt, R"({"pa)"), tool_fragment(0, std::nullopt, std::nullopt, R"(th":1})"),
        delta(json::object(), "tool_calls")},
       {"start c1 req-model", "block 0 text", "text 0 ok", "stop 0", "block 1 tool call_1 read_file",
        R"(json 1 {"path":1})", "stop 1", "delta tool_use in=0 out=0 read=0", "end"}},
      {"text then late reasoning",
       {delta(json{{"content", "a"}}), delta(json{{"reasoning_content", ""}}), delta(json{{"reasoning_content", "r"}}),
        delta(json{{"content", "b"}}), delta(json::object(), "length")},
       {"start c1 req-model", "block 0 text", "text 0 a", "stop 0", "block 1 thinking", "think 1 r", "stop 1",
        "block 2 text", "text 2 b", "stop 2", "delta length in=0 out=0 read=0", "end"}},
      {"two tool calls",
       {tool_fragment(0, "a", "glob", "{}"), tool_fragment(1, "b", "grep", R"({"q":1})"),
        delta(json::object(), "tool_calls")},
       {"start c1 req-model", "block 0 tool a glob", "json 0 {}", "stop 0", "block 1 tool b grep", R"(json 1 {"q":1})",
        "stop 1", "delta tool_use in=0 out=0 read=0", "end"}},
      {"name-less first fragment",
       {tool_fragment(0, std::nullopt, std::nullopt, R"({"a")"), tool_fragment(0, std::nullopt, "t", ":1}"),
        delta(json::object(), "stop")},
       {"start c1 req-model", "block 0 tool tool_call_0 t", R"(json 0 {"a":1})", "stop 0",
        "delta end_turn in=0 out=0 read=0", "end"}},
      {"usage only",
       {json{{"id", "u"}, {"choices", json::array()}, {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 2}}}}},
       {}},
      {"usage after the finish reason replaces the earlier one",
       {json{{"id", "c1"}, {"choices", json::array({json{{"delta", {{"content", "x"}}}, {"finish_reason", "stop"}}})},
             {"usage", {{"prompt_tokens", 1}}}},
        json{{"id", "c1"},
             {"choices", json::array()},
             {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 7}, {"prompt_tokens_details", {{"cached_tokens", 30}}}}}}},
       {"start c1 req-model", "block 0 text", "text 0 x", "stop 0", "delta end_turn in=70 out=7 read=30", "end"}},
      {"a call that never gets a name is dropped",
       {delta(json{{"content", "x"}}), tool_fragment(3, "z", std::nullopt, "{}"), delta(json::object(), "tool_calls")},
       {"start c1 req-model", "block 0 text", "text 0 x", "stop 0", "delta tool_use in=0 out=0 read=0", "end"}},
      {"an empty content starts nothing", {delta(json{{"content", ""}})}, {}},
  };
  for (const auto& c : cases) {
    std::string body;
    for (const auto& chunk : c.chunks) body += data(chunk);
    // The marker follows each body, also those of the two cases expecting no events. This shows
    // that usage alone or an empty content starts no message even when the stream ends properly.
    body += "data: [DONE]\n\n";
    auto t = chat(body);
    EXPECT_TRUE(t.error.empty()) << c.name << ": " << t.error;
    EXPECT_EQ(t.events, c.want) << c.name;
  }
}

// Parallel calls may stream their argument fragments in any order: each
// call's arguments reach its own block whole, and the calls come out in
// index order once the tool section ends.
TEST(OpenAiChatStream, InterleavedToolCalls) {
  // Later fragments of a call carry only index and arguments, so the index is the one thing that
  // ties them to their call.
  auto args = [](int index, const char* text) { return tool_fragment(index, std::nullopt, std::nullopt, text); };
  // Shared by the first two cases, which differ only in how the fragments arrive. The arguments of
  // a call come out in a single json line however many fragments they came in.
  const std::vector<std::string> two{"start c1 req-model", "block 0 tool a glob", R"(json 0 {"pattern":"*.c"})",
                                     "stop 0", "block 1 tool b grep", R"(json 1 {"q":"x"})", "stop 1",
                                     "delta tool_use in=0 out=0 read=0", "end"};
  struct Case {
    const char* name;
    std::vector<json> chunks;
    std::vector<std::string> want;
  };
  // Calls are held back until the tool section ends, which makes the order of arrival irrelevant.
  // In the third case index 2 starts with {"p and gets ":1} two chunks later, after 0 and 1 have
  // started, and still comes out last as {"p":1}. In the fourth, the text after the first call
  // joins one block 0 because no tool block has been opened yet; without a finish reason the stop
  // reason is end_turn although there are calls.
  const Case cases[] = {
      {"two calls, deltas alternating",
       {tool_fragment(0, "a", "glob", ""), tool_fragment(1, "b", "grep", ""), args(0, R"({"pat)"), args(1, R"({"q")"),
        args(0, R"(tern":"*.c"})"), args(1, R"(:"x"})"), delta(json::object(), "tool_calls")},
       two},
      {"one call's deltas all after the other's start",
       {tool_fragment(0, "a", "glob", ""), tool_fragment(1, "b", "grep", R"({"q":"x"})"), args(0, R"({"pattern":"*.c"})"),
        delta(json::object(), "tool_calls")},
       two},
      {"three calls starting out of order, fragments of several calls in one chunk",
       {tool_fragment(2, "c", "read_file", R"({"p)"), tool_fragment(0, "a", "glob", ""),
        delta(json{{"tool_calls", json::array({json{{"index", 1}, {"id", "b"}, {"function", {{"name", "grep"}}}},
                                               json{{"index", 2}, {"function", {{"arguments", R"(":1})"}}}},
                                               json{{"index", 0}, {"function", {{"arguments", "{}"}}}}})}}),
        args(1, R"({"q":2})"), delta(json::object(), "tool_calls")},
       {"start c1 req-model", "block 0 tool a glob", "json 0 {}", "stop 0", "block 1 tool b grep", R"(json 1 {"q":2})",
        "stop 1", "block 2 tool c read_file", R"(json 2 {"p":1})", "stop 2", "delta tool_use in=0 out=0 read=0",
        "end"}},
      {"text while calls stream stays one block before them; the stream's end emits calls without a finish reason",
       {tool_fragment(1, "b", "grep", "{}"), delta(json{{"content", "lo"}}), tool_fragment(0, "a", "glob", "{}"),
        delta(json{{"content", "ok"}})},
       {"start c1 req-model", "block 0 text", "text 0 lo", "text 0 ok", "stop 0", "block 1 tool a glob", "json 1 {}",
        "stop 1", "block 2 tool b grep", "json 2 {}", "stop 2", "delta end_turn in=0 out=0 read=0", "end"}},
  };
  for (const auto& c : cases) {
    std::string body;
    for (const auto& chunk : c.chunks) body += data(chunk);
    // The last case has no finish reason, so its calls are emitted only by the state's finish,
    // which chat() calls after the whole body is read.
    auto t = chat(body + "data: [DONE]\n\n");
    EXPECT_TRUE(t.error.empty()) << c.name << ": " << t.error;
    EXPECT_EQ(t.events, c.want) << c.name;
  }
}

// The arguments the one tool call of a translated reply carries.
std::string only_call_arguments(const Translated& t) {
  // Works on the described lines, so it depends on their form "json <index> <arguments>" and on a
  // call's arguments coming out as one line.
  std::string found;
  int calls = 0;
  for (const auto& line : t.events) {
    if (line.starts_with("json ")) {
      ++calls;
      // The prefix "json " is five characters long, so the search for the next space starts at the
      // index. For "json 0 {}" it finds position 6 and the arguments start at 7; spaces inside the
      // arguments do not matter.
      found = line.substr(line.find(' ', 5) + 1);
    }
  }
  // This is EXPECT because the ASSERT macros return without a value and cannot be used in a
  // function that returns a string. With no call or several, the caller still gets a string, and
  // the failure is recorded here.
  EXPECT_EQ(calls, 1);
  return found;
}

// A write_file or edit_file call far past what the tools take is refused by
// its length as its fragments arrive; other calls are passed whole.
TEST(OpenAiChatStream, OversizeFileToolCallsAreRefusedByLength) {
  for (const auto& c : oversize::cases()) {
    // The tool's name is sent ahead of the arguments, with an empty argument string, so it is
    // known when the first real piece arrives.
    std::string body = data(tool_fragment(0, "a", c.tool, ""));
    for (const auto& piece : oversize::argument_pieces(c.bytes))
      body += data(tool_fragment(0, std::nullopt, std::nullopt, piece));
    auto t = chat(body + data(delta(json::object(), "tool_calls")) + "data: [DONE]\n\n");
    ASSERT_TRUE(t.error.empty()) << t.error;
    // The expected result depends on the tool and the size, so the comparison is left to the
    // shared helper, which the Responses test uses as well.
    oversize::expect_assembled(c, only_call_arguments(t));
  }
}

// A usage chunk without an id, as compatible servers send it last, is read;
// the message keeps the first chunk's id.
TEST(OpenAiChatStream, UsageChunkWithoutId) {
  // The finish reason comes before the usage here. The numbers in=9 and out=2 can only appear if
  // the final message delta is held back until the stream ends and not sent with the finish
  // reason.
  auto t = chat(data(delta(json{{"content", "x"}}, "stop")) +
                "data: {\"object\":\"chat.completion.chunk\",\"choices\":[],"
                "\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n");
  ASSERT_TRUE(t.error.empty()) << t.error;
  EXPECT_THAT(t.events, ElementsAre("start c1 req-model", "block 0 text", "text 0 x", "stop 0",
                                    "delta end_turn in=9 out=2 read=0", "end"));
}

TEST(OpenAiChatStream, EndMarkers) {
  // A body that simply stops is told apart from a finished one by this flag alone: translation
  // reports no error for it and still closes the open block.
  EXPECT_FALSE(chat(data(delta(json{{"content", "cut"}}))).provider_finished);
  EXPECT_TRUE(chat(data(delta(json{{"content", "x"}}, "stop"))).provider_finished);
  // The marker needs no separator after it when the body ends there.
  EXPECT_TRUE(chat("data: [DONE]").provider_finished);
}

// A recorded body with multi-byte text and mixed separators gives the same
// events however it is cut into two pieces.
TEST(OpenAiChatStream, EveryTwoWaySplitGivesTheSameEvents) {
  // The body uses three separator forms and characters of two, three and four bytes, so the cuts
  // below fall inside separators, inside characters and inside JSON escapes.
  std::string body;
  body += data(json{{"id", "c1"}, {"model", "m"}, {"choices", json::array({json{{"delta", {{"reasoning_content", "né"}}}}})}});
  // dump() leaves non-ASCII text as raw UTF-8, which is what lets a cut fall in the middle of a
  // character. A parser that replaced invalid bytes piece by piece would damage it.
  body += "data: " + delta(json{{"content", "caf\u00e9 \u2192 \U0001F600"}}).dump() + "\r\n\r\n";
  body += ": keep-alive\r\r";
  body += data(tool_fragment(0, "t", "read_file", R"({"path":"\u00e9"})"));
  body += "data: " + delta(json::object(), "tool_calls").dump() + "\n\n";
  body += "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\n";
  body += "data: [DONE]\n\n";
  const Translated whole = chat(body);
  ASSERT_TRUE(whole.error.empty()) << whole.error;
  // Guards against comparing one empty result with another. The twelve are the start, three lines
  // each for thinking, text and tool, where each has one delta between start and stop, less
  // nothing for usage, and then the message delta and end, after the third block's stop.
  ASSERT_EQ(whole.events.size(), 12u);
  // Both ends are included, so one of the pieces is empty in the first and the last round and
  // pushing nothing has to be harmless.
  for (std::size_t at = 0; at <= body.size(); ++at) {
    const std::string_view b(body);
    const Translated split = chat(std::vector<std::string_view>{b.substr(0, at), b.substr(at)});
    ASSERT_EQ(split.events, whole.events) << "split at " << at;
  }
}

// ---- Responses translation ----

std::string created() { return frame("response.created", json{{"id", "resp_1"}, {"model", "m2"}}); }
// The default usage is the source of "in=11 out=4" in the expected lines. Status and usage sit
// under "response" here, whereas created() has the id and model at the top level.
std::string completed(json usage = json{{"input_tokens", 11}, {"output_tokens", 4}}) {
  return frame("response.completed", json{{"response", {{"status", "completed"}, {"usage", std::move(usage)}}}});
}

TEST(OpenAiResponsesStream, TypicalReplyWithReasoning) {
  // The whole item comes back as the signature of the thinking block. Comparing with item.dump()
  // works because json objects keep their keys sorted, so the order in which they were written
  // does not matter.
  const json item{{"type", "reasoning"}, {"id", "rs_1"}, {"summary", json::array({json{{"text", "Plan"}}})}};
  std::string body = created();
  body += frame("response.output_item.added", json{{"output_index", 0}, {"item", {{"type", "reasoning"}}}});
  body += frame("response.reasoning_summary_text.delta", json{{"delta", "Pl"}});
  body += frame("response.reasoning_summary_text.delta", json{{"delta", "an"}});
  // The done event repeats the full text that the deltas already brought, so it must not add
  // another think line.
  body += frame("response.reasoning_summary_text.done", json{{"text", "Plan"}});
  // This is what closes the thinking block: the signature has to be emitted before the stop, and
  // the finished item is its source.
  body += frame("response.output_item.done", json{{"output_index", 0}, {"item", item}});
  body += frame("response.output_item.added", json{{"output_index", 1}, {"item", {{"type", "message"}}}});
  // The message item, the content part and the first delta all announce the same text, yet only
  // one "block 1 text" may come out.
  body += frame("response.content_part.added", json{{"part", {{"type", "output_text"}}}});
  body += frame("response.output_text.delta", json{{"delta", "Hel"}});
  body += frame("response.output_text.delta", json{{"delta", "lo"}});
  body += frame("response.output_text.done", json{{"text", "Hello"}});
  body += frame("response.output_text.done", json{{"text", "Hello"}});  // stops once
  body += completed();
  auto t = responses(body);
  ASSERT_TRUE(t.error.empty()) << t.error;
  EXPECT_TRUE(t.provider_finished);
  EXPECT_EQ(t.events, (std::vector<std::string>{"start resp_1 m2", "block 0 thinking", "think 0 Pl", "think 0 an",
                                                "sig 0 " + item.dump(), "stop 0", "block 1 text", "text 1 Hel",
                                                "text 1 lo", "stop 1", "delta end_turn in=11 out=4 read=0", "end"}));
}

TEST(OpenAiResponsesStream, EventGoldens) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  const json call{{"type", "function_call"}, {"call_id", "call_9"}, {"name", "read_file"}};
  // Block numbers count emitted blocks, so the call with output index 2 becomes block 1. Arguments
  // for index 7 belong to no known call and are dropped. The item's done event after the
  // arguments' done event gives no second stop. A delta before any created event starts a message
  // with the id "responses-stream" and the requested model. Reasoning that came without deltas
  // takes its text from the summary of the finished item.
  const Case cases[] = {
      {"text then a function call",
       created() + frame("response.output_text.delta", json{{"delta", "x"}}) +
           frame("response.output_item.added", json{{"output_index", 2}, {"item", call}}) +
           frame("response.function_call_arguments.delta", json{{"output_index", 2}, {"delta", "{}"}}) +
           frame("response.function_call_arguments.delta", json{{"output_index", 7}, {"delta", "lost"}}) +
           frame("response.function_call_arguments.done", json{{"output_index", 2}}) +
           frame("response.output_item.done", json{{"output_index", 2}, {"item", call}}) + completed(),
       {"start resp_1 m2", "block 0 text", "text 0 x", "stop 0", "block 1 tool call_9 read_file", "json 1 {}", "stop 1",
        "delta tool_use in=11 out=4 read=0", "end"}},
      {"a summary delta before any item starts message and thinking",
       frame("response.reasoning_summary_text.delta", json{{"delta", "t"}}) + completed(json::object()),
       {"start responses-stream req-model", "block 0 thinking", "think 0 t", "stop 0", "delta end_turn in=0 out=0 read=0",
        "end"}},
      {"reasoning done without deltas brings its summary",
       created() + frame("response.output_item.added", json{{"item", {{"type", "reasoning"}}}}) +
           frame("response.output_item.done",
                 json{{"item", {{"type", "reasoning"}, {"summary", json::array({json{{"text", "s"}}})}}}}) +
           completed(),
       {"start resp_1 m2", "block 0 thinking", "think 0 s", R"(sig 0 {"summary":[{"text":"s"}],"type":"reasoning"})",
        "stop 0", "delta end_turn in=11 out=4 read=0", "end"}},
      {"reasoning after text opens a new block",
       created() + frame("response.output_text.delta", json{{"delta", "a"}}) +
           frame("response.reasoning_text.delta", json{{"delta", "r"}}) +
           frame("response.output_text.delta", json{{"delta", "b"}}) + completed(),
       {"start resp_1 m2", "block 0 text", "text 0 a", "stop 0", "block 1 thinking", "think 1 r", "stop 1",
        "block 2 text", "text 2 b", "stop 2", "delta end_turn in=11 out=4 read=0", "end"}},
      {"an output index beyond 32 bits is ignored",
       created() + frame("response.output_item.added", json{{"output_index", 4294967296ull}, {"item", call}}) +
           frame("response.function_call_arguments.delta", json{{"output_index", 0}, {"delta", "{}"}}) + completed(),
       {"start resp_1 m2", "delta end_turn in=11 out=4 read=0", "end"}},
      {"incomplete ends with max_tokens",
       created() + frame("response.output_text.delta", json{{"delta", "x"}}) +
           frame("response.incomplete", json{{"response", {{"status", "incomplete"}}}}),
       {"start resp_1 m2", "block 0 text", "text 0 x", "stop 0", "delta max_tokens in=0 out=0 read=0", "end"}},
      {"created nesting its id under response",
       frame("response.created", json{{"response", {{"id", "r"}}}}) + "event: ping\n\n: comment\n\n" + completed(),
       {"start  req-model", "delta end_turn in=11 out=4 read=0", "end"}},
  };
  // An index of 4294967296 is 2^32 and would become 0 if cut to 32 bits; the arguments sent for
  // index 0 would then reach that call. Expecting neither a block nor tool_use rules this out. An
  // id nested under "response" in the created event is not used, so that message starts with an
  // empty id, which is why its expected line has two spaces in a row.
  for (const auto& c : cases) {
    auto t = responses(c.body);
    EXPECT_TRUE(t.error.empty()) << c.name << ": " << t.error;
    EXPECT_EQ(t.events, c.want) << c.name;
  }
}

// Function calls routed by output index, their argument deltas in any
// order: each call whole in its own block, in output-index order, once it
// and the calls before it are done (the reply's end emits the rest).
TEST(OpenAiResponsesStream, InterleavedFunctionCalls) {
  // The three helpers build the frames of one call's life: added brings id and name, args one
  // piece of the arguments, and done marks them complete. Only the output index links them.
  auto added = [](int index, const char* id, const char* name) {
    return frame("response.output_item.added",
                 json{{"output_index", index}, {"item", {{"type", "function_call"}, {"call_id", id}, {"name", name}}}});
  };
  auto args = [](int index, const char* d) {
    return frame("response.function_call_arguments.delta", json{{"output_index", index}, {"delta", d}});
  };
  auto done = [](int index) { return frame("response.function_call_arguments.done", json{{"output_index", index}}); };
  const std::vector<std::string> two{"start resp_1 m2", "block 0 tool a glob", R"(json 0 {"pattern":"*.c"})", "stop 0",
                                     "block 1 tool b grep", R"(json 1 {"q":"x"})", "stop 1",
                                     "delta tool_use in=11 out=4 read=0", "end"};
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  // In the third case call 1 is emitted when it is done, while call 3, also done, has to wait
  // behind call 2. The completed event ends call 2, so blocks 1 and 2 follow then, in index order.
  // In the second case call 1 is done first and waits for call 0 in the same way.
  const Case cases[] = {
      {"two calls, deltas alternating",
       created() + added(0, "a", "glob") + added(1, "b", "grep") + args(0, R"({"pat)") + args(1, R"({"q")") +
           args(0, R"(tern":"*.c"})") + args(1, R"(:"x"})") + done(0) + done(1) + completed(),
       two},
      {"one call's deltas all after the other's start; the later call is done first",
       created() + added(0, "a", "glob") + added(1, "b", "grep") + args(1, R"({"q":"x"})") + done(1) +
           args(0, R"({"pattern":"*.c"})") + done(0) + completed(),
       two},
      {"three calls alternating, one never done until the reply completes",
       created() + added(1, "a", "glob") + added(2, "b", "grep") + added(3, "c", "read_file") + args(3, R"({"p")") +
           args(1, "{}") + args(2, R"({"q")") + args(3, ":1}") + done(1) + args(2, ":2}") + done(3) + completed(),
       {"start resp_1 m2", "block 0 tool a glob", "json 0 {}", "stop 0", "block 1 tool b grep", R"(json 1 {"q":2})",
        "stop 1", "block 2 tool c read_file", R"(json 2 {"p":1})", "stop 2", "delta tool_use in=11 out=4 read=0",
        "end"}},
  };
  for (const auto& c : cases) {
    auto t = responses(c.body);
    EXPECT_TRUE(t.error.empty()) << c.name << ": " << t.error;
    EXPECT_EQ(t.events, c.want) << c.name;
  }
  // A call is emitted as soon as it and every call before it are done.
  ResponsesSseParser parser;
  ResponsesStreamState state("m");
  std::vector<std::string> seen;
  // One push returns all seven frames, and each is ingested separately so that the number of
  // events it causes can be recorded.
  for (const auto& f : parser.push(created() + added(0, "a", "glob") + added(1, "b", "grep") + args(1, "{}") +
                                   done(1) + args(0, "{}") + done(0))) {
    auto events = state.ingest_frame(f);
    ASSERT_TRUE(events);
    seen.push_back(std::to_string(events->size()));
  }
  // The created event gives the message start. Finishing call 1 gives nothing because call 0 is
  // still open; finishing call 0 then releases both, with block, json and stop for each, which
  // makes six.
  EXPECT_THAT(seen, ElementsAre("1", "0", "0", "0", "0", "0", "6"));
}

TEST(OpenAiResponsesStream, OversizeFileToolCallsAreRefusedByLength) {
  for (const auto& c : oversize::cases()) {
    // The tool's name comes with the added item, before any arguments, so the length can be judged
    // while the pieces arrive.
    const json call{{"type", "function_call"}, {"call_id", "a"}, {"name", c.tool}};
    std::string body = created() + frame("response.output_item.added", json{{"output_index", 0}, {"item", call}});
    for (const auto& piece : oversize::argument_pieces(c.bytes))
      body += frame("response.function_call_arguments.delta", json{{"output_index", 0}, {"delta", piece}});
    // The done event completes the call, which is alone and so has no earlier one to wait for.
    auto t = responses(body + frame("response.function_call_arguments.done", json{{"output_index", 0}}) + completed());
    ASSERT_TRUE(t.error.empty()) << t.error;
    oversize::expect_assembled(c, only_call_arguments(t));
  }
}

TEST(OpenAiResponsesStream, ErrorsAndCutBodies) {
  // The code is a word here, not a number, so the status falls back to 400 and the code takes the
  // place of the type in parentheses.
  auto err = responses(created() + frame("error", json{{"type", "error"}, {"code", "rate_limit_exceeded"},
                                                       {"message", "too fast"}}));
  EXPECT_EQ(err.error, "api returned 400 Bad Request (rate_limit_exceeded): too fast");
  // A failed reply carries its error under "response", one level deeper than the error event, and
  // gives a message of the same form.
  auto failed = responses(created() + frame("response.failed", json{{"response",
                                                                     {{"status", "failed"},
                                                                      {"error", {{"code", "server_error"},
                                                                                 {"message", "it broke"}}}}}}));
  EXPECT_EQ(failed.error, "api returned 400 Bad Request (server_error): it broke");
  // The payload has to be JSON even when the event's name is unknown. An unknown event with valid
  // JSON is ignored, as the events a and b further down show.
  EXPECT_THAT(responses("event: anything\ndata: not json\n\n").error, HasSubstr("failed to parse"));
  // A connection cut before response.completed is not an error to the translation, so a caller has
  // to look at provider_finished to tell it from a full reply.
  auto cut = responses(created() + frame("response.output_text.delta", json{{"delta", "x"}}));
  EXPECT_TRUE(cut.error.empty());
  EXPECT_FALSE(cut.provider_finished);
  // "\r\n\r\n" then "\n\n": the earliest separator cuts first.
  EXPECT_EQ(responses("event: a\r\ndata: {}\r\n\r\nevent: b\ndata: {}\n\n").error, "");
  ResponsesSseParser parser;
  // Looking for "\n\n" first would run the first frame on into the second. Blanks around the
  // payload are trimmed, so "  2 " reads as "2". A frame with only a comment disappears, but an
  // event without data is kept with an empty payload.
  auto frames = parser.push("event: a\ndata: 1\r\n\r\nevent: b\ndata:  2 \n\n: only a comment\n\nevent: ping\n\n");
  EXPECT_THAT(frames, ElementsAre(ResponsesSseFrame{"a", "1"}, ResponsesSseFrame{"b", "2"}, ResponsesSseFrame{"ping", ""}));
}

TEST(OpenAiResponsesStream, EveryTwoWaySplitGivesTheSameEvents) {
  const json call{{"type", "function_call"}, {"call_id", "c"}, {"name", "grep"}};
  std::string body = created();
  // The lines within this frame also end in CRLF, so a cut can separate a CR from its LF inside a
  // frame as well as in the separator.
  body += "event: response.output_text.delta\r\ndata: {\"delta\":\"caf\u00e9 \U0001F600\"}\r\n\r\n";
  // The done event closes the text block even though it brings no text.
  body += frame("response.output_text.done", json::object());
  body += frame("response.output_item.added", json{{"output_index", 1}, {"item", call}});
  body += frame("response.function_call_arguments.delta", json{{"output_index", 1}, {"delta", "{\"q\":\"\u2192\"}"}});
  body += frame("response.function_call_arguments.done", json{{"output_index", 1}});
  body += completed();
  const Translated whole = responses(body);
  ASSERT_TRUE(whole.error.empty()) << whole.error;
  // Four lines for the start and the text block, three for the call, and two for the end. As in
  // the chat test, the count makes sure there is something to compare.
  ASSERT_EQ(whole.events.size(), 9u);
  for (std::size_t at = 0; at <= body.size(); ++at) {
    const std::string_view b(body);
    ASSERT_EQ(responses(std::vector<std::string_view>{b.substr(0, at), b.substr(at)}).events, whole.events)
        << "split at " << at;
  }
}

// ---- whole replies ----

ChatCompletionResponse reply(const char* text) {
  // Reads a reply that a test expects to be valid. On failure it records the error and returns an
  // empty record, so the test goes on without using the value of a failed result.
  auto r = read_chat_completion(text);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : ChatCompletionResponse{};
}

TEST(OpenAiNormalize, WholeReplies) {
  // A reply without choices is an error and not an empty message. The message speaks of an sse
  // frame although no stream is involved, because the same kind of error is used.
  auto none = normalize_response("m", reply(R"({"id":"r","model":"m","choices":[]})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid sse frame: chat completion response missing choices");

  // Only the first choice is used, so "ignored" must not show up. The model in the reply is empty,
  // which makes the requested one, "asked", take its place. The five calls each have a different
  // form of arguments, checked one by one below.
  auto r = normalize_response("asked", reply(R"({"id":"r1","model":"","choices":[
      {"message":{"role":"assistant","reasoning_content":"why","content":" ","tool_calls":[
        {"id":"a","function":{"name":"f","arguments":"{\"x\":1}"}},
        {"id":"b","function":{"name":"g","arguments":""}},
        {"id":"c","function":{"name":"h","arguments":"{} word"}},
        {"id":"d","function":{"name":"i","arguments":" [1] "}},
        {"id":"e","function":{"name":"j","arguments":" 7 "}}]},
       "finish_reason":"tool_calls"},
      {"message":{"role":"assistant","content":"ignored"}}],
    "usage":{"prompt_tokens":12,"completion_tokens":3,"quota":5}})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "r1");
  EXPECT_EQ(r->model, "asked");
  EXPECT_EQ(r->stop_reason, "tool_use");
  EXPECT_EQ(r->usage.input_tokens, 12u);
  EXPECT_EQ(r->usage.cost_units, 5u);
  EXPECT_EQ(r->usage.cost_currency, "vask_point");
  // One thinking block, one text block and five tool calls, in that order whatever the order of
  // the members in the message.
  ASSERT_EQ(r->content.size(), 7u);
  EXPECT_EQ(std::get<OutputContentBlock::Thinking>(r->content[0].value).thinking, "why");
  // Text of a single space counts as content; only the empty string is left out, as the second
  // reply below shows.
  EXPECT_EQ(std::get<OutputContentBlock::Text>(r->content[1].value).text, " ");
  // The index is that of the content block, so the calls start at 2. std::get throws if the block
  // is not a tool call.
  auto input = [&](std::size_t i) { return std::get<OutputContentBlock::ToolUse>(r->content[i].value).input.get(); };
  EXPECT_EQ(input(2), json({{"x", 1}}));
  // Arguments that are not one complete JSON value are kept as text under "raw". That holds for
  // the empty string and for "{} word", where valid JSON is followed by something else.
  EXPECT_EQ(input(3), json({{"raw", ""}}));
  EXPECT_EQ(input(4), json({{"raw", "{} word"}}));
  // Valid JSON need not be an object: an array and a number are passed on as they are, and blanks
  // around them are accepted.
  EXPECT_EQ(input(5), json::array({1}));
  EXPECT_EQ(input(6), json(7));

  auto plain = normalize_response("asked", reply(R"({"id":"r","model":"other","choices":[
      {"message":{"role":"tool","reasoning_content":"","content":""},"finish_reason":"length"}]})"));
  ASSERT_TRUE(plain);
  // Empty reasoning and empty content make no blocks, yet the reply is still valid. The role and a
  // model that is not empty are taken from the reply, and missing usage gives the default counts.
  EXPECT_TRUE(plain->content.empty());
  EXPECT_EQ(plain->role, "tool");
  EXPECT_EQ(plain->model, "other");
  EXPECT_EQ(plain->stop_reason, "length");
  EXPECT_EQ(plain->usage, api::types::Usage{});
}

TEST(OpenAiNormalize, ApplyDeltaAndTheStreamFold) {
  OutputContentBlock text{OutputContentBlock::Text{}};
  // The tool starts with an empty object as input. The first piece of arguments replaces it, so
  // the gathered text does not begin with {}.
  OutputContentBlock tool{OutputContentBlock::ToolUse{"t", "n", json::object(), {}}};
  using api::stream_fold::apply_delta;
  apply_delta(text, ContentBlockDelta{ContentBlockDelta::TextDelta{"wo"}});
  apply_delta(text, ContentBlockDelta{ContentBlockDelta::TextDelta{"rd"}});
  // A delta that does not fit the kind of its block is ignored and leaves the block as it was.
  apply_delta(tool, ContentBlockDelta{ContentBlockDelta::TextDelta{"ignored"}});
  apply_delta(tool, ContentBlockDelta{ContentBlockDelta::InputJsonDelta{"{\"a\""}});
  apply_delta(tool, ContentBlockDelta{ContentBlockDelta::InputJsonDelta{":1}"}});
  EXPECT_EQ(std::get<OutputContentBlock::Text>(text.value).text, "word");
  // At this point the input is a JSON string holding the gathered text, not an object. Turning it
  // into a value is left to the end of the fold, since a piece such as {"a" does not parse by
  // itself.
  EXPECT_EQ(std::get<OutputContentBlock::ToolUse>(tool.value).input.get(), json("{\"a\":1}"));

  // A Responses reply folded: the gathered tool input is parsed at the end,
  // a cut one stays text.
  const json call{{"type", "function_call"}, {"call_id", "c"}, {"name", "grep"}};
  // Neither call gets a done event, so both are emitted when the reply completes. The first has
  // full arguments, the second stops after {"q".
  std::string body = created() + frame("response.output_text.delta", json{{"delta", "hi"}});
  body += frame("response.output_item.added", json{{"output_index", 1}, {"item", call}});
  body += frame("response.function_call_arguments.delta", json{{"output_index", 1}, {"delta", "{\"q\":1}"}});
  body += frame("response.output_item.added", json{{"output_index", 2}, {"item", call}});
  body += frame("response.function_call_arguments.delta", json{{"output_index", 2}, {"delta", "{\"q\""}});
  body += completed();
  ResponsesSseParser parser;
  ResponsesStreamState state("m");
  std::deque<StreamEvent> events;
  for (const auto& f : parser.push(body)) {
    auto translated = state.ingest_frame(f);
    ASSERT_TRUE(translated);
    for (auto& e : *translated) events.push_back(std::move(e));
  }
  // Events from finish come after those of the frames, as the fold reads the queue from the front.
  for (auto& e : state.finish()) events.push_back(std::move(e));
  // The fold pulls its events through this callback, where an empty optional means the end of the
  // stream. The deque is captured by reference and is empty once the fold has read it.
  auto folded = api::stream_fold::collect_stream(
      [&]() -> std::expected<std::optional<StreamEvent>, api::error::ApiError> {
        if (events.empty()) return std::nullopt;
        // The event is moved out before the pop, which destroys the front element.
        StreamEvent e = std::move(events.front());
        events.pop_front();
        return e;
      },
      "m", std::string("req_9"));
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_EQ(folded->id, "resp_1");
  // The model comes from the message start event and not from the "m" passed to the fold.
  EXPECT_EQ(folded->model, "m2");
  EXPECT_EQ(folded->stop_reason, "tool_use");
  EXPECT_EQ(folded->request_id, "req_9");
  EXPECT_EQ(folded->usage.input_tokens, 11u);
  ASSERT_EQ(folded->content.size(), 3u);
  EXPECT_EQ(std::get<OutputContentBlock::Text>(folded->content[0].value).text, "hi");
  EXPECT_EQ(std::get<OutputContentBlock::ToolUse>(folded->content[1].value).input.get(), json({{"q", 1}}));
  // The cut arguments do not parse, so the input remains a JSON string with the text received, and
  // the fold as a whole still succeeds.
  EXPECT_EQ(std::get<OutputContentBlock::ToolUse>(folded->content[2].value).input.get(), json("{\"q\""));
}

}  // namespace
