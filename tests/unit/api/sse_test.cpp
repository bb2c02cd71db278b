/*
 * Drives the SSE parser at three levels: whole reply bodies through SseParser, single frames
 * through parse_frame_with_provider, and raw frames through SseFrameReader. One six-event reply is
 * kept both as typed events and as wire data; the body builders wrap that data in different
 * framings, and every framing, cut into pieces of several sizes, must decode back to the same
 * events. Other tests pin down when an event is released, what a bad frame or an in-stream error
 * does to its neighbours, and the exact error texts. The frame reader is checked last, by cutting
 * one mixed body at each byte offset.
 */
#include "api/sse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace api::sse {
namespace {

using namespace api::types;

// The events of a short reply with a multi-byte character in its text.
std::vector<StreamEvent> reply_events() {
  // Usage 7 and 1 are the input_tokens and output_tokens of the first entry of kData; the counts
  // that entry leaves out are expected to read as 0.
  MessageResponse start{"msg_1", "message", "assistant", {}, "claude-x", {}, {}, Usage{7, 0, 0, 1, {}, {}}, {}};
  return {
      {MessageStartEvent{start}},
      {ContentBlockStartEvent{0, {OutputContentBlock::Text{""}}}},
      {ContentBlockDeltaEvent{0, {ContentBlockDelta::TextDelta{"caf\u00e9 \u2192 ok"}}}},
      {ContentBlockStopEvent{0}},
      {MessageDeltaEvent{{"end_turn", {}}, Usage{0, 0, 0, 12, {}, {}}}},
      {MessageStopEvent{}},
  };
}

// The wire form of reply_events(), entry for entry, so a change to one needs the same change in
// the other. Tests also pick entries by index: 3 is the content_block_stop and 5 the message_stop.
const char* const kData[] = {
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"model":"claude-x","usage":{"input_tokens":7,"output_tokens":1}}})",
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"café → ok"}})",
    R"({"type":"content_block_stop","index":0})",
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":12}})",
    R"({"type":"message_stop"})",
};
// Parallel to kData: entry i names the event whose data is kData[i].
const char* const kNames[] = {"message_start", "content_block_start", "content_block_delta",
                              "content_block_stop", "message_delta", "message_stop"};

// The reply's body with each frame built by `frame(i)`.
template <class F>
std::string body(F frame) {
  // The 6 is the length of kData and kNames; an event added there is left out of every body until
  // this bound grows too.
  std::string out;
  for (int i = 0; i < 6; ++i) out += frame(i);
  return out;
}

// Frame i in its plainest form, LF line ends and one space after each colon; other tests use it as
// the known good frame.
std::string lf(int i) { return std::string("event: ") + kNames[i] + "\ndata: " + kData[i] + "\n\n"; }

struct Split {
  const char* name;
  std::string body;
};

