// Codex stream decoding: named frames in, provider-neutral events out, and
// the fold of those events into one response.
#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/providers/codex_stream.h"
#include "api/stream_fold.h"
#include "../../test_support/oversize_tool_calls.h"

namespace {

using namespace api::providers::codex;
using namespace api::types;
using nlohmann::json;
using ::testing::HasSubstr;

// Turns an event into one short line, so that a whole sequence can be compared as a list of
// strings and a mismatch is easy to read. Block events include their index, which makes a wrong
// block number show up as a difference too.
std::string describe(const StreamEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, MessageStartEvent>) {
          return "start [" + v.message.id + "] " + v.message.model;
        } else if constexpr (std::is_same_v<V, ContentBlockStartEvent>) {
          const auto i = std::to_string(v.index);
          // A block that is not a tool use is printed as text.
          if (const auto* t = std::get_if<OutputContentBlock::ToolUse>(&v.content_block.value)) {
            return "tool " + i + " " + t->id + " " + t->name;
          }
          return "text " + i;
        } else if constexpr (std::is_same_v<V, ContentBlockDeltaEvent>) {
          const auto i = std::to_string(v.index);
          if (const auto* t = std::get_if<ContentBlockDelta::TextDelta>(&v.delta.value)) return "+" + i + " " + t->text;
          // std::get throws if the delta is neither text nor tool input, so a new kind of delta
          // stops the test instead of being printed wrongly.
          return "json " + i + " " + std::get<ContentBlockDelta::InputJsonDelta>(v.delta.value).partial_json;
        } else if constexpr (std::is_same_v<V, ContentBlockStopEvent>) {
          return "stop " + std::to_string(v.index);
        } else if constexpr (std::is_same_v<V, MessageDeltaEvent>) {
          // A missing stop reason prints as "-", which keeps it apart from an empty one.
          return "delta " + v.delta.stop_reason.value_or("-") + " in=" + std::to_string(v.usage.input_tokens) +
                 " out=" + std::to_string(v.usage.output_tokens);
        } else {
          // Catches whatever event type has no branch above, so a newly added type would print as
          // "end" until it gets its own.
          return "end";
        }
      },
      e.value);
}

using Frame = std::pair<std::string, json>;

// events and lines run in step: lines[i] describes events[i]. After a failure both keep what came
// before it.
struct Decoded {
  std::vector<StreamEvent> events;
  std::vector<std::string> lines;
  std::string error;  // the frame's failure, or the end's
};

// Feeds the frames to a new state and stops at the first failure. When the frames run out,
// end_error is asked before finish, so a stream without response.completed is reported as an error
// and gets no closing events.
Decoded decode(const std::vector<Frame>& frames) {
  // This model differs from the one in kCreated, gpt-5-codex-2025, so the expected lines show
  // which of the two was used.
  StreamState state("gpt-5-codex");
  Decoded out;
  auto add = [&](std::vector<StreamEvent> events) {
    for (auto& e : events) {
      // Describe first, since the next line moves the event away.
      out.lines.push_back(describe(e));
      out.events.push_back(std::move(e));
    }
  };
  for (const auto& [name, data] : frames) {
    // The data goes in as text, so JSON parsing is part of what is tested.
    auto events = state.ingest_frame(name, data.dump());
    if (!events) {
      out.error = events.error().message();
      return out;
    }
    add(std::move(*events));
  }
  if (auto e = state.end_error()) {
    out.error = e->message();
    return out;
  }
  add(state.finish());
  // A second finish must add nothing, or a caller that calls it twice would see the message end
  // twice.
  EXPECT_TRUE(state.finish().empty());
  return out;
}

