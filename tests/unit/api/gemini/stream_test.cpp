// Gemini stream decoding: frames in, provider-neutral events out.
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/providers/gemini_stream.h"
#include "api/sse.h"

namespace {

using namespace api::providers::gemini;
using namespace api::types;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One line per event; a tool id's random part is checked and left out.
std::string describe(const StreamEvent& e) {
  // The visitor turns each event into one line, so a whole stream can be compared as a list of
  // strings. The last branch takes whatever the earlier ones do not name, so a new kind of event
  // would print as "end" until it gets its own branch.
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, MessageStartEvent>) {
          return "start [" + v.message.id + "] " + v.message.model;
        } else if constexpr (std::is_same_v<V, ContentBlockStartEvent>) {
          const auto i = std::to_string(v.index);
          // A started block that is not a tool call prints as text. Both lines carry the index,
          // because the deltas and the stop that follow refer to the block by it.
          if (const auto* t = std::get_if<OutputContentBlock::ToolUse>(&v.content_block.value)) {
            static const std::regex id("gemini_call_([0-9]+)_[0-9a-f]{8}");
            std::smatch m;
            // The whole id has to match: the prefix, a number and eight hex digits. A mismatch
            // returns a line that equals none of the expected ones, so the failed comparison shows
            // the id itself.
            if (!std::regex_match(t->id, m, id)) return "bad id " + t->id;
            // Of an id such as gemini_call_1_0a1b2c3d the line keeps "call_1", which makes it the
            // same on every run. The signature is added when there is one, so an unwanted or a
            // lost signature changes the line.
            return "tool " + i + " call_" + m[1].str() + " " + t->name + " " + t->input.dump() +
                   (t->thought_signature ? " sig=" + *t->thought_signature : "");
          }
          return "text " + i;
        } else if constexpr (std::is_same_v<V, ContentBlockDeltaEvent>) {
          const auto i = std::to_string(v.index);
          if (const auto* t = std::get_if<ContentBlockDelta::TextDelta>(&v.delta.value)) return "+" + i + " " + t->text;
          // std::get throws if the delta is neither text nor partial JSON, so another kind cannot
          // pass as one of these two.
          return "json " + i + " " + std::get<ContentBlockDelta::InputJsonDelta>(v.delta.value).partial_json;
        } else if constexpr (std::is_same_v<V, ContentBlockStopEvent>) {
          return "stop " + std::to_string(v.index);
        } else if constexpr (std::is_same_v<V, MessageDeltaEvent>) {
          return "delta " + v.delta.stop_reason.value_or("-") + " in=" + std::to_string(v.usage.input_tokens) +
                 " out=" + std::to_string(v.usage.output_tokens);
        } else {
          return "end";
        }
      },
      e.value);
}

// On failure, events holds what was decoded before the failing frame and error holds its message;
// error stays empty when every frame was accepted.
struct Decoded {
  std::vector<std::string> events;
  std::string error;
};

// Frames' data through one state, then its closing events.
Decoded decode(const std::vector<json>& frames) {
  StreamState state("gemini-2.5-flash");
  Decoded out;
  for (const auto& f : frames) {
    // Frames are dumped to text first, so the state has to parse them as it would parse data from
    // the wire.
    auto events = state.ingest_frame(f.dump());
    // A failed frame ends the decoding without finish(), so no closing events are listed after an
    // error.
    if (!events) {
      out.error = events.error().message();
      return out;
    }
    for (auto& e : *events) out.events.push_back(describe(e));
  }
  for (auto& e : state.finish()) out.events.push_back(describe(e));
  EXPECT_TRUE(state.finish().empty());  // once only
  return out;
}

// Builds a frame with one candidate. Without a finish value the finishReason key is left out
// altogether, which is how a frame in the middle of a reply looks here.
json parts(json p, std::optional<std::string> finish = std::nullopt) {
  json candidate{{"content", {{"role", "model"}, {"parts", std::move(p)}}}, {"index", 0}};
  if (finish) candidate["finishReason"] = *finish;
  return json{{"candidates", json::array({candidate})}};
}
json text_part(std::string t) { return json{{"text", std::move(t)}}; }

