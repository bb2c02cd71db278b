// The Codex request body: instructions, the input items with their short
// and full forms, calls and outputs, tools.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/providers/codex_body.h"

namespace {

using namespace api::providers::codex;
using api::types::ImageSource;
using api::types::InputContentBlock;
using api::types::InputMessage;
using api::types::MessageRequest;
using api::types::ToolDefinition;
using api::types::ToolResultContentBlock;
using nlohmann::json;

// These helpers wrap each alternative in the block type, so the tables below read as plain lists
// of blocks.
InputContentBlock text_block(std::string t) { return {InputContentBlock::Text{std::move(t)}}; }
InputContentBlock image() { return {InputContentBlock::Image{ImageSource{"base64", "image/png", "iVBOR"}}}; }
// Carries a signature, yet the expected function_call items have no member for it, so the call
// cases also check that it is left out.
InputContentBlock call(std::string id, std::string name, json input) {
  return {InputContentBlock::ToolUse{std::move(id), std::move(name), std::move(input), "sig"}};
}
// Marks the result as an error; the expected function_call_output shows no trace of that flag.
InputContentBlock result(std::string id, std::vector<ToolResultContentBlock> content) {
  return {InputContentBlock::ToolResult{std::move(id), std::move(content), true}};
}
ToolResultContentBlock rtext(std::string t) { return {ToolResultContentBlock::Text{std::move(t)}}; }

json input_text(std::string t) { return json{{"type", "input_text"}, {"text", std::move(t)}}; }
// The short form holds the text directly as a string, while full_user holds an array of typed
// parts and adds a type member.
json short_user(std::string t) { return json{{"role", "user"}, {"content", std::move(t)}}; }
json full_user(json parts) { return json{{"type", "message"}, {"role", "user"}, {"content", std::move(parts)}}; }
json assistant(std::string t) { return json{{"role", "assistant"}, {"content", std::move(t)}}; }

MessageRequest request_of(std::vector<InputMessage> messages) {
  MessageRequest r;
  r.model = "gpt-5-codex";
  r.max_tokens = 4096;
  r.messages = std::move(messages);
  return r;
}

TEST(CodexBody, InputItems) {
  struct Case {
    const char* name;
    std::vector<InputMessage> messages;
    json input;
  };
  // The URL is put together from the image source: media type image/png, then the base64 marker,
  // then the data unchanged.
  const json image_part{{"type", "input_image"}, {"image_url", "data:image/png;base64,iVBOR"}};
  // A user message with a single text gets the short form; several parts or an image need the full
  // one. Text flushed by a tool result is full even when alone, so "a" is full and the "b" after
  // it short. Result parts are joined by a newline, assistant texts without a separator ("a" and
  // "b" give "ab"). An assistant image, an empty message, and thinking or calls under the user
  // role produce no item, and system text is sent as user text.
  const Case cases[] = {
      {"one text is the short form", {{"user", {text_block("hi")}}}, json::array({short_user("hi")})},
      {"two texts the full form",
       {{"user", {text_block("a"), text_block("b")}}},
       json::array({full_user(json::array({input_text("a"), input_text("b")}))})},
      {"one image the full form", {{"user", {image()}}}, json::array({full_user(json::array({image_part}))})},
      {"a result flushes the parts before it in full form",
       {{"user",
         {text_block("a"),
          result("c1", {rtext("r1"), ToolResultContentBlock{ToolResultContentBlock::Json{json{{"k", 1}}}}}),
          text_block("b")}}},
       json::array({full_user(json::array({input_text("a")})),
                    json{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "r1\n{\"k\":1}"}},
                    short_user("b")})},
      {"assistant text is joined and flushed around calls",
       {{"assistant",
         {text_block("a"), text_block("b"), call("c1", "read_file", json{{"path", "x"}}), text_block("c"), image()}}},
       json::array(
           {assistant("ab"),
            json{{"type", "function_call"}, {"call_id", "c1"}, {"name", "read_file"}, {"arguments", R"({"path":"x"})"}},
            assistant("c")})},
      {"a bare call, an empty assistant message, thinking and stray blocks",
       {{"assistant", {call("c2", "glob", json::object())}},
        {"assistant", {}},
        {"user", {InputContentBlock{InputContentBlock::Thinking{"t", {}}}, call("x", "y", json::object())}},
        {"system", {text_block("s")}}},
       json::array({json{{"type", "function_call"}, {"call_id", "c2"}, {"name", "glob"}, {"arguments", "{}"}},
                    short_user("s")})},
  };
  // Only the input member is compared here; the other members are checked in the next test.
  for (const auto& c : cases) EXPECT_EQ(build_codex_request(request_of(c.messages))["input"], c.input) << c.name;
}

TEST(CodexBody, TopLevelMembers) {
  MessageRequest r = request_of({{"user", {text_block("hi")}}});
  // The codex/ prefix selects the route and isn't sent: the body below has the bare model name.
  r.model = "codex/gpt-5-codex";
  r.temperature = 0.2;
  r.stop = std::vector<std::string>{"x"};
  r.tool_choice = api::types::ToolChoice{api::types::ToolChoice::Any{}};
  r.reasoning_effort = "high";
  json body = build_codex_request(r);
  // Compares the whole object, so it also shows what is left out: the token limit, temperature,
  // stop list, tool choice and reasoning effort set above don't appear, nor does a tools member
  // when no tools were given.
  EXPECT_EQ(body, json({{"model", "gpt-5-codex"},
                        {"instructions", "You are a helpful assistant."},
                        {"input", json::array({short_user("hi")})},
                        {"stream", true},
                        {"store", false}}));
  // An empty system prompt counts as absent and gets the default instructions. An empty tool list
  // doesn't: it is sent as an empty array.
  r.system = "";
  r.tools = std::vector<ToolDefinition>{};
  body = build_codex_request(r);
  EXPECT_EQ(body["instructions"], "You are a helpful assistant.");
  EXPECT_EQ(body["tools"], json::array());

  // One prefix is removed, from the start only and with matching case: codex/codex/m keeps its
  // second codex/, while a/codex/m and Codex/m pass unchanged.
  for (const auto& [model, sent] : std::vector<std::pair<std::string, std::string>>{
           {"codex/codex/m", "codex/m"}, {"a/codex/m", "a/codex/m"}, {"Codex/m", "Codex/m"}}) {
    r.model = model;
    EXPECT_EQ(build_codex_request(r)["model"], sent);
  }

  r.system = "be terse";
  // The first schema is an object without properties and gains an empty properties member. The
  // second already has one and stays as it is, and the third isn't of type object, so it isn't
  // touched. An absent description is left out, but an empty one is sent as an empty string.
  r.tools = std::vector<ToolDefinition>{
      {"bare", "Reads", json{{"type", "object"}}},
      {"strict", std::nullopt,
       json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}}},
      {"other", "", json{{"type", "string"}, {"anyOf", json::array()}}}};
  body = build_codex_request(r);
  EXPECT_EQ(body["instructions"], "be terse");
  EXPECT_EQ(body["tools"],
            json::array({json{{"type", "function"},
                              {"name", "bare"},
                              {"description", "Reads"},
                              {"parameters", {{"type", "object"}, {"properties", json::object()}}}},
                         json{{"type", "function"},
                              {"name", "strict"},
                              {"parameters",
                               {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}}}},
                         json{{"type", "function"},
                              {"name", "other"},
                              {"description", ""},
                              {"parameters", {{"type", "string"}, {"anyOf", json::array()}}}}}));
}

}  // namespace