// The id and model stand at the top level of the data, which is where the decoder reads them; a
// case below shows that the same fields nested under response are not used.
const Frame kCreated{"response.created", json{{"id", "resp_1"}, {"model", "gpt-5-codex-2025"}}};
// A null usage leaves the key out altogether rather than sending null; the decoder then reports
// in=0 out=0.
Frame completed(json usage = nullptr) {
  json response{{"status", "completed"}};
  if (!usage.is_null()) response["usage"] = usage;
  return {"response.completed", json{{"response", response}}};
}
Frame text_frame(std::string t) { return {"response.output_text.delta", json{{"delta", std::move(t)}}}; }
// The output index is the key that later argument and done frames use to find this call. It is not
// the block index in the emitted events, which counts blocks in the order they come out.
Frame call_added(int output_index, std::string id) {
  return {"response.output_item.added", json{{"output_index", output_index},
                                             {"item", {{"type", "function_call"}, {"call_id", id}, {"name", "grep"}}}}};
}
Frame args(int output_index, std::string d) {
  return {"response.function_call_arguments.delta", json{{"output_index", output_index}, {"delta", std::move(d)}}};
}
// The name is a parameter because two different frames can end a call:
// response.function_call_arguments.done and response.output_item.done.
Frame done(const char* name, int output_index) { return {name, json{{"output_index", output_index}}}; }

TEST(CodexStream, Sequences) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::vector<std::string> want;
  };
  // total_tokens is there to be ignored; the expected lines carry just the input and output
  // counts.
  const json usage{{"input_tokens", 11}, {"output_tokens", 7}, {"total_tokens", 18}};
  // Calls come out whole and in output index order, whatever order they arrive or end in. With
  // calls added as 2, 0, 1 and c2 done before c1, the blocks are still c0, c1, c2, and the pieces
  // {"c" and :3} come out as one {"c":3}. Argument deltas for an index without a call, or after
  // the call's done, are dropped. Text is different: each non-empty delta is passed on as it
  // comes, and a call closes the open text block.
  const Case cases[] = {
      {"two deltas and done; finish adds no second stop",
       {kCreated,
        {"response.content_part.added", json::object()},
        text_frame("Hel"),
        text_frame(""),
        text_frame("lo"),
        {"response.output_text.done", json::object()},
        completed(usage)},
       {"start [resp_1] gpt-5-codex-2025", "text 0", "+0 Hel", "+0 lo", "stop 0", "delta end_turn in=11 out=7", "end"}},
      {"text then a call: the call stops the text and its deltas go by output index",
       {kCreated, text_frame("look"), call_added(1, "call_A"), args(1, "{\"q\":"), args(0, "ignored"), args(1, "1}"),
        done("response.function_call_arguments.done", 1), args(1, "late"), done("response.output_item.done", 1),
        completed(usage)},
       {"start [resp_1] gpt-5-codex-2025", "text 0", "+0 look", "stop 0", "tool 1 call_A grep", "json 1 {\"q\":1}",
        "stop 1", "delta tool_use in=11 out=7", "end"}},
      {"two calls, deltas alternating: each call's arguments whole in its own block",
       {kCreated, call_added(0, "c0"), call_added(1, "c1"), args(0, "{\"a\":"), args(1, "{\"b\":"), args(0, "1}"),
        args(1, "2}"), done("response.function_call_arguments.done", 0),
        done("response.function_call_arguments.done", 1), completed()},
       {"start [resp_1] gpt-5-codex-2025", "tool 0 c0 grep", "json 0 {\"a\":1}", "stop 0", "tool 1 c1 grep",
        "json 1 {\"b\":2}", "stop 1", "delta tool_use in=0 out=0", "end"}},
      {"one call's deltas all after the other's start, the later call done first",
       {kCreated, call_added(0, "c0"), call_added(1, "c1"), args(1, "{\"b\":2}"), done("response.output_item.done", 1),
        args(0, "{\"a\":1}"), done("response.output_item.done", 0), completed()},
       {"start [resp_1] gpt-5-codex-2025", "tool 0 c0 grep", "json 0 {\"a\":1}", "stop 0", "tool 1 c1 grep",
        "json 1 {\"b\":2}", "stop 1", "delta tool_use in=0 out=0", "end"}},
      {"three calls alternating; completed emits the one whose done never came",
       {kCreated, call_added(2, "c2"), call_added(0, "c0"), call_added(1, "c1"), args(2, "{\"c\""), args(0, "{}"),
        args(1, "{\"b\":2}"), args(2, ":3}"), done("response.function_call_arguments.done", 0),
        done("response.function_call_arguments.done", 2), completed()},
       {"start [resp_1] gpt-5-codex-2025", "tool 0 c0 grep", "json 0 {}", "stop 0", "tool 1 c1 grep",
        "json 1 {\"b\":2}", "stop 1", "tool 2 c2 grep", "json 2 {\"c\":3}", "stop 2", "delta tool_use in=0 out=0",
        "end"}},
      {"text after done opens a new block; a second done emits nothing",
       {kCreated,
        text_frame("a"),
        {"response.output_text.done", json::object()},
        {"response.output_text.done", json::object()},
        text_frame("b"),
        completed()},
       {"start [resp_1] gpt-5-codex-2025", "text 0", "+0 a", "stop 0", "text 1", "+1 b", "stop 1",
        "delta end_turn in=0 out=0", "end"}},
      {"finish stops a call whose done never came; a call without arguments still means tool_use",
       {kCreated,
        call_added(0, "c0"),
        {"response.output_item.added", json{{"output_index", 1}, {"item", {{"type", "message"}}}}},
        completed()},
       {"start [resp_1] gpt-5-codex-2025", "tool 0 c0 grep", "stop 0", "delta tool_use in=0 out=0", "end"}},
      {"missing created: a start comes first, with the request's model; unnamed and unknown frames give nothing",
       {{"", json{{"type", "response.output_text.delta"}, {"delta", "x"}}},
        {"response.in_progress", json::object()},
        text_frame("hi"),
        completed()},
       {"start [] gpt-5-codex", "text 0", "+0 hi", "stop 0", "delta end_turn in=0 out=0", "end"}},
      {"a nested created gives an empty id and the stream's model; later ones do nothing",
       {{"response.created", json{{"response", {{"id", "r"}, {"model", "m"}}}}}, kCreated, completed()},
       {"start [] gpt-5-codex", "delta end_turn in=0 out=0", "end"}},
      {"incomplete at the output limit ends with max_tokens",
       {kCreated,
        text_frame("cut"),
        {"response.incomplete",
         json{{"response", {{"incomplete_details", {{"reason", "max_output_tokens"}}}, {"usage", usage}}}}}},
       {"start [resp_1] gpt-5-codex-2025", "text 0", "+0 cut", "stop 0", "delta max_tokens in=11 out=7", "end"}},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.frames);
    // Checked beside the lines because decode stops at a failure; without it a short list would
    // not say why it is short.
    EXPECT_EQ(d.error, "") << c.name;
    EXPECT_EQ(d.lines, c.want) << c.name;
  }
}