TEST(GeminiStream, Sequences) {
  struct Case {
    const char* name;
    std::vector<json> frames;
    std::vector<std::string> want;
  };
  // This frame has no candidates. Its expected result is in=12 out=5; the total of 17 appears in
  // no expected line.
  const json usage{{"usageMetadata", {{"promptTokenCount", 12}, {"candidatesTokenCount", 5}, {"totalTokenCount", 17}}}};
  // The expected lists fix several rules at once. An empty text part adds no delta, a call closes
  // the open text block, and the next text opens a new block with the next index. A tool starts
  // with {} as its input and gets its arguments in one JSON delta. A negative token count becomes
  // 0, and a reply with a call ends in tool_use even when the finish reason is STOP or missing.
  const Case cases[] = {
      {"text over two frames is one block",
       {parts(json::array({text_part("Hel")})), parts(json::array({text_part("lo"), text_part("")}), "STOP")},
       {"start [] gemini-2.5-flash", "text 0", "+0 Hel", "+0 lo", "stop 0", "delta end_turn in=0 out=0", "end"}},
      {"text, a call, then text: three blocks, text kept after the call",
       {parts(json::array({text_part("look"),
                           json{{"functionCall", {{"name", "read_file"}, {"args", {{"path", "a"}}}}},
                                {"thoughtSignature", "sig"}},
                           text_part("done")}),
              "STOP")},
       {"start [] gemini-2.5-flash", "text 0", "+0 look", "stop 0", "tool 1 call_1 read_file {} sig=sig",
        "json 1 {\"path\":\"a\"}", "stop 1", "text 2", "+2 done", "stop 2", "delta tool_use in=0 out=0", "end"}},
      {"calls without args, with array args, and a signature inside the call",
       {parts(json::array({json{{"functionCall", {{"name", "a"}}}},
                           json{{"functionCall", {{"args", json::array({1, 2})}, {"thoughtSignature", "inner"}}}}}))},
       {"start [] gemini-2.5-flash", "tool 0 call_0 a {}", "json 0 {}", "stop 0", "tool 1 call_1  {}", "json 1 [1,2]",
        "stop 1", "delta tool_use in=0 out=0", "end"}},
      {"usage alone starts the message; later usage replaces it",
       {usage, parts(json::array({text_part("x")})),
        json{{"usageMetadata", {{"promptTokenCount", 20}, {"candidatesTokenCount", -1}}}}},
       {"start [] gemini-2.5-flash", "text 0", "+0 x", "stop 0", "delta end_turn in=20 out=0", "end"}},
      {"MAX_TOKENS ends with max_tokens",
       {parts(json::array({text_part("cut")}), "MAX_TOKENS"), usage},
       {"start [] gemini-2.5-flash", "text 0", "+0 cut", "stop 0", "delta max_tokens in=12 out=5", "end"}},
      {"code-assist frames wrap the response",
       {json{{"response", parts(json::array({text_part("hi")}), "STOP")}, {"traceId", "t"}}},
       {"start [] gemini-2.5-flash", "text 0", "+0 hi", "stop 0", "delta end_turn in=0 out=0", "end"}},
      {"no candidates, empty parts, other parts and a non-object root",
       {json{{"candidates", json::array()}}, parts(json::array()), parts(json::array({json{{"inlineData", 1}}})),
        json::array({1})},
       {"start [] gemini-2.5-flash", "delta end_turn in=0 out=0", "end"}},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.frames);
    // The error is checked as well as the events, since a decode that stopped early would
    // otherwise show up just as a short list.
    EXPECT_EQ(d.error, "") << c.name;
    EXPECT_EQ(d.events, c.want) << c.name;
  }
}

