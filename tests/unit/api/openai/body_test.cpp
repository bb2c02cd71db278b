// Endpoints, model-name rules and the two request bodies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/providers/openai_compat_body.h"
#include "api/providers/openai_compat_config.h"
#include "json/object_builder.h"
#include "json/write.h"

namespace {

using namespace api::providers::openai_compat;
using api::providers::ApiFormat;
using api::types::InputContentBlock;
using api::types::InputMessage;
using api::types::MessageRequest;
using api::types::ToolDefinition;
using api::types::ToolResultContentBlock;
using nlohmann::json;

// Trailing slashes go first, then the format's path is added unless the base already ends with it.
TEST(OpenAiEndpoint, JoinsTheFormatPathOnce) {
  struct Case {
    std::string base;
    ApiFormat format;
    std::string want;
  };
  // The check looks at the path of the requested format: a base ending in /chat/completions still
  // gets /responses added when the Responses format is asked for. A base of nothing but slashes
  // shrinks to an empty string and leaves the bare path.
  const Case cases[] = {
      {"http://h/v1/", ApiFormat::OpenAiCompletions, "http://h/v1/chat/completions"},
      {"http://h/v1///", ApiFormat::OpenAiCompletions, "http://h/v1/chat/completions"},
      {"http://h/v1/chat/completions/", ApiFormat::OpenAiCompletions, "http://h/v1/chat/completions"},
      {"http://h/v1/chat/completions/", ApiFormat::OpenAiResponses, "http://h/v1/chat/completions/responses"},
      {"http://h/v1/responses", ApiFormat::OpenAiResponses, "http://h/v1/responses"},
      {"", ApiFormat::OpenAiCompletions, "/chat/completions"},
      {"///", ApiFormat::OpenAiResponses, "/responses"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_for_format(c.base, c.format), c.want) << c.base;
}

TEST(OpenAiEndpoint, BaseUrlVariableIsTakenAsSetEvenWhenEmpty) {
  const auto config = OpenAiCompatConfig::openai();
  auto env = [](std::optional<std::string> v) {
    // The inner lambda copies v, because it is called after env has returned. For other variable
    // names it answers that they are unset.
    return [v](std::string_view name) { return name == "OPENAI_BASE_URL" ? v : std::nullopt; };
  };
  // An empty value counts as set and replaces the default, and blanks around a value are kept. The
  // default comes back for an unset variable and for one that is not valid UTF-8, such as the
  // single byte 0xff.
  EXPECT_EQ(read_base_url_with(config, env(std::string())), "");
  EXPECT_EQ(read_base_url_with(config, env(std::string(" http://x/v1 "))), " http://x/v1 ");
  EXPECT_EQ(read_base_url_with(config, env(std::nullopt)), "https://api.openai.com/v1");
  EXPECT_EQ(read_base_url_with(config, env(std::string("\xff"))), "https://api.openai.com/v1");
  // 104857600 is 100 * 1024 * 1024 bytes.
  EXPECT_EQ(config.max_request_body_bytes, 104857600u);
  EXPECT_EQ(config.provider_name, "OpenAI");
}

TEST(OpenAiModelNames, RoutingPrefixAndTraits) {
  // The prefix is compared with its case and taken off once: "openai/x/y" gives "x/y", while
  // "OpenAI/gpt-4o" and the azure name stay whole. A name that is nothing but the prefix becomes
  // empty.
  EXPECT_EQ(strip_routing_prefix("openai/gpt-5-mini"), "gpt-5-mini");
  EXPECT_EQ(strip_routing_prefix("openai/x/y"), "x/y");
  EXPECT_EQ(strip_routing_prefix("azure/gpt-5"), "azure/gpt-5");
  EXPECT_EQ(strip_routing_prefix("OpenAI/gpt-4o"), "OpenAI/gpt-4o");
  EXPECT_EQ(strip_routing_prefix("openai/"), "");
  EXPECT_EQ(strip_routing_prefix("gpt-4o"), "gpt-4o");

  struct Case {
    const char* model;
    bool reasoning;
    bool max_completion;
  };
  // The two traits are independent: gpt-5 takes max_completion_tokens without counting as a
  // reasoning model, and QwQ is the reverse. The reasoning check ignores case and any prefix, as
  // "Qwen/QwQ-32B" shows, but the token check does not, so "GPT-5" and "azure/gpt-5" fail it.
  const Case cases[] = {
      {"o3-mini", true, true},          {"openai/o1", true, true},       {"o4-mini", true, true},
      {"Qwen/QwQ-32B", true, false},    {"grok-3-mini", true, false},    {"grok-3-mini-fast", false, false},
      {"x/claude-thinking", true, false}, {"gpt-5", false, true},        {"GPT-5", false, false},
      {"gpt-4o", false, false},         {"azure/gpt-5", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_reasoning_model(c.model), c.reasoning) << c.model;
    // The routing prefix has to be off before this call, whereas is_reasoning_model above gets the
    // name as written. That is how "openai/o1" passes both.
    EXPECT_EQ(uses_max_completion_tokens(strip_routing_prefix(c.model)), c.max_completion) << c.model;
  }
  // Both checks below accept a vendor prefix and mixed case. For DeepSeek the version decides: V4
  // needs the reasoning history and v3 does not.
  EXPECT_TRUE(model_rejects_is_error_field("moonshotai/Kimi-K2"));
  EXPECT_FALSE(model_rejects_is_error_field("gpt-4o"));
  EXPECT_TRUE(model_requires_reasoning_content_in_history("deepseek/DeepSeek-V4-chat"));
  EXPECT_FALSE(model_requires_reasoning_content_in_history("deepseek-v3"));
}

// The smallest request the tests start from: no messages and no optional settings, so whatever
// else shows up in a body was put there by the test or by the builder.
MessageRequest bare(std::string model = "gpt-4o") {
  MessageRequest r;
  r.model = std::move(model);
  r.max_tokens = 64;
  return r;
}

InputContentBlock text(std::string t) { return InputContentBlock{InputContentBlock::Text{std::move(t)}}; }
InputContentBlock tool_use(std::string id, std::string name, json input) {
  return InputContentBlock{InputContentBlock::ToolUse{std::move(id), std::move(name), std::move(input), {}}};
}
InputContentBlock tool_result(std::string id, std::string out, bool is_error = false) {
  return InputContentBlock{InputContentBlock::ToolResult{
      std::move(id), {ToolResultContentBlock{ToolResultContentBlock::Text{std::move(out)}}}, is_error}};
}
// Without a signature the block has its text alone. The Responses tests pass a serialized
// reasoning item as the signature.
InputContentBlock thinking(std::string t, std::optional<std::string> signature = std::nullopt) {
  return InputContentBlock{InputContentBlock::Thinking{std::move(t), std::move(signature)}};
}
InputContentBlock image() {
  return InputContentBlock{InputContentBlock::Image{api::types::ImageSource{"base64", "image/png", "AAAA"}}};
}

// The leading :: in ::json::dump picks the project's own json namespace, since plain json means
// the nlohmann type here. Settings that were not given must leave no key behind, not even a null
// one.
TEST(OpenAiChatBody, MinimalBodyIsExactlyItsFourKeys) {
  EXPECT_EQ(::json::dump(build_chat_completion_request(bare(), OpenAiCompatConfig::openai())),
            R"({"max_tokens":64,"messages":[],"model":"gpt-4o","stream":false})");
}

// A whole turn as the wire text: keys sorted, compact.
TEST(OpenAiChatBody, ToolTurnGolden) {
  // This name exercises two rules together: the prefix is removed from the sent model, and the
  // remaining gpt-5 name switches max_tokens to max_completion_tokens.
  MessageRequest r = bare("openai/gpt-5-mini");
  r.system = "be brief";
  r.stream = true;
  r.temperature = 0.5;
  r.stop = std::vector<std::string>{"END"};
  r.reasoning_effort = "high";
  r.tools = std::vector<ToolDefinition>{ToolDefinition{"read_file", std::nullopt, json{{"type", "object"}}}};
  r.tool_choice = api::types::ToolChoice{api::types::ToolChoice::Tool{"read_file"}};
  r.messages.push_back(InputMessage{"user", {text("read a.txt")}});
  r.messages.push_back(InputMessage{"assistant", {text("ok"), tool_use("call_1", "read_file", json{{"path", "a.txt"}})}});
  // One user message becomes two on the wire: the result turns into a message of role "tool" right
  // after the call it answers, and the text follows as a user message.
  r.messages.push_back(InputMessage{"user", {tool_result("call_1", "hello"), text("thanks")}});
  // The raw strings join into one line, so a changed key order or a stray blank fails the test.
  // The arguments are JSON inside a JSON string, hence the escaped quotes. The missing description
  // is sent as null, and the bare object schema gains empty properties and additionalProperties
  // false.
  EXPECT_EQ(
      ::json::dump(build_chat_completion_request(r, OpenAiCompatConfig::openai())),
      R"({"max_completion_tokens":64,"messages":[{"content":"be brief","role":"system"},)"
      R"({"content":"read a.txt","role":"user"},)"
      R"({"content":"ok","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a.txt\"}",)"
      R"("name":"read_file"},"id":"call_1","type":"function"}]},)"
      R"({"content":"hello","is_error":false,"role":"tool","tool_call_id":"call_1"},)"
      R"({"content":"thanks","role":"user"}],"model":"gpt-5-mini","reasoning_effort":"high","stop":["END"],)"
      R"("stream":true,"stream_options":{"include_usage":true},"temperature":0.5,)"
      R"("tool_choice":{"function":{"name":"read_file"},"type":"function"},)"
      R"("tools":[{"function":{"description":null,"name":"read_file","parameters":)"
      R"({"additionalProperties":false,"properties":{},"type":"object"}},"type":"function"}]})");
}

TEST(OpenAiChatBody, SettingsToolsAndProviderRules) {
  // o3-mini is a reasoning model, so temperature and top_p must vanish although both are set. The
  // empty stop list is left out like the empty tool list.
  MessageRequest r = bare("o3-mini");
  r.temperature = 1.0;
  r.top_p = 0.9;
  r.stop = std::vector<std::string>{};
  r.tools = std::vector<ToolDefinition>{};
  r.tool_choice = api::types::ToolChoice{api::types::ToolChoice::Any{}};
  r.stream = true;
  auto config = OpenAiCompatConfig::openai();
  // Streaming is on, so the provider name is what keeps stream_options out of this body; the
  // golden turn above has the key under the name "OpenAI".
  config.provider_name = "Other";
  const json body = build_chat_completion_request(r, config);
  EXPECT_FALSE(body.contains("temperature"));  // a reasoning model takes no sampling settings
  EXPECT_FALSE(body.contains("top_p"));
  EXPECT_FALSE(body.contains("stop"));
  EXPECT_FALSE(body.contains("tools"));  // an empty tool list offers nothing to choose
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_EQ(body["max_completion_tokens"], 64);  // o-series refuse max_tokens

  MessageRequest n = bare();
  // JSON has no infinity, so the value is written as null while the key stays.
  n.temperature = std::numeric_limits<double>::infinity();
  // With no tool list set at all the choice is still sent, unlike the empty list above. Any is
  // spelled "required" on the wire.
  n.tool_choice = api::types::ToolChoice{api::types::ToolChoice::Any{}};
  EXPECT_EQ(::json::dump(build_chat_completion_request(n, OpenAiCompatConfig::openai())),
            R"({"max_tokens":64,"messages":[],"model":"gpt-4o","stream":false,"temperature":null,)"
            R"("tool_choice":"required"})");
}

TEST(OpenAiChatBody, UserSideMessages) {
  // This model refuses is_error, so the tool message expected below has no such key.
  MessageRequest r = bare("moonshotai/kimi-k2");
  r.messages.push_back(InputMessage{"user", {text("a"), tool_result("t1", "r"), text("b")}});
  // Roles are compared exactly, so "Assistant" is not the assistant role. The image is kept as
  // well, which an assistant message would not do.
  r.messages.push_back(InputMessage{"Assistant", {text("capital A is the user side"), image()}});
  const json messages = build_chat_completion_request(r, OpenAiCompatConfig::openai())["messages"];
  // Text flushed by a following tool result is sent as a list of parts, but a lone text at the end
  // is sent as a plain string. Comparing parsed JSON makes the key order irrelevant here.
  EXPECT_EQ(messages, json::parse(R"([
    {"role":"user","content":[{"type":"text","text":"a"}]},
    {"role":"tool","tool_call_id":"t1","content":"r"},
    {"role":"user","content":"b"},
    {"role":"user","content":[{"type":"text","text":"capital A is the user side"},
                              {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}
  ])"));
}

TEST(OpenAiChatBody, AssistantMessagesAndReasoningHistory) {
  // Sends one message through the builder for the given model, so the same input can be compared
  // between a model that needs reasoning_content and one that does not.
  auto messages_for = [](std::string model, InputMessage m) {
    MessageRequest r = bare(std::move(model));
    r.messages.push_back(std::move(m));
    return build_chat_completion_request(r, OpenAiCompatConfig::openai())["messages"];
  };
  const InputMessage only_tool{"assistant", {tool_use("c", "t", json::object())}};
  const InputMessage only_thinking{"assistant", {thinking("hmm")}};
  // A message with tool calls and no text still gets a content key, holding an empty string.
  EXPECT_EQ(messages_for("gpt-4o", only_tool)[0]["content"], "");
  EXPECT_FALSE(messages_for("gpt-4o", only_tool)[0].contains("reasoning_content"));
  EXPECT_EQ(messages_for("gpt-4o", only_thinking), json::array());  // thinking alone is dropped
  // A model that needs the reasoning history gets the key even when the turn had no thinking. For
  // the same reason the message with thinking alone survives below, with null content.
  EXPECT_EQ(messages_for("deepseek-v4", only_tool)[0]["reasoning_content"], "");
  EXPECT_EQ(messages_for("deepseek-v4", only_thinking),
            json::parse(R"([{"role":"assistant","content":null,"reasoning_content":"hmm"}])"));
  // Images have no place in an assistant message, and with nothing else in it the whole message is
  // left out.
  EXPECT_EQ(messages_for("gpt-4o", InputMessage{"assistant", {image()}}), json::array());
}

TEST(OpenAiChatBody, OrphanedToolMessagesAreDropped) {
  // A tool message that answers an assistant turn must carry an id from that turn's tool_calls.
  // "b" was not announced, and the last "a" follows an assistant message without calls, so an
  // earlier announcement does not help it.
  std::vector<json> in = {
      json{{"role", "system"}, {"content", "s"}},
      json{{"role", "tool"}, {"tool_call_id", "x"}},  // after the system message: stays
      json{{"role", "assistant"}, {"tool_calls", json::array({json{{"id", "a"}}})}},
      json{{"role", "tool"}, {"tool_call_id", "a"}},
      json{{"role", "tool"}, {"tool_call_id", "b"}},  // not announced: dropped
      json{{"role", "assistant"}, {"content", "no calls"}},
      json{{"role", "tool"}, {"tool_call_id", "a"}},  // dropped
  };
  const auto out = sanitize_tool_message_pairing(in);
  // Seven messages less two dropped leave five in their old order, so the reply to "a" is still at
  // 3 while "no calls" moves from 5 to 4.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1]["tool_call_id"], "x");
  EXPECT_EQ(out[3]["tool_call_id"], "a");
  EXPECT_EQ(out[4]["content"], "no calls");
}

TEST(OpenAiBodies, SchemaRepairAndToolResultFlattening) {
  // The repair reaches into properties and array items. An object without the keys gets empty
  // properties and additionalProperties false, but an existing true is kept, as "a" shows. The
  // array schema itself gains neither key.
  json schema = json::parse(R"({"type":"object","properties":{"a":{"type":"object","additionalProperties":true},
    "b":{"type":"array","items":{"type":"object"}}}})");
  normalize_object_schema(schema);
  EXPECT_EQ(schema, json::parse(R"({"type":"object","additionalProperties":false,"properties":{
    "a":{"type":"object","additionalProperties":true,"properties":{}},
    "b":{"type":"array","items":{"type":"object","additionalProperties":false,"properties":{}}}}})"));
  // A schema that is not an object is left as it was.
  json not_object = "x";
  normalize_object_schema(not_object);
  EXPECT_EQ(not_object, "x");