// A write_file or edit_file call far past what the tools take is refused by
// its length as its deltas arrive; other calls are passed whole.
TEST(CodexStream, OversizeFileToolCallsAreRefusedByLength) {
  for (const auto& c : oversize::cases()) {
    const json call{{"type", "function_call"}, {"call_id", "a"}, {"name", c.tool}};
    // The tool's name comes with this frame, ahead of the arguments, so the decoder knows which
    // tool it is when it starts to count their length.
    std::vector<Frame> frames{kCreated, {"response.output_item.added", json{{"output_index", 0}, {"item", call}}}};
    for (const auto& piece : oversize::argument_pieces(c.bytes)) frames.push_back(args(0, piece));
    frames.push_back(done("response.function_call_arguments.done", 0));
    frames.push_back(completed());
    auto d = decode(frames);
    ASSERT_TRUE(d.error.empty()) << d.error;
    std::vector<std::string> calls;
    for (const auto& e : d.events) {
      // Keeps the tool input deltas and skips the start, stop and closing events.
      if (const auto* delta = std::get_if<ContentBlockDeltaEvent>(&e.value)) {
        if (const auto* j = std::get_if<ContentBlockDelta::InputJsonDelta>(&delta->delta.value))
          calls.push_back(j->partial_json);
      }
    }
    // However many pieces went in, a single input delta must come out, holding the assembled
    // arguments.
    ASSERT_EQ(calls.size(), 1u);
    oversize::expect_assembled(c, calls.front());
  }
}