// The same reply in many framings. Each body must decode to exactly reply_events(), so whatever a
// variant adds has to be something the parser drops.
std::vector<Split> splits() {
  return {
      {"lf", body(lf)},
      {"crlf", body([](int i) {
         return std::string("event: ") + kNames[i] + "\r\ndata: " + kData[i] + "\r\n\r\n";
       })},
      {"cr", body([](int i) {
         return std::string("event: ") + kNames[i] + "\rdata: " + kData[i] + "\r\r";
       })},
      {"mixed line ends", body([](int i) {
         // One line end per frame, in turn: frame 0 uses CRLF, frame 1 LF, frame 2 CR, frame 3
         // CRLF again. The style therefore changes at each frame boundary.
         const char* ends[] = {"\r\n", "\n", "\r"};
         const char* e = ends[i % 3];
         return std::string("event: ") + kNames[i] + e + "data: " + kData[i] + e + e;
       })},
      {"crlf frame then lf frame", body([](int i) {
         const char* e = i % 2 ? "\n" : "\r\n";
         return std::string("event: ") + kNames[i] + e + "data: " + kData[i] + e + e;
       })},
      {"comments", body([](int i) {
         // Adds a frame holding nothing but a comment, then comment lines before the event name
         // and between name and data. None of them may end a frame or yield an event.
         return std::string(": keep-alive\n\n:comment\nevent: ") + kNames[i] + "\n: inside\ndata: " +
                kData[i] + "\n\n";
       })},
      {"data without space", body([](int i) { return std::string("data:") + kData[i] + "\n\n"; })},
      {"data with tab and spaces", body([](int i) { return std::string("data:\t  ") + kData[i] + "\n\n"; })},
      {"pings", body([](int i) {
         // The second ping carries {}, which is not a valid event and would fail to parse if its
         // data were read, so the name alone must be enough to drop it.
         return "event: ping\ndata: {\"type\": \"ping\"}\n\n" + lf(i) + "event: ping\ndata: {}\r\n\r\n";
       })},
      {"other fields", body([](int i) {
         // Two event lines in one frame, unused id and retry fields, and a line with no colon at
         // all; the data must still decode.
         return std::string("id: 4\nretry: 100\nevent: x\nevent: ") + kNames[i] + "\nfoo\ndata: " +
                kData[i] + "\n\n";
       })},
      {"data split over lines", body([](int i) {
         std::string d = kData[i];
         // Data lines are joined with a newline, which JSON allows between members, so a cut after
         // the first comma keeps the object valid. The message_stop data has no comma and stays on
         // one line.
         std::size_t cut = d.find(',');
         if (cut == std::string::npos) return "data: " + d + "\n\n";
         return "data: " + d.substr(0, cut + 1) + "\ndata: " + d.substr(cut + 1) + "\n\n";
       })},
      {"leading blank lines and done", "\n\n\r\n" + body(lf) + "data: [DONE]\n\n"},
  };
}

// Feeds `body` in pieces of `step` bytes (0: all at once), then finishes.
std::vector<StreamEvent> feed(const std::string& body, std::size_t step) {
  SseParser parser;
  std::vector<StreamEvent> events;
  // Collects the events of one batch. The streamed message is built only when the expectation
  // fails, so the error is dereferenced only when there is one.
  auto take = [&](SseBatch b) {
    EXPECT_FALSE(b.error.has_value()) << b.error->message();
    for (auto& e : b.events) events.push_back(std::move(e));
  };
  if (step == 0) {
    take(parser.push(body));
  } else {
    // substr shortens the last piece to what is left. With a step of 1, CRLF pairs and the bytes
    // of the multi-byte characters arrive in separate pushes.
    for (std::size_t i = 0; i < body.size(); i += step) take(parser.push(body.substr(i, step)));
  }
  take(parser.finish());
  return events;
}

TEST(SseParser, EverySplitGivesTheSameEvents) {
  const auto expected = reply_events();
  for (const auto& s : splits()) {
    for (std::size_t step : {0, 1, 2, 7, 64}) {
      EXPECT_EQ(feed(s.body, step), expected) << s.name << " in pieces of " << step;
    }
  }
}

TEST(SseParser, EventArrivesWithTheByteThatEndsItsFrame) {
  std::string frame = std::string("event: message_stop\ndata: ") + kData[5] + "\n\n";
  SseParser parser;
  // Pushes everything but the last byte. Even with the JSON complete and its line ended, no event
  // may appear before the blank line is there.
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    auto b = parser.push(frame.substr(i, 1));
    EXPECT_TRUE(b.events.empty() && !b.error) << "byte " << i;
  }
  auto b = parser.push("\n");
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0], StreamEvent{MessageStopEvent{}});

  // A frame ending in CR CR is complete at the second CR; a LF after it is
  // part of that line end, not a new blank line.
  SseParser cr;
  EXPECT_TRUE(cr.push(std::string("data: ") + kData[5] + "\r").events.empty());
  EXPECT_EQ(cr.push("\r").events.size(), 1u);
  // The LF opens a new push, so the parser has to remember across calls that the previous byte was
  // a CR.
  auto rest = cr.push(std::string("\ndata: ") + kData[3] + "\r\n\r\n");
  ASSERT_EQ(rest.events.size(), 1u);
  EXPECT_EQ(rest.events[0], StreamEvent{ContentBlockStopEvent{0}});
}

