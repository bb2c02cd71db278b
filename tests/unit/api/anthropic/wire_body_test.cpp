// The body written straight to its wire text must be, byte for byte, the
// dump of the body built as a JSON tree (build_body): the same requests,
// every kind of block, every system and cache-hint shape, both modes.
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/providers/anthropic.h"
#include "api/providers/anthropic_body.h"
#include "json/write.h"

namespace {

using namespace api::providers::anthropic;
using api::types::CacheHints;
using api::types::ImageSource;
using api::types::InputContentBlock;
using api::types::InputMessage;
using api::types::MessageRequest;
using api::types::ToolResultContentBlock;
using nlohmann::json;
using B = InputContentBlock;
using R = ToolResultContentBlock;

// Puts the blocks under test in the second message, so they are in the last one, where the
// last-message cache hint applies.
MessageRequest with_blocks(std::vector<InputContentBlock> blocks, std::string role = "user") {
  MessageRequest r;
  r.model = "claude-sonnet-4-5";
  r.max_tokens = 64000;
  r.messages.push_back(InputMessage::user_text("first"));
  r.messages.push_back(InputMessage{std::move(role), std::move(blocks)});
  return r;
}

// Used both as a block of its own and inside a tool result, the two places an image can appear in
// these cases.
const ImageSource kImage{"base64", "image/png", "iVBORw0KGgo="};

TEST(AnthropicWireBody, WritesTheBytesOfTheDumpedTree) {
  std::vector<std::pair<std::string, MessageRequest>> cases;
  cases.emplace_back("text", with_blocks({{B::Text{"hello"}}}));
  cases.emplace_back("non-ASCII and escapes",
                     with_blocks({{B::Text{"gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \"q\" \\ /"}}}));
  // The literal has 11 characters, so a length of 12 takes in its terminating NUL as well, and
  // U+0000 is among the control characters.
  cases.emplace_back("control characters", with_blocks({{B::Text{std::string("a\x01\b\t\n\f\r\x1f\x7f z", 12)}}}));
  // Four ways to be invalid: bytes that can't occur in UTF-8, a three-byte sequence cut short, a
  // lone continuation byte, and a four-byte sequence cut off by the end of the string.
  cases.emplace_back("invalid UTF-8", with_blocks({{B::Text{"ok \xFF\xFE cut \xE6\x97 lone \x80 end \xF0\x9F\x98"}}}));
  cases.emplace_back("image", with_blocks({{B::Image{kImage}}, {B::Text{"what is this?"}}}));
  cases.emplace_back("thinking with and without signature",
                     with_blocks({{B::Thinking{"hmm", "sig"}}, {B::Thinking{"plain", std::nullopt}}}, "assistant"));
  cases.emplace_back(
      "tool use, thought signature dropped",
      with_blocks({{B::Text{"reading"}},
                   {B::ToolUse{"toolu_1", "read_file", json{{"path", "a.cpp"}, {"limit", 200}, {"z", {1, 2.5, nullptr}}},
                               "gemini-sig"}},
                   {B::ToolUse{"toolu_2", "bash", json{{"raw", "not \xFF json"}}, std::nullopt}}},
                  "assistant"));
  // Covers one text, a mix of JSON and image flagged as an error, and no content at all.
  cases.emplace_back("tool results",
                     with_blocks({{B::ToolResult{"toolu_1", {{R::Text{"line\n\"quoted\"\t"}}}, false}},
                                  {B::ToolResult{"toolu_2", {{R::Json{json{{"b", 1}, {"a", "x"}}}}, {R::Image{kImage}}}, true}},
                                  {B::ToolResult{"toolu_3", {}, false}}}));
  {
    MessageRequest r = with_blocks({{B::Text{"all members"}}});
    r.system = "be brief";
    r.tools = std::vector<api::types::ToolDefinition>{
        {"Read", "reads a file", json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}},
        {"Quiet", std::nullopt, json::object()}};
    r.tool_choice = api::types::ToolChoice{api::types::ToolChoice::Tool{"Read"}};
    r.stream = true;
    r.temperature = 0.7;
    r.top_p = 0.95;
    r.frequency_penalty = 0.5;
    r.presence_penalty = 0.25;
    r.stop = std::vector<std::string>{"END", "STOP"};
    r.reasoning_effort = "high";
    cases.emplace_back("every member", r);
    // emplace_back above stored a copy, so r can be altered into the next case without touching
    // the first one.
    r.stop = std::vector<std::string>{};
    r.temperature = std::nan("");
    r.tool_choice = api::types::ToolChoice{api::types::ToolChoice::Any{}};
    cases.emplace_back("empty stop, non-finite temperature", r);
  }
  // An empty string and an absent value are separate inputs here, as are a marked and an unmarked
  // last message.
  const std::vector<std::pair<std::string, std::optional<CacheHints>>> hints = {
      {"no hints", std::nullopt},
      {"both hints, last message marked", CacheHints{"static part", "dynamic part", true}},
      {"static hint only", CacheHints{"static part", std::string(), false}},
      {"empty hints", CacheHints{std::string(), std::nullopt, true}},
  };
  const std::vector<std::optional<std::string>> systems = {std::nullopt, std::string(), std::string("be brief")};
  // Each case runs with 4 hint shapes, 3 system prompts and 2 modes, so the 10 cases give 240
  // comparisons.
  for (const auto& [name, base] : cases) {
    for (const auto& [hint_name, hint] : hints) {
      for (const auto& system : systems) {
        for (bool oauth : {false, true}) {
          MessageRequest r = base;
          // A case that brings its own system prompt keeps it, so its three system rounds use the
          // same request.
          if (!r.system) r.system = system;
          r.cache_hints = hint;
          const auto client = AnthropicClient::from_auth(AuthSource{}, oauth);
          // The leading :: is needed: plain json names nlohmann::json in this file, whereas dump
          // belongs to the project's own json namespace. If build_body returned no value, value()
          // would throw and fail the test.
          const std::string want = ::json::dump(client.build_body(r).value());
          const auto got = write_wire_body(r, oauth);
          // Stops at the first difference, since the spans below are only worth comparing once the
          // text is right.
          ASSERT_EQ(got.text, want) << name << ", " << hint_name << ", system " << system.value_or("(none)")
                                    << (oauth ? ", OAuth" : "");
          // The spans hold exactly the members' values.
          const json body = json::parse(want);
          // A span has to cut out one complete value. If it took in the key or a comma, or lost a
          // bracket, the parse would throw.
          EXPECT_EQ(json::parse(got.part(got.messages)), body["messages"]) << name;
          EXPECT_EQ(json::parse(got.part(got.model)), body["model"]) << name;
          // Presence is compared first, so a missing span is reported even though the block below
          // is then skipped.
          EXPECT_EQ(got.system.has_value(), body.contains("system")) << name;
          if (got.system) {
            EXPECT_EQ(json::parse(got.part(*got.system)), body["system"]) << name;
          }
          EXPECT_EQ(got.tools.has_value(), body.contains("tools")) << name;
          if (got.tools) {
            EXPECT_EQ(json::parse(got.part(*got.tools)), body["tools"]) << name;
          }
          if (got.tool_choice) {
            EXPECT_EQ(json::parse(got.part(*got.tool_choice)), body["tool_choice"]) << name;
          }
        }
      }
    }
  }
}

TEST(AnthropicWireBody, MarksOnlyANonEmptyLastMessage) {
  MessageRequest r;
  r.model = "m";
  r.max_tokens = 1;
  // Asks for the last message to be marked while there is none; the expected text has an empty
  // array and no marker.
  r.cache_hints = CacheHints{std::nullopt, std::nullopt, true};
  EXPECT_EQ(write_wire_body(r, false).text, R"({"max_tokens":1,"messages":[],"model":"m"})");
  r.messages.push_back(InputMessage::user_text("a"));
  // This message has no block that could carry the marker. The marker must not move back to the
  // "a" message either, which is why the whole text is searched for it.
  r.messages.push_back(InputMessage{"assistant", {}});
  EXPECT_EQ(write_wire_body(r, false).text, ::json::dump(AnthropicClient::from_auth(AuthSource{}, false).build_body(r).value()));
  EXPECT_EQ(write_wire_body(r, false).text.find("cache_control"), std::string::npos);
}

}  // namespace
