// The Gemini request body: roles, parts, results answering one turn's calls
// in one content, the id-to-name rule, and the schema sanitiser.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/providers/gemini_body.h"

namespace {

using namespace api::providers::gemini;
using api::types::ImageSource;
using api::types::InputContentBlock;
using api::types::InputMessage;
using api::types::MessageRequest;
using api::types::ToolDefinition;
using api::types::ToolResultContentBlock;
using nlohmann::json;

InputContentBlock text_block(std::string t) { return {InputContentBlock::Text{std::move(t)}}; }
// The defaults describe a plain call: args go out as an empty object, and without a signature the
// expected part has no thoughtSignature member. Passing "" is not the same as passing nothing: the
// call with id "c" expects the member to be present and empty.
InputContentBlock call(std::string id, std::string name, json input = json::object(),
                       std::optional<std::string> signature = std::nullopt) {
  return {InputContentBlock::ToolUse{std::move(id), std::move(name), std::move(input), std::move(signature)}};
}
// Holds the id of the call it answers but not the function's name, so the body builder has to find
// the name from an earlier call. Setting the error flag changes nothing in the expected output.
InputContentBlock result(std::string id, std::vector<ToolResultContentBlock> content, bool error = false) {
  return {InputContentBlock::ToolResult{std::move(id), std::move(content), error}};
}
ToolResultContentBlock rtext(std::string t) { return {ToolResultContentBlock::Text{std::move(t)}}; }

// Sets just model, max_tokens and messages, so a test sees the effect of its messages alone. The
// 1024 is what TopLevelMembers reads back as maxOutputTokens.
MessageRequest request_of(std::vector<InputMessage> messages) {
  MessageRequest r;
  r.model = "gemini-2.5-flash";
  r.max_tokens = 1024;
  r.messages = std::move(messages);
  return r;
}

// Builds the expected part, not an input. The value of result is a string even when the tool gave
// JSON: the block {"a":1,"b":"c"} is expected as its compact text.
json response_part(std::string name, std::string result) {
  return json{{"functionResponse", {{"name", std::move(name)}, {"response", {{"result", std::move(result)}}}}}};
}

TEST(GeminiBody, Contents) {
  struct Case {
    const char* name;
    std::vector<InputMessage> messages;
    json contents;
  };
  // In the first case t1 is looked up as read_file and the two texts are joined by a newline. In
  // the second t9 has no call, so the id itself serves as the name, and one message becomes three
  // contents. In the third, five messages leave three contents: the thinking-only and the empty
  // message yield none, and "Assistant" with a capital counts as user. Args need not be an object:
  // the array [1] goes out unchanged.
  const Case cases[] = {
      {"a call and its two-text result give two contents",
       {{"assistant", {text_block("let me look"), call("t1", "read_file")}},
        {"user", {result("t1", {rtext("line 1"), rtext("line 2")})}}},
       json::array(
           {json{{"role", "model"},
                 {"parts", json::array({json{{"text", "let me look"}},
                                        json{{"functionCall", {{"name", "read_file"}, {"args", json::object()}}}}})}},
            json{{"role", "user"}, {"parts", json::array({response_part("read_file", "line 1\nline 2")})}}})},
      {"a result splits the message around it",
       {{"user", {text_block("a"), result("t9", {rtext("r")}), text_block("b")}}},
       json::array({json{{"role", "user"}, {"parts", json::array({json{{"text", "a"}}})}},
                    json{{"role", "user"}, {"parts", json::array({response_part("t9", "r")})}},
                    json{{"role", "user"}, {"parts", json::array({json{{"text", "b"}}})}}})},
      {"roles: only exactly assistant is the model; thinking is dropped; errors look like results",
       {{"Assistant", {text_block("x")}},
        {"assistant", {InputContentBlock{InputContentBlock::Thinking{"hmm", "sig"}}}},
        {"system", {text_block("s")}},
        {"user",
         {result("t", {ToolResultContentBlock{ToolResultContentBlock::Json{json{{"a", 1}, {"b", "c"}}}}}, true)}},
        {"user", {}}},
       json::array({json{{"role", "user"}, {"parts", json::array({json{{"text", "x"}}})}},
                    json{{"role", "user"}, {"parts", json::array({json{{"text", "s"}}})}},
                    json{{"role", "user"}, {"parts", json::array({response_part("t", R"({"a":1,"b":"c"})")})}}})},
      {"images and thought signatures",
       {{"user", {InputContentBlock{InputContentBlock::Image{ImageSource{"base64", "image/png", "iVBOR"}}}}},
        {"assistant", {call("c", "grep", json{{"q", "x"}}, ""), call("d", "glob", json::array({1}), "sig-2")}}},
       json::array(
           {json{{"role", "user"},
                 {"parts", json::array({json{{"inlineData", {{"mimeType", "image/png"}, {"data", "iVBOR"}}}}})}},
            json{{"role", "model"},
                 {"parts", json::array({json{{"functionCall", {{"name", "grep"}, {"args", {{"q", "x"}}}}},
                                             {"thoughtSignature", ""}},
                                        json{{"functionCall", {{"name", "glob"}, {"args", json::array({1})}}},
                                             {"thoughtSignature", "sig-2"}}})}}})},
  };
  for (const auto& c : cases) {
    const json body = build_gemini_request_body(request_of(c.messages));
    EXPECT_EQ(body["contents"], c.contents) << c.name;
  }
}

// The function responses answering one model turn's calls go out in one
// "user" content, in the order of the calls (the service refuses a turn
// whose responses are split over several contents).
TEST(GeminiBody, ParallelCallsAreAnsweredInOneContent) {
  // Makes an assistant message from (id, name) pairs. Blocks are pushed in the order given, and
  // the expected responses follow that order, not the order in which results arrive.
  auto model_turn = [](std::vector<std::pair<std::string, std::string>> calls) {
    std::vector<InputContentBlock> blocks;
    for (auto& [id, name] : calls) blocks.push_back(call(id, name));
    return InputMessage{"assistant", std::move(blocks)};
  };
  auto calls_part = [](std::vector<std::string> names) {
    json parts = json::array();
    for (auto& n : names) parts.push_back(json{{"functionCall", {{"name", n}, {"args", json::object()}}}});
    return json{{"role", "model"}, {"parts", std::move(parts)}};
  };
  struct Case {
    const char* name;
    std::vector<InputMessage> messages;
    json contents;
  };
  // In the third case results come as c and a in one message and b in the next, yet are expected
  // as glob, grep, read_file in a single content, while the text after them gets a content of its
  // own. The fourth shows where grouping ends: the next model turn opens a new group, so a is not
  // merged with b and c.
  const Case cases[] = {
      {"one call",
       {model_turn({{"a", "glob"}}), {"user", {result("a", {rtext("ra")})}}},
       json::array(
           {calls_part({"glob"}), json{{"role", "user"}, {"parts", json::array({response_part("glob", "ra")})}}})},
      {"two calls",
       {model_turn({{"a", "glob"}, {"b", "grep"}}), {"user", {result("a", {rtext("ra")}), result("b", {rtext("rb")})}}},
       json::array({calls_part({"glob", "grep"}),
                    json{{"role", "user"},
                         {"parts", json::array({response_part("glob", "ra"), response_part("grep", "rb")})}}})},
      {"three calls, results out of call order and spread over two messages",
       {model_turn({{"a", "glob"}, {"b", "grep"}, {"c", "read_file"}}),
        {"user", {result("c", {rtext("rc")}), result("a", {rtext("ra")})}},
        {"user", {result("b", {rtext("rb")})}},
        {"user", {text_block("next")}}},
       json::array({calls_part({"glob", "grep", "read_file"}),
                    json{{"role", "user"},
                         {"parts", json::array({response_part("glob", "ra"), response_part("grep", "rb"),
                                                response_part("read_file", "rc")})}},
                    json{{"role", "user"}, {"parts", json::array({json{{"text", "next"}}})}}})},
      {"results of two model turns stay apart",
       {model_turn({{"a", "glob"}}),
        {"user", {result("a", {rtext("ra")})}},
        model_turn({{"b", "grep"}, {"c", "bash"}}),
        {"user", {result("b", {rtext("rb")}), result("c", {rtext("rc")})}}},
       json::array({calls_part({"glob"}), json{{"role", "user"}, {"parts", json::array({response_part("glob", "ra")})}},
                    calls_part({"grep", "bash"}),
                    json{{"role", "user"},
                         {"parts", json::array({response_part("grep", "rb"), response_part("bash", "rc")})}}})},
  };
  for (const auto& c : cases) {
    const json body = build_gemini_request_body(request_of(c.messages));
    EXPECT_EQ(body["contents"], c.contents) << c.name;
  }
}

// One id-to-name map built over the whole conversation would fail here: with the last entry
// winning, the file text would go out as bash, and with the first winning, the shell output would
// go out as read_file. The lookup has to depend on where the result stands.
TEST(GeminiBody, ResultTakesTheNameOfTheNearestCallBeforeIt) {
  // Turn one calls read_file with id "a"; turn two reuses "a" for bash. Each
  // result goes out under its own call's name.
  const json body = build_gemini_request_body(request_of({
      {"user", {result("a", {rtext("early")})}},  // no call before it: its id
      {"assistant", {call("a", "read_file")}},
      {"user", {result("a", {rtext("file text")})}},
      {"assistant", {call("a", "bash")}},
      {"user", {result("a", {rtext("shell output")})}},
  }));
  const json& contents = body["contents"];
  // Five messages give five contents, so message and content indexes match. This is an ASSERT
  // because the lines below index the array and would read past the end of a shorter one.
  ASSERT_EQ(contents.size(), 5u);
  EXPECT_EQ(contents[0]["parts"][0], response_part("a", "early"));
  EXPECT_EQ(contents[2]["parts"][0], response_part("read_file", "file text"));
  EXPECT_EQ(contents[4]["parts"][0], response_part("bash", "shell output"));
}

TEST(GeminiBody, TopLevelMembers) {
  MessageRequest r = request_of({});
  r.system = "";
  r.tools = std::vector<ToolDefinition>{};
  // Temperature, stop and tool_choice get real values but are absent from the expected body, so
  // the builder has to leave them out. The comparison covers the full object and fails on an added
  // member.
  r.temperature = 0.5;
  r.stop = std::vector<std::string>{"x"};
  r.tool_choice = api::types::ToolChoice{api::types::ToolChoice::Any{}};
  // An empty system string and an empty tool list count as not given and yield no key, while
  // contents stays present as an empty array when there are no messages.
  EXPECT_EQ(build_gemini_request_body(r),
            json({{"contents", json::array()}, {"generationConfig", {{"maxOutputTokens", 1024}}}}));

  r.system = "be brief";
  // A missing description and an empty one differ: noop goes out without the member, empty goes
  // out with "". The first schema also shows that parameters pass through the sanitiser, since
  // $schema and additionalProperties are gone from the expected declaration.
  r.tools = std::vector<ToolDefinition>{
      {"read_file", "Reads a file", json{{"type", "object"}, {"$schema", "x"}, {"additionalProperties", false}}},
      {"noop", std::nullopt, json{{"type", "object"}}},
      {"empty", "", json::object()}};
  const json body = build_gemini_request_body(r);
  EXPECT_EQ(body["systemInstruction"], json({{"parts", json::array({json{{"text", "be brief"}}})}}));
  EXPECT_EQ(
      body["tools"],
      json::array({json{
          {"functionDeclarations",
           json::array(
               {json{{"name", "read_file"}, {"description", "Reads a file"}, {"parameters", {{"type", "object"}}}},
                json{{"name", "noop"}, {"parameters", {{"type", "object"}}}},
                json{{"name", "empty"}, {"description", ""}, {"parameters", json::object()}}})}}}));
}

// Keywords are dropped by where they stand, not by name alone. Under properties the keys are
// property names, so one called default survives while its own schema is cleaned. An items object
// is cleaned too, but an items array is passed on untouched, default included.
TEST(GeminiBody, SchemaSanitiser) {
  // A type list shrinks to its first entry that is not "null", whatever its kind: ["null", 3, "x"]
  // gives 3, and an empty or all-null list gives "string". anyOf, oneOf and allOf go while enum
  // stays. Values of an unexpected shape, such as properties being 5 or a bare scalar, come back
  // as they are. An unknown key like x is still searched, which removes default inside x.y but
  // keeps z.
  const std::pair<json, json> cases[] = {
      {json::parse(R"({"type": ["string", "null"], "default": 1})"), json::parse(R"({"type": "string"})")},
      {json::parse(R"({"type": ["null"]})"), json::parse(R"({"type": "string"})")},
      {json::parse(R"({"type": []})"), json::parse(R"({"type": "string"})")},
      {json::parse(R"({"type": ["null", 3, "x"]})"), json::parse(R"({"type": 3})")},
      {json::parse(R"({"anyOf": [{"type": "string"}, {"type": "number"}], "enum": [1, 2]})"),
       json::parse(R"({"enum": [1, 2]})")},
      {json::parse(R"({"type": "object", "properties": {"default": {"type": "string", "$schema": 1}},
                       "required": ["default"], "additionalProperties": false})"),
       json::parse(R"({"type": "object", "properties": {"default": {"type": "string"}}, "required": ["default"]})")},
      {json::parse(R"({"type": "array", "items": [{"default": 1}]})"),
       json::parse(R"({"type": "array", "items": [{"default": 1}]})")},
      {json::parse(R"({"type": "array", "items": {"default": 1}})"), json::parse(R"({"type": "array", "items": {}})")},
      {json::parse(R"({"oneOf": [], "allOf": [], "properties": 5, "x": {"y": {"default": 0, "z": 1}}})"),
       json::parse(R"({"properties": 5, "x": {"y": {"z": 1}}})")},
      {json("scalar"), json("scalar")},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_schema_for_gemini(in), out) << in.dump();
}

}  // namespace