// The ways a stream can fail: a failed response, an error frame in two shapes, an incomplete
// response, a stream that just ends, and data that is not JSON. Text sent before the failure does
// not soften it.
TEST(CodexStream, Failures) {
  struct Case {
    std::vector<Frame> frames;
    std::string error;
  };
  // There is no type here, so the string code takes its place in the message, as (server_error),
  // and the status falls back to 500.
  const json failed_error{{"code", "server_error"}, {"message", "it broke"}};
  const json failed{{"response", {{"status", "failed"}, {"error", failed_error}}}};
  // A numeric code is taken as the HTTP status: 429 here gives "429 Too Many Requests", with the
  // inner type in brackets.
  const json nested{{"type", "error"}, {"error", {{"type", "rate_limit"}, {"code", 429}, {"message", "slow down"}}}};
  // With no inner error object the fields are read from the top level. The type wins over the
  // code, so the message shows (error) and not (x).
  const json flat{{"type", "error"}, {"code", "x"}, {"message", "flat"}};
  // Of the incomplete reasons tested, max_output_tokens is a normal end with max_tokens, while
  // this one is an error that names the reason.
  const json filtered{{"response", {{"incomplete_details", {{"reason", "content_filter"}}}}}};
  const Case cases[] = {
      {{kCreated, text_frame("partial"), Frame{"response.failed", failed}},
       "api returned 500 Internal Server Error (server_error): it broke"},
      {{kCreated, Frame{"error", nested}}, "api returned 429 Too Many Requests (rate_limit): slow down"},
      {{kCreated, Frame{"error", flat}}, "api returned 500 Internal Server Error (error): flat"},
      {{kCreated, Frame{"response.incomplete", filtered}},
       "api returned 500 Internal Server Error (incomplete): codex response incomplete: content_filter"},
      {{kCreated, text_frame("never completed")}, "http error: codex stream ended before response.completed"},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.frames);
    EXPECT_THAT(d.error, HasSubstr(c.error));
  }
  StreamState state("m");
  // The parse error names the model given to the state, m, since no created frame has been read.
  auto bad = state.ingest_frame("response.created", "{not json");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("failed to parse Codex response for model m: key must be a string"));
  auto unnamed = state.ingest_frame("", "not json either");
  ASSERT_FALSE(unnamed);  // a frame without a name is still read
  // Empty data and [DONE] are skipped before any JSON parsing, even under a known event name. The
  // same state has just reported two failures, so a bad frame does not block later ones.
  EXPECT_TRUE(state.ingest_frame("response.created", "")->empty());
  EXPECT_TRUE(state.ingest_frame("response.created", "[DONE]")->empty());
}

// Frames come unrepaired from the reader; each bad byte reads as U+FFFD
// wherever it stands, as if the frame had been repaired first.
TEST(CodexStream, BadBytesReadAsReplacementCharacters) {
  // \xff and \xfe can never occur in UTF-8, and the lone \xc3 is a lead byte without its second
  // byte; \xc3\xa9 is a valid character and must pass unchanged. The bad byte in item_id is in a
  // field that is not emitted, and its frame must still give "ok". The literal is split after
  // a\xff because a hex escape takes in all hex digits that follow, so an adjacent b would become
  // part of it.
  const std::string body =
      "event: response.created\ndata: {\"id\":\"r\xff\",\"model\":\"m\"}\n\n"
      "event: response.output_text.delta\ndata: {\"item_id\":\"i\xc3\",\"delta\":\"ok\"}\n\n"
      "event: response.output_text.delta\ndata: {\"delta\":\"a\xff" "b\"}\n\n"
      "event: response.output_text.delta\ndata: {\"delta\":\"caf\xc3\xa9\"}\n\n"
      "event: error\ndata: {\"message\":\"bad \xfe\"}\n\n";
  // The reader is set up with the UTF-8 mode that belongs to StreamState, so the two are tested as
  // a pair.
  api::sse::SseFrameReader reader(api::providers::frame_utf8<StreamState>());
  StreamState state("gpt-5-codex");
  std::vector<std::string> lines;
  std::string error;
  reader.append(body);
  while (auto frame = reader.next()) {
    auto events = state.ingest_frame(*frame);
    // The last frame is an error event, so the loop is expected to end here and not by running out
    // of frames.
    if (!events) {
      error = events.error().message();
      break;
    }
    for (const auto& e : *events) lines.push_back(describe(e));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"start [r\uFFFD] m", "text 0", "+0 ok", "+0 a\uFFFDb",
                                             "+0 caf\u00e9"}));
  // Text inside an error message gets the same replacement as text in deltas.
  EXPECT_THAT(error, HasSubstr("bad \uFFFD"));
}

