#include "api/types.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

namespace api::types {
namespace {

using nlohmann::json;

// ---- requests ----------------------------------------------------------------

MessageRequest minimal() {
  MessageRequest request;
  request.model = "claude-x";
  request.max_tokens = 64;
  return request;
}

TEST(MessageRequestJson, KeysOrderAndOmissions) {
  EXPECT_EQ(to_json_text(minimal()), R"({"model":"claude-x","max_tokens":64,"messages":[]})");

  MessageRequest r = minimal();
  r.messages.push_back(InputMessage::user_text("hi"));
  r.system = "be brief";
  r.tools = std::vector<ToolDefinition>{{"Read", {}, json{{"type", "object"}, {"b", 1}, {"a", 2}}}};
  r.tool_choice = ToolChoice{ToolChoice::Tool{"Read"}};
  r.stream = true;
  r.temperature = 0.5;
  r.top_p = std::numeric_limits<double>::infinity();
  r.stop = std::vector<std::string>{"END"};
  r.reasoning_effort = "high";
  EXPECT_EQ(to_json_text(r),
            R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
            R"("system":"be brief","tools":[{"name":"Read","input_schema":{"a":2,"b":1,"type":"object"}}],)"
            R"("tool_choice":{"type":"tool","name":"Read"},"stream":true,"temperature":0.5,"top_p":null,)"
            R"("stop":["END"],"reasoning_effort":"high"})");

  // Cache hints never reach the JSON, so the prompt-cache fingerprint is unchanged.
  MessageRequest hinted = r;
  hinted.cache_hints = CacheHints{"static", "dynamic", true};
  EXPECT_EQ(to_json_text(hinted), to_json_text(r));

  MessageRequest empty_tools = minimal();
  empty_tools.tools = std::vector<ToolDefinition>{};
  EXPECT_EQ(to_json_text(empty_tools), R"({"model":"claude-x","max_tokens":64,"messages":[],"tools":[]})");
}

TEST(MessageRequestJson, ValueFormSortsKeys) {
  MessageRequest r = minimal();
  r.system = "s";
  r.tools = std::vector<ToolDefinition>{};
  r.tool_choice = ToolChoice{ToolChoice::Auto{}};
  r.stream = true;
  json v = to_json_value(r);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"max_tokens", "messages", "model", "stream", "system",
                                            "tool_choice", "tools"}));
  EXPECT_EQ(v, json::parse(to_json_text(r)));
}

TEST(InputContentBlockJson, Forms) {
  using B = InputContentBlock;
  struct Case {
    InputContentBlock block;
    const char* text;
  };
  const Case cases[] = {
      {{B::Thinking{"hmm", {}}}, R"({"type":"thinking","thinking":"hmm"})"},
      {{B::Thinking{"hmm", "sig"}}, R"({"type":"thinking","thinking":"hmm","signature":"sig"})"},
      {{B::ToolUse{"t1", "Read", json{{"path", "a"}}, {}}},
       R"({"type":"tool_use","id":"t1","name":"Read","input":{"path":"a"}})"},
      {{B::ToolUse{"t1", "Read", json::object(), "ts"}},
       R"({"type":"tool_use","id":"t1","name":"Read","input":{},"thought_signature":"ts"})"},
      {{B::ToolResult{"t1", {}, false}}, R"({"type":"tool_result","tool_use_id":"t1","content":[]})"},
      {{B::ToolResult{"t1", {{ToolResultContentBlock::Text{"ok"}}, {ToolResultContentBlock::Json{json{1, 2}}}}, true}},
       R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"ok"},{"type":"json","value":[1,2]}],"is_error":true})"},
      {{B::Image{{"base64", "image/png", "AAAA"}}},
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.block), c.text);
  EXPECT_EQ(to_json_text(ToolDefinition{"Read", {}, json::object()}), R"({"name":"Read","input_schema":{}})");
  EXPECT_EQ(to_json_text(ToolChoice{ToolChoice::Any{}}), R"({"type":"any"})");
}