TEST(SseParser, PartialFrameWaitsAndFinishReadsIt) {
  SseParser parser;
  // Two whole frames and the start of a third: the two come out at once, the rest stays buffered.
  auto b = parser.push(lf(3) + lf(5) + "data: {\"type\":\"message_st");
  EXPECT_EQ(b.events.size(), 2u);
  // The JSON is now complete, but no line end or blank line follows it, so only finish() may
  // release the event.
  b = parser.push("op\"}");
  EXPECT_TRUE(b.events.empty());
  b = parser.finish();
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0], StreamEvent{MessageStopEvent{}});
  // finish() has used up the buffer, so a second call gives nothing, as does finish() on a parser
  // that was never fed.
  EXPECT_TRUE(parser.finish().events.empty());
  EXPECT_TRUE(SseParser().finish().events.empty());
}

TEST(SseParser, GoodEventsBeforeABadFrameAreDelivered) {
  SseParser parser = SseParser().with_context("Anthropic", "claude-x");
  // Good, bad and good frame in one push. The batch carries the first event together with the
  // error, and parsing stops there.
  auto b = parser.push(lf(3) + "data: {\"type\":\"content_block_stop\"}\n\n" + lf(5));
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0], StreamEvent{ContentBlockStopEvent{0}});
  ASSERT_TRUE(b.error.has_value());
  // Column 29 is the closing brace of the data: 8 characters for the opening brace, key and colon,
  // 20 for the quoted type, then the brace.
  EXPECT_EQ(b.error->message(),
            "failed to parse Anthropic response for model claude-x: missing field `index` at line 1 "
            "column 29; first 200 chars of body: {\"type\":\"content_block_stop\"}");
  EXPECT_EQ(b.error->safe_failure_class(), "runtime_io");
  // The frame after the bad one is still buffered.
  b = parser.finish();
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0], StreamEvent{MessageStopEvent{}});
}

TEST(SseParser, InStreamErrorBecomesTheProviderError) {
  struct Case {
    std::string data;
    std::string message;
    bool retryable;
    std::string_view failure_class;
  };
  // The frame has no HTTP status, so the one in the message follows from the error type, with 500
  // when there is no error object. The too-long prompt shows that the message text counts as well:
  // its class is context_window.
  const Case cases[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"request_id":"req_1"})",
       "api returned 503 Service Unavailable (overloaded_error) [trace req_1]: Overloaded", true,
       "provider_error"},
      {R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})",
       "api returned 429 Too Many Requests (rate_limit_error): slow down", true,
       "provider_rate_limit"},
      {R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens"}})",
       "api returned 400 Bad Request (invalid_request_error): prompt is too long: 210000 tokens",
       false, "context_window"},
      {R"({"type":"error","error":{"type":"authentication_error","message":"bad key"}})",
       "api returned 401 Unauthorized (authentication_error): bad key", false, "provider_auth"},
      {R"({"type":"error"})", R"(api returned 500 Internal Server Error: {"type":"error"})", true,
       "provider_error"},
  };
  for (const auto& c : cases) {
    SseParser parser;
    // A good frame goes first, to show that its event is still delivered beside the error.
    auto b = parser.push(lf(3) + "event: error\ndata: " + c.data + "\n\n");
    EXPECT_EQ(b.events.size(), 1u) << c.data;
    ASSERT_TRUE(b.error.has_value()) << c.data;
    ASSERT_NE(b.error->get_if<error::Api>(), nullptr) << b.error->debug();
    EXPECT_EQ(b.error->message(), c.message);
    EXPECT_EQ(b.error->is_retryable(), c.retryable) << c.data;
    EXPECT_EQ(b.error->safe_failure_class(), c.failure_class) << c.data;
    EXPECT_EQ(b.error->get_if<error::Api>()->body, c.data);
  }
}

