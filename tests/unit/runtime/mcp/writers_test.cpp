#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/object_builder.h"
#include "json/write.h"
#include "runtime/jsonrpc/records.h"
#include "runtime/mcp/records.h"

namespace {

namespace mm = runtime::mcp_server_manager;
using mm::JsonRpcId;

nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

template <class P>
std::string request_text(JsonRpcId id, std::string method, std::optional<P> params) {
  std::string out;
  mm::write_request(out, mm::JsonRpcRequest<P>::create(std::move(id), std::move(method), std::move(params)));
  return out;
}

TEST(JsonRpcWriters, RequestsInFieldOrder) {
  struct Row {
    std::string written;
    const char* want;
  };
  const Row rows[] = {
      {request_text<mm::McpListToolsParams>(JsonRpcId::number(1), "tools/list", std::nullopt),
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
      {request_text<mm::McpListToolsParams>(JsonRpcId::number(2), "tools/list", mm::McpListParams{}),
       R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"},
      {request_text<mm::McpListPromptsParams>(JsonRpcId::string("a\"b"), "prompts/list", mm::McpListParams{""}),
       R"({"jsonrpc":"2.0","id":"a\"b","method":"prompts/list","params":{"cursor":""}})"},
      {request_text<mm::McpReadResourceParams>(JsonRpcId::null(), "resources/read", mm::McpReadResourceParams{"file:///a b"}),
       R"({"jsonrpc":"2.0","id":null,"method":"resources/read","params":{"uri":"file:///a b"}})"},
      {request_text<mm::McpInitializeParams>(
           JsonRpcId::number(0), "initialize",
           mm::McpInitializeParams{"2025-03-26", nlohmann::json::object(), {"runtime", "0.1.18"}}),
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"runtime","version":"0.1.18"}}})"},
      {request_text<mm::McpToolCallParams>(JsonRpcId::number(3), "tools/call", mm::McpToolCallParams{"t", std::nullopt, std::nullopt}),
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"t"}})"},
      {request_text<mm::McpToolCallParams>(JsonRpcId::number(3), "tools/call",
                                           mm::McpToolCallParams{"t", J(R"({"z":1,"a":[1.0,2]})"), J(R"({"k":null})")}),
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"t","arguments":{"a":[1.0,2],"z":1},"_meta":{"k":null}}})"},
      {request_text<mm::McpGetPromptParams>(JsonRpcId::number(4), "prompts/get", mm::McpGetPromptParams{"p", std::nullopt}),
       R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"p"}})"},
      {request_text<mm::McpGetPromptParams>(JsonRpcId::number(18446744073709551615ULL), "prompts/get",
                                            mm::McpGetPromptParams{"p", J(R"({"b":"2","a":"1"})")}),
       R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"prompts/get","params":{"name":"p","arguments":{"a":"1","b":"2"}}})"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.written, row.want);
}

TEST(JsonRpcWriters, StringEscapes) {
  std::string out;
  mm::write_string(out, "q\" b\\ /\b\f\n\r\t\x01\x1f\x7f \xc3\xa9");
  EXPECT_EQ(out, "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\"");
}

TEST(JsonRpcWriters, Responses) {
  using Resp = mm::JsonRpcResponse<nlohmann::json>;
  std::string with_result;
  mm::write_response(with_result, Resp{"2.0", JsonRpcId::number(1), J(R"({"z":{"y":1,"x":2},"a":1.0})"), std::nullopt});
  EXPECT_EQ(with_result, R"({"jsonrpc":"2.0","id":1,"result":{"a":1.0,"z":{"x":2,"y":1}}})");

  std::string with_error;
  mm::write_response(with_error, Resp{"2.0", JsonRpcId::string("x"), std::nullopt, mm::JsonRpcError{-32601, "m", std::nullopt}});
  EXPECT_EQ(with_error, R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"m"}})");

  std::string error_data;
  mm::write_error(error_data, mm::JsonRpcError{7, "m", J("[null]")});
  EXPECT_EQ(error_data, R"({"code":7,"message":"m","data":[null]})");
}