  // Parts are joined with one newline and none at the end, JSON parts in compact form; no parts
  // give an empty string.
  EXPECT_EQ(api::types::flatten_tool_result({ToolResultContentBlock{ToolResultContentBlock::Text{"a"}},
                                         ToolResultContentBlock{ToolResultContentBlock::Json{json{{"b", 1}}}}}),
            "a\n{\"b\":1}");
  EXPECT_EQ(api::types::flatten_tool_result({}), "");
}

TEST(OpenAiResponsesBody, MinimalBody) {
  EXPECT_EQ(::json::dump(build_responses_request(bare())),
            R"({"input":[],"max_output_tokens":64,"model":"gpt-4o","stream":false})");
}

TEST(OpenAiResponsesBody, InputItemsGolden) {
  // The stored signature is a whole reasoning item as text. When it parses to type "reasoning",
  // the builder sends it back as an input item of its own.
  const std::string reasoning_item = R"({"encrypted_content":"enc","id":"rs_1","summary":[],"type":"reasoning"})";
  MessageRequest r = bare("xai/grok-4");
  r.system = "sys";
  r.reasoning_effort = "high";
  r.tools = std::vector<ToolDefinition>{ToolDefinition{"read_file", "Reads", json{{"type", "object"}}}};
  r.tool_choice = api::types::ToolChoice{api::types::ToolChoice::Tool{"read_file"}};
  // A user message with a single text uses the short form with string content; the next one, with
  // an image, needs the long form with typed parts.
  r.messages.push_back(InputMessage{"user", {text("one")}});
  r.messages.push_back(InputMessage{"user", {text("two"), image()}});
  // Three thinking blocks yield no item: "x" has no signature, "n" has one that is not JSON, and
  // "m" has one of another type. A dropped block does not split the text, so "a" and "b" join into
  // "ab". The tool call does split it, which leaves "c" as a separate item after the call.
  r.messages.push_back(InputMessage{"assistant",
                                    {thinking("t", reasoning_item), text("a"), thinking("x"), text("b"),
                                     tool_use("c1", "read_file", json{{"path", "p"}}), thinking("n", "not json"),
                                     thinking("m", R"({"type":"message"})"), text("c")}});
  // The tool result flushes "before" in the long form, ahead of the output item, so the order
  // within the message is kept.
  r.messages.push_back(InputMessage{"user", {text("before"), tool_result("c1", "out"), text("after")}});
  // The effort setting brings two more keys with it: a summary mode of "auto" and the request to
  // include encrypted reasoning. The max_tokens of 64 becomes max_output_tokens, and the xai
  // prefix is gone from the model.
  EXPECT_EQ(build_responses_request(r), json::parse(R"({
    "model": "grok-4", "stream": false, "max_output_tokens": 64, "instructions": "sys",
    "reasoning": {"effort": "high", "summary": "auto"}, "include": ["reasoning.encrypted_content"],
    "tool_choice": {"type": "function", "name": "read_file"},
    "tools": [{"type": "function", "name": "read_file", "description": "Reads",
               "parameters": {"type": "object", "properties": {}, "additionalProperties": false}}],
    "input": [
      {"role": "user", "content": "one"},
      {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "two"},
                                                      {"type": "input_image", "image_url": "data:image/png;base64,AAAA"}]},
      {"encrypted_content": "enc", "id": "rs_1", "summary": [], "type": "reasoning"},
      {"role": "assistant", "content": "ab"},
      {"type": "function_call", "call_id": "c1", "name": "read_file", "arguments": "{\"path\":\"p\"}"},
      {"role": "assistant", "content": "c"},
      {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "before"}]},
      {"type": "function_call_output", "call_id": "c1", "output": "out"},
      {"role": "user", "content": "after"}
    ]})"));
}