TEST(ParseFrame, FramesWithoutEvents) {
  // Covers blank input, comments, a ping name that overrides valid data, the last of two event
  // names winning, a name with no data line, and the end marker with and without a space.
  const char* const frames[] = {
      "", " \n\t", ": keep-alive", ": a\n: b", "event: ping\ndata: {\"type\":\"message_stop\"}",
      "event: message_stop\nevent: ping\ndata: {\"type\":\"message_stop\"}", "event: message_stop",
      "id: 1\nretry: 5", "data: [DONE]", "data:[DONE]",
  };
  for (const char* f : frames) {
    // The result has two layers: the outer one says whether parsing failed, the inner one whether
    // the frame held an event. These frames must succeed and hold none.
    auto r = parse_frame_with_provider(f, "p", "m");
    ASSERT_TRUE(r.has_value()) << f << ": " << r.error().message();
    EXPECT_FALSE(r->has_value()) << f;
  }
}

TEST(ParseFrame, BadData) {
  struct Case {
    const char* frame;
    const char* reader_error;
  };
  const Case cases[] = {
      {"data:", "EOF while parsing a value at line 1 column 0"},
      {"data: [DONE]\ndata: x", "expected value at line 1 column 2"},
      {"data: {\"type\":\"message_stop\"}\ndata: {\"type\":\"message_stop\"}",
       "trailing characters at line 2 column 1"},
      {"data: {\"type\":\"ping\"}",
       "unknown variant `ping`, expected one of `message_start`, `message_delta`, "
       "`content_block_start`, `content_block_delta`, `content_block_stop`, `message_stop` at line "
       "1 column 15"},
      // A key spelled "Data:" is not a data line, so this frame's data is the second line alone.
      {"Data: x\ndata: {\"type\":\"message_stop\"", "EOF while parsing an object at line 1 column 22"},
  };
  for (const auto& c : cases) {
    auto r = parse_frame_with_provider(c.frame, "Anthropic", "claude-x");
    ASSERT_FALSE(r.has_value()) << c.frame;
    auto* j = r.error().get_if<error::Json>();
    ASSERT_NE(j, nullptr) << r.error().debug();
    // The source message is the JSON reader's bare text, without the provider and model that
    // message() puts around it.
    EXPECT_EQ(j->source.message, c.reader_error) << c.frame;
    EXPECT_EQ(j->provider, "Anthropic");
  }
  // Without with_context, provider and model both appear as "unknown".
  auto unnamed = SseParser().push("data: {}\n\n");
  ASSERT_TRUE(unnamed.error.has_value());
  EXPECT_EQ(unnamed.error->message(),
            "failed to parse unknown response for model unknown: missing field `type` at line 1 "
            "column 2; first 200 chars of body: {}");
}

TEST(SseParser, InvalidUtf8BecomesReplacementCharacters) {
  SseParser parser;
  // The byte 0xff never occurs in valid UTF-8. The literal is broken after it because a hex escape
  // would otherwise take in the following b as another digit.
  auto b = parser.push(
      "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\xff"
      "b\"}}\n\n");
  ASSERT_FALSE(b.error.has_value()) << b.error->message();
  ASSERT_EQ(b.events.size(), 1u);
  StreamEvent expected{ContentBlockDeltaEvent{1, {ContentBlockDelta::TextDelta{"a\ufffd" "b"}}}};
  EXPECT_EQ(b.events[0], expected);
}

// ---- the shared frame reader ----

struct Fields {
  // Owned copies of a frame's parts, so that frames can be gathered and compared after the reader
  // has moved on.
  std::string event;
  std::string data;
  // Tells a frame with no data line (0) from one whose data is merely empty.
  std::size_t data_lines;
  bool operator==(const Fields&) const = default;
};

// Lets a failed comparison print the frames readably.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << "{" << f.event << " | " << f.data << " | " << f.data_lines << "}";
}