TEST(GeminiStream, FailuresInTheStream) {
  // A good frame goes in first so that the error arrives after the message has started, which is
  // what the retry check below depends on.
  StreamState state("gemini-2.5-pro");
  auto ok = state.ingest_frame(parts(json::array({text_part("partial")})).dump());
  ASSERT_TRUE(ok);
  auto failed =
      state.ingest_frame(R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})");
  ASSERT_FALSE(failed);
  // The numeric code supplies "503 Service Unavailable", while the payload's own status goes in
  // parentheses before its message.
  EXPECT_EQ(failed.error().message(), "api returned 503 Service Unavailable (UNAVAILABLE): The model is overloaded.");
  EXPECT_FALSE(failed.error().is_retryable());  // the reply has already begun

  // Here the error sits inside the response wrapper and is a plain string. With no code to read,
  // the status falls back to 500 and the message shows the whole frame, wrapper included.
  auto wrapped = StreamState("m").ingest_frame(R"({"response":{"error":"quota"}})");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), R"(api returned 500 Internal Server Error: {"response":{"error":"quota"}})");

  auto bad = StreamState("gemini-2.5-pro").ingest_frame("{\"candidates\": [");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              HasSubstr("failed to parse Gemini response for model gemini-2.5-pro: EOF while parsing"));

  // Empty data and the [DONE] marker are accepted without being parsed as JSON, and neither starts
  // a message.
  StreamState quiet("m");
  EXPECT_TRUE(quiet.ingest_frame("")->empty());
  EXPECT_TRUE(quiet.ingest_frame("[DONE]")->empty());
  EXPECT_TRUE(quiet.finish().empty());  // nothing started: no events at all
}

TEST(GeminiStream, FramedBodyWithAnInvalidByte) {
  // One bad byte spoils only its own text, never the frames after it.
  const std::string body = "data: " + parts(json::array({text_part("a")})).dump() + "\r\n\r\n" +
                           "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"b\xff\"}]}}]}\n\n" +
                           "data: " + parts(json::array({text_part("c")}), "STOP").dump() + "\n\n";
  api::sse::SseFrameReader reader;
  StreamState state("m");
  std::vector<std::string> events;
  // The reader gets the body in one piece and has to split it itself. The first frame ends with
  // CRLF line ends and the others with bare LF.
  reader.append(body);
  while (auto frame = reader.next()) {
    auto e = state.ingest_frame(frame->data);
    ASSERT_TRUE(e) << e.error().message();
    for (auto& x : *e) events.push_back(describe(x));
  }
  for (auto& x : state.finish()) events.push_back(describe(x));
  // The byte 0xff is not valid UTF-8 and comes out as the replacement character U+FFFD, next to
  // the intact "b". All three texts stay in block 0.
  EXPECT_THAT(events, ElementsAre("start [] m", "text 0", "+0 a", "+0 b\ufffd", "+0 c", "stop 0",
                                  "delta end_turn in=0 out=0", "end"));
  // The third frame carries "STOP", so this also shows that the frame with the bad byte did not
  // keep later ones from being read.
  EXPECT_TRUE(state.finish_reason_seen());
}

TEST(GeminiStream, ToolIdsDifferAcrossResponses) {
  // Both states get the same text and both calls are at index 0, so the ids can differ in their
  // random part alone.
  const std::string frame = parts(json::array({json{{"functionCall", {{"name", "a"}}}}})).dump();
  auto first = StreamState("m").ingest_frame(frame);
  auto second = StreamState("m").ingest_frame(frame);
  ASSERT_TRUE(first && second);
  const auto id = [](const std::vector<StreamEvent>& e) {
    // Element 0 is the message start, so the tool block's start is element 1.
    return std::get<OutputContentBlock::ToolUse>(std::get<ContentBlockStartEvent>(e[1].value).content_block.value).id;
  };
  EXPECT_NE(id(*first), id(*second));
}

}  // namespace