// ---- output blocks -------------------------------------------------------------

TEST(OutputContentBlockRead, Variants) {
  using B = OutputContentBlock;
  struct Case {
    const char* text;
    OutputContentBlock block;
  };
  const Case cases[] = {
      {R"({"text":"hi","type":"text"})", {B::Text{"hi"}}},
      {R"({"type":"text","text":"hi","citations":[{"x":1}],"cache_control":{"type":"ephemeral"}})", {B::Text{"hi"}}},
      {R"({"type":"thinking"})", {B::Thinking{"", {}}}},
      {R"({"type":"tool_use","id":"t","name":"n","input":null,"thought_signature":null})",
       {B::ToolUse{"t", "n", json(nullptr), {}}}},
      {R"({"type":"redacted_thinking","data":"opaque"})", {B::RedactedThinking{json("opaque")}}},
      {R"({"type":"redacted_thinking","data":{"k":[1,2.5]}})", {B::RedactedThinking{json{{"k", {1, 2.5}}}}}},
      {R"({"type":"redacted_thinking","data":7})", {B::RedactedThinking{json(7)}}},
  };
  for (const auto& c : cases) {
    auto r = read_output_block(std::string_view(c.text));
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.block) << c.text;
    // What the prompt cache writes reads back equal.
    auto back = read_output_block(std::string_view(to_pretty_json(*r)));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, *r);
  }
  EXPECT_EQ(to_pretty_json(B{B::Text{"hi"}}), "{\n  \"type\": \"text\",\n  \"text\": \"hi\"\n}");
  EXPECT_EQ(to_pretty_json(B{B::ToolUse{"t", "n", json(nullptr), {}}}),
            "{\n  \"type\": \"tool_use\",\n  \"id\": \"t\",\n  \"name\": \"n\",\n  \"input\": null\n}");
}

TEST(OutputContentBlockRead, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"text":"hi"})", "missing field `type`"},
      {R"({"type":"image"})",
       "unknown variant `image`, expected one of `text`, `tool_use`, `thinking`, `redacted_thinking`"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum OutputContentBlock"},
      {R"({"type":"tool_use","id":"t","name":"n"})", "missing field `input`"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"redacted_thinking"})", "missing field `data`"},
      {R"({"type":"text","text":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto v = read_output_block(json::parse(c.text));
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error(), c.error);
    // From text, the reader's position follows.
    auto t = read_output_block(std::string_view(c.text));
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_TRUE(t.error().starts_with(std::string(c.error) + " at line 1 column ")) << t.error();
  }
}

// ---- responses and usage ------------------------------------------------------------

TEST(MessageResponseJson, MinimalReadsWithDefaultsAndWritesEveryMember) {
  auto r = read_message_response(
      std::string_view(R"({"model":"m","content":[],"role":"assistant","type":"message","id":"msg","extra":{"a":[1,{"b":2}]}})"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (MessageResponse{"msg", "message", "assistant", {}, "m", {}, {}, Usage{}, {}}));
  const std::string pretty = to_pretty_json(*r);
  EXPECT_EQ(pretty,
            "{\n  \"id\": \"msg\",\n  \"type\": \"message\",\n  \"role\": \"assistant\",\n  \"content\": [],\n"
            "  \"model\": \"m\",\n  \"stop_reason\": null,\n  \"stop_sequence\": null,\n  \"usage\": {\n"
            "    \"input_tokens\": 0,\n    \"cache_creation_input_tokens\": 0,\n"
            "    \"cache_read_input_tokens\": 0,\n    \"output_tokens\": 0,\n    \"cost_units\": null,\n"
            "    \"cost_currency\": null\n  },\n  \"request_id\": null\n}");
  auto back = read_message_response(std::string_view(pretty));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, *r);

  MessageResponse full{"msg", "message", "assistant",
                       {{OutputContentBlock::Text{"a"}}, {OutputContentBlock::ToolUse{"t", "n", json{{"x", 1}}, "sig"}}},
                       "m", "tool_use", "STOP", Usage{1, 2, 3, 4, 99, "vask_point"}, "req_1"};
  auto again = read_message_response(std::string_view(to_pretty_json(full)));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, full);
}