// The frames of `body` cut at `cut` (the whole body when cut == npos),
// with what the body leaves after its last blank line.
std::vector<Fields> frames_of(std::string_view body, std::size_t cut) {
  SseFrameReader reader;
  std::vector<Fields> out;
  auto take = [&](std::optional<SseFrame> f) {
    out.push_back({std::string(f->event), std::string(f->data), f->data_lines});
  };
  if (cut == std::string_view::npos) {
    reader.append(body);
  } else {
    // Takes out all complete frames before the second part is appended, so the reader must carry
    // its state over the cut. A cut at 0 or at the end makes one of the two parts empty.
    reader.append(body.substr(0, cut));
    while (auto f = reader.next()) take(f);
    reader.append(body.substr(cut));
  }
  while (auto f = reader.next()) take(f);
  // Text after the last blank line never comes from next(); take_rest() hands it over as a final
  // frame.
  if (auto rest = reader.take_rest()) take(rest);
  return out;
}

TEST(SseFrameReader, EveryCutOfOneBodyGivesTheSameFrames) {
  // Anthropic, Gemini (LF and CRLF, code-assist) and Codex samples in one
  // body, with comments, a multi-byte character and a bad byte.
  const std::string body =
      ": keep-alive\n\n"
      "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"text\":\"caf\u00e9\"}}\n\n"
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"\u2192 a\"}]}}]}\r\n\r\n"
      "data: {\"response\":{\"usageMetadata\":{\"promptTokenCount\":3}}}\n\n"
      "event: response.output_text.delta\r\ndata: {\"delta\":\"x\xff\"}\r\n\r\n"
      "event: response.completed\rdata:  {\"response\":{}} \r\r"
      "id: 7\ndata: first\ndata: second\n\n"
      "event: ping\n\n"
      "data: [DONE]\n\n"
      "data: {\"tail\":1}";
  // The comment-only frame gives no entry, while ping and [DONE] do: dropping those is left to the
  // parser above this reader. Spaces around the data are trimmed, the bad byte is already
  // replaced, and the last entry is the tail without a blank line.
  const std::vector<Fields> expected = {
      {"content_block_delta", "{\"index\":0,\"delta\":{\"text\":\"caf\u00e9\"}}", 1},
      {"", "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"\u2192 a\"}]}}]}", 1},
      {"", "{\"response\":{\"usageMetadata\":{\"promptTokenCount\":3}}}", 1},
      {"response.output_text.delta", "{\"delta\":\"x\ufffd\"}", 1},
      {"response.completed", "{\"response\":{}}", 1},
      {"", "first\nsecond", 2},
      {"ping", "", 0},
      {"", "[DONE]", 1},
      {"", "{\"tail\":1}", 1},
  };
  EXPECT_EQ(frames_of(body, std::string_view::npos), expected);
  // Includes both ends, and so also cuts inside CRLF pairs and inside multi-byte characters.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    ASSERT_EQ(frames_of(body, cut), expected) << "cut at " << cut;
  }
}

TEST(SseFrameReader, LongLinesAreScannedOnceAndFramesComeAtTheirBlankLine) {
  SseFrameReader reader;
  reader.append("data: ");
  for (int i = 0; i < 1000; ++i) {
    reader.append(std::string(1024, 'a'));
    // The line grows to 1000 KiB with no line end. A reader that started over on each call would
    // go through about 500,000 KiB in total instead.
    ASSERT_FALSE(reader.next());
  }
  // This newline only ends the data line; the next one forms the blank line that completes the
  // frame.
  reader.append("\n");
  EXPECT_FALSE(reader.next());
  reader.append("\n");
  auto f = reader.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data.size(), 1000u * 1024u);
  // The returned frame no longer counts as buffered, so nothing is left for take_rest().
  EXPECT_EQ(reader.buffered(), 0u);
  EXPECT_FALSE(reader.take_rest());
}

}  // namespace
}  // namespace api::sse