TEST(McpValueWriters, SortedKeysAndAbsentMembersLeftOut) {
  struct Row {
    nlohmann::json value;
    const char* want;
  };
  const Row rows[] = {
      {mm::to_value(mm::McpInitializeResult{"2025-03-26", J(R"({"tools":{}})"), {"velq", "0.1.18"}}),
       R"({"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"velq","version":"0.1.18"}})"},
      {mm::to_value(mm::McpTool{"x", std::nullopt, std::nullopt, std::nullopt, std::nullopt}), R"({"name":"x"})"},
      {mm::to_value(mm::McpTool{"x", "d", J("{}"), J("[]"), J("1")}),
       R"({"_meta":1,"annotations":[],"description":"d","inputSchema":{},"name":"x"})"},
      {mm::to_value(mm::McpListToolsResult{{}, std::nullopt}), R"({"tools":[]})"},
      {mm::to_value(mm::McpListToolsResult{{}, "c"}), R"({"nextCursor":"c","tools":[]})"},
      // Clients reject a null "structuredContent"; "isError" stays.
      {mm::to_value(mm::McpToolCallResult{}), R"({"content":[],"isError":null})"},
      {mm::to_value(mm::McpToolCallResult{{mm::McpToolCallContent{"text", {{"text", "hi"}}}}, std::nullopt, false, std::nullopt}),
       R"({"content":[{"text":"hi","type":"text"}],"isError":false})"},
      {mm::to_value(mm::McpToolCallResult{{}, J(R"({"k":1})"), true, J("{}")}),
       R"({"_meta":{},"content":[],"isError":true,"structuredContent":{"k":1}})"},
      {mm::to_value(mm::McpResource{"u", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}), R"({"uri":"u"})"},
      {mm::to_value(mm::McpResource{"u", "n", "d", "m", J("{}"), J("0")}),
       R"({"_meta":0,"annotations":{},"description":"d","mimeType":"m","name":"n","uri":"u"})"},
      {mm::to_value(mm::McpResourceContents{"u", "m", "t", "b", J("{}")}),
       R"({"_meta":{},"blob":"b","mimeType":"m","text":"t","uri":"u"})"},
      {mm::to_value(mm::McpPrompt{"p", std::nullopt, std::nullopt}), R"({"name":"p"})"},
      {mm::to_value(mm::McpPrompt{"p", "d", std::vector<mm::McpPromptArgument>{}}),
       R"({"arguments":[],"description":"d","name":"p"})"},
      {mm::to_value(mm::McpPromptArgument{"a", "d", true}), R"({"description":"d","name":"a","required":true})"},
      {mm::to_value(mm::McpPromptArgument{"a", std::nullopt, std::nullopt}), R"({"name":"a"})"},
      {mm::to_value(mm::McpPromptMessage{"user", mm::McpPromptText{"text", "hi"}}),
       R"({"content":{"text":"hi","type":"text"},"role":"user"})"},
      {mm::to_value(mm::McpPromptMessage{"user", mm::McpPromptResource{"resource", nullptr}}),
       R"({"content":{"resource":null,"type":"resource"},"role":"user"})"},
  };
  for (const Row& row : rows) EXPECT_EQ(json::dump(row.value), row.want);
}

TEST(McpToolCallResultPretty, FieldOrderAndLayout) {
  mm::McpToolCallResult one{{mm::McpToolCallContent{"text", {{"text", "hello"}}}}, std::nullopt, false, std::nullopt};
  EXPECT_EQ(mm::to_pretty_text(one),
            "{\n"
            "  \"content\": [\n"
            "    {\n"
            "      \"type\": \"text\",\n"
            "      \"text\": \"hello\"\n"
            "    }\n"
            "  ],\n"
            "  \"structuredContent\": null,\n"
            "  \"isError\": false\n"
            "}");

  mm::McpToolCallResult image{{mm::McpToolCallContent{"image", {{"mimeType", "image/png"}, {"data", "QQ=="}}}},
                              J(R"({"b":{},"a":[]})"), std::nullopt, J(R"({"z":1})")};
  EXPECT_EQ(mm::to_pretty_text(image),
            "{\n"
            "  \"content\": [\n"
            "    {\n"
            "      \"type\": \"image\",\n"
            "      \"data\": \"QQ==\",\n"
            "      \"mimeType\": \"image/png\"\n"
            "    }\n"
            "  ],\n"
            "  \"structuredContent\": {\n"
            "    \"a\": [],\n"
            "    \"b\": {}\n"
            "  },\n"
            "  \"isError\": null,\n"
            "  \"_meta\": {\n"
            "    \"z\": 1\n"
            "  }\n"
            "}");
  EXPECT_EQ(mm::to_pretty_text(mm::McpToolCallResult{}),
            "{\n  \"content\": [],\n  \"structuredContent\": null,\n  \"isError\": null\n}");
}

}  // namespace