TEST(MessageResponseJson, Errors) {
  struct Case {
    const char* text;
    const char* error;  // message before the position
  };
  const Case cases[] = {
      {R"({"id":"a","type":"message","role":"assistant","model":"m"})", "missing field `content`"},
      {R"({"id":"a","role":"assistant","content":[]})", "missing field `type`"},
      {R"({"id":"a","type":"message","role":"r","content":[],"model":"m","usage":{},"usage":{}})",
       "duplicate field `usage`"},
      {R"(["a","message","r"])", "invalid length 3, expected struct MessageResponse with 9 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct MessageResponse"},
  };
  for (const auto& c : cases) {
    auto r = read_message_response(std::string_view(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().starts_with(std::string(c.error) + " at line 1 column ")) << r.error();
  }
  auto five = read_message_response(std::string_view(R"(["a","message","r",[],"m"])"));
  ASSERT_TRUE(five.has_value()) << five.error();
  EXPECT_EQ(five->usage, Usage{});
}

TEST(UsageJson, Reading) {
  struct Case {
    const char* text;
    std::optional<Usage> usage;  // none: the read fails
  };
  const Case cases[] = {
      {R"({"output_tokens":15})", Usage{0, 0, 0, 15, {}, {}}},
      {R"({"inputTokens":5})", Usage{}},
      {R"({"cost_units":null,"cost_currency":"vask_point"})", Usage{0, 0, 0, 0, {}, "vask_point"}},
      {R"({"cost_units":18446744073709551615})", Usage{0, 0, 0, 0, 18446744073709551615ull, {}}},
      {R"({"input_tokens":4294967295})", Usage{4294967295u, 0, 0, 0, {}, {}}},
      {R"([1,2])", Usage{1, 2, 0, 0, {}, {}}},
      {R"({"input_tokens":null})", {}},
      {R"({"input_tokens":4294967296})", {}},
      {R"({"input_tokens":-1})", {}},
      {R"({"input_tokens":1.0})", {}},
      {R"({"input_tokens":"1"})", {}},
  };
  for (const auto& c : cases) {
    auto r = read_usage(std::string_view(c.text));
    EXPECT_EQ(r.has_value(), c.usage.has_value()) << c.text;
    if (r && c.usage) {
      EXPECT_EQ(*r, *c.usage) << c.text;
    }
  }
}

TEST(UsageCost, PricedByModelTier) {
  struct Case {
    Usage usage;
    const char* model;
    CostBreakdown cost;
  };
  const Case cases[] = {
      {Usage{1'000'000, 0, 0, 1'000'000, {}, {}}, "claude-opus-4-6", {15.0, 75.0, 0.0, 0.0}},
      {Usage{2'000, 0, 1'000, 500, {}, {}}, "claude-haiku-4-5", {0.002, 0.0025, 0.0, 0.0001}},
      {Usage{2'000, 0, 1'000, 500, {}, {}}, "CLAUDE-HAIKU-4-5", {0.002, 0.0025, 0.0, 0.0001}},
      {Usage{10'000, 4'000, 50'000, 2'000, 7, "vask_point"}, "gpt-4.1", {0.15, 0.15, 0.075, 0.075}},
      {Usage{}, "", {0.0, 0.0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    CostBreakdown got = c.usage.estimated_cost_usd(c.model);
    EXPECT_DOUBLE_EQ(got.input_usd, c.cost.input_usd) << c.model;
    EXPECT_DOUBLE_EQ(got.output_usd, c.cost.output_usd) << c.model;
    EXPECT_DOUBLE_EQ(got.cache_creation_usd, c.cost.cache_creation_usd) << c.model;
    EXPECT_DOUBLE_EQ(got.cache_read_usd, c.cost.cache_read_usd) << c.model;
  }
  const Usage million{1'000'000, 0, 0, 1'000'000, {}, {}};
  EXPECT_DOUBLE_EQ(million.estimated_cost_usd("claude-opus-4-6").total_usd(), 90.0);
}

// ---- stream events ---------------------------------------------------------------

TEST(StreamEventRead, Variants) {
  using D = ContentBlockDelta;
  struct Case {
    const char* text;
    StreamEvent event;
  };
  const Case cases[] = {
      {R"({"type":"message_stop","anything":[1,{"x":null}]})", {MessageStopEvent{}}},
      {R"({"type":"message_delta","delta":{}})", {MessageDeltaEvent{{}, Usage{}}}},
      {R"({"type":"message_delta","delta":{"stop_reason":null,"stop_sequence":"X"}})",
       {MessageDeltaEvent{{{}, "X"}, Usage{}}}},
      {R"({"index":4294967295,"type":"content_block_stop"})", {ContentBlockStopEvent{4294967295u}}},
      {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"n","input":{}}})",
       {ContentBlockStartEvent{1, {OutputContentBlock::ToolUse{"t", "n", json::object(), {}}}}}},
      // The common delta layout, and the same deltas spelled in other ways.
      {R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"a\"b\\c\u00e9\n"}})",
       {ContentBlockDeltaEvent{2, {D::TextDelta{"a\"b\\c\u00e9\n"}}}}},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}} )",
       {ContentBlockDeltaEvent{0, {D::InputJsonDelta{"{\"a\":"}}}}},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":""}})",
       {ContentBlockDeltaEvent{0, {D::ThinkingDelta{""}}}}},
      {R"({"delta":{"signature":"s","type":"signature_delta"},"index":3,"type":"content_block_delta"})",
       {ContentBlockDeltaEvent{3, {D::SignatureDelta{"s"}}}}},
      {R"({ "type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "x", "extra": 1} })",
       {ContentBlockDeltaEvent{0, {D::TextDelta{"x"}}}}},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":0,"text":"by position"}})",
       {ContentBlockDeltaEvent{0, {D::TextDelta{"by position"}}}}},
  };
  for (const auto& c : cases) {
    auto r = read_stream_event(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.event) << c.text;
  }
}