TEST(CodexStream, CollectStream) {
  // Decodes the frames, then plays the events back to collect_stream one by one. An empty list
  // skips decode, which would report a stream without response.completed. With fail_at_end the
  // source gives an error at the point where it would otherwise end.
  auto fold = [](std::vector<Frame> frames, bool fail_at_end = false) {
    const Decoded d = frames.empty() ? Decoded{} : decode(frames);
    EXPECT_EQ(d.error, "");
    std::deque<StreamEvent> events(d.events.begin(), d.events.end());
    return api::stream_fold::collect_stream(
        [&]() -> std::expected<std::optional<StreamEvent>, api::error::ApiError> {
          // The source has three answers: an event, nullopt for the end of the stream, or an
          // error.
          if (events.empty()) {
            if (fail_at_end) return std::unexpected(api::error::ApiError(api::error::Configuration{"cut"}));
            return std::nullopt;
          }
          StreamEvent e = std::move(events.front());
          events.pop_front();
          return e;
        },
        "gpt-5-codex", std::nullopt);
  };
  const json usage{{"input_tokens", 3}, {"output_tokens", 2}};
  // The second call's arguments, {"cut, are broken off on purpose, while the first call's two
  // pieces join to {"q":1}.
  auto r = fold({kCreated, text_frame("a"), text_frame("b"), call_added(1, "c1"), args(1, "{\"q\":"), args(1, "1}"),
                 call_added(2, "c2"), args(2, "{\"cut"), completed(usage)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "resp_1");
  EXPECT_EQ(r->model, "gpt-5-codex-2025");
  EXPECT_EQ(r->stop_reason, "tool_use");
  EXPECT_EQ(r->usage.input_tokens, 3u);
  EXPECT_EQ(r->request_id, std::nullopt);
  ASSERT_EQ(r->content.size(), 3u);
  EXPECT_EQ(std::get<OutputContentBlock::Text>(r->content[0].value).text, "ab");
  EXPECT_EQ(std::get<OutputContentBlock::ToolUse>(r->content[1].value).input.get(), json({{"q", 1}}));
  // json("...") builds a JSON string and parses nothing: arguments that are not valid JSON are
  // kept as their raw text, so the call is not lost and the fold does not fail.
  EXPECT_EQ(std::get<OutputContentBlock::ToolUse>(r->content[2].value).input.get(), json("{\"cut"));

  auto empty = fold({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, "");
  // With no start event the model falls back to the name passed to collect_stream, and the id
  // stays empty.
  EXPECT_EQ(empty->model, "gpt-5-codex");
  EXPECT_TRUE(empty->content.empty());
  EXPECT_EQ(empty->stop_reason, std::nullopt);
  EXPECT_EQ(empty->usage, Usage{});

  // The message is complete, closing event included, when the source fails. The fold must
  // therefore read on until the source itself ends, and return the error in place of the response
  // it had built.
  auto failed = fold({kCreated, text_frame("a"), completed()}, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "provider configuration error: cut");
}

}  // namespace