TEST(OpenAiResponsesBody, EventDataReaders) {
  EXPECT_EQ(json_u32(json{{"output_index", 2}}), 2u);
  // 4294967297 is one more than 2^32 and does not fit in 32 bits, so the result is empty instead
  // of a wrapped index of 1. A negative, fractional, textual or missing value reads as 0, so a
  // caller can tell a too large index from the default.
  EXPECT_EQ(json_u32(json{{"output_index", 4294967297ull}}), std::nullopt);
  EXPECT_EQ(json_u32(json{{"output_index", -1}}), 0u);
  EXPECT_EQ(json_u32(json{{"output_index", 1.5}}), 0u);
  EXPECT_EQ(json_u32(json{{"output_index", "1"}}), 0u);
  EXPECT_EQ(json_u32(json::object()), 0u);
  // A value of the wrong type and a root that is not an object both read as an empty string,
  // without throwing.
  EXPECT_EQ(json_str(json{{"a", 1}}, "a"), "");
  EXPECT_EQ(json_str(json("x"), "a"), "");
  // Summary texts are joined by a blank line. The entry without a text adds nothing, not even a
  // separator, and a summary that is not a list gives an empty string.
  EXPECT_EQ(responses_reasoning_summary_text(json::parse(R"({"summary":[{"text":"x"},{"no":1},{"text":"y"}]})")),
            "x\n\ny");
  EXPECT_EQ(responses_reasoning_summary_text(json::parse(R"({"summary":"x"})")), "");
}

}  // namespace