TEST(StreamEventRead, Errors) {
  const std::string tags =
      "expected one of `message_start`, `message_delta`, `content_block_start`, `content_block_delta`, "
      "`content_block_stop`, `message_stop`";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"type":"ping"})", "unknown variant `ping`, " + tags + " at line 1 column 15"},
      {R"({"type":"error","error":{"type":"overloaded_error"}})", "unknown variant `error`, " + tags},
      {R"({"type":"Message_stop"})", "unknown variant `Message_stop`, " + tags},
      {R"({"type":"message_delta"})", "missing field `delta` at line 1 column 24"},
      {R"({"index":0})", "missing field `type` at line 1 column 11"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})", "missing field `text`"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\q"}})",
       "invalid escape"},
      {R"({"type":"content_block_delta","index":01,"delta":{"type":"text_delta","text":"a"}})",
       "invalid number"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"bold_delta","text":"a"}})",
       "unknown variant `bold_delta`, expected one of `text_delta`, `input_json_delta`, `thinking_delta`, "
       "`signature_delta`"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":4,"text":"a"}})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"type":"content_block_delta","index":0,"delta":"x"})",
       "invalid type: string \"x\", expected internally tagged enum ContentBlockDelta"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}}{})",
       "trailing characters"},
      {R"({"type":"content_block_stop","index":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"content_block_stop","index":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"content_block_stop","index":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"type":"message_delta","delta":5})", "invalid type: integer `5`, expected struct MessageDelta"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum StreamEvent"},
      {R"({"type":"message_stop"} {"type":"message_stop"})", "trailing characters at line 1 column 25"},
  };
  for (const auto& c : cases) {
    auto r = read_stream_event(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << "\n  got: " << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace api::types
