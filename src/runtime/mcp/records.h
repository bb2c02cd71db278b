// The MCP records carried inside the JSON-RPC envelopes: initialize, tools,
// resources and prompts. Read with the readers of runtime/jsonrpc/records.h
// (text, bytes or a parsed value, same rules); params are written as
// compact text in field order (`write_params`); the records a server or the
// command line shows are written to JSON values (`to_value`, keys sorted).
//
//   method            params                   result
//   initialize        McpInitializeParams      McpInitializeResult
//   tools/list        McpListToolsParams       McpListToolsResult
//   tools/call        McpToolCallParams        McpToolCallResult
//   resources/list    McpListResourcesParams   McpListResourcesResult
//   resources/read    McpReadResourceParams    McpReadResourceResult
//   prompts/list      McpListPromptsParams     McpListPromptsResult
//   prompts/get       McpGetPromptParams       McpGetPromptResult
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/jsonrpc/io_error.h"
#include "runtime/jsonrpc/records.h"

namespace runtime::mcp {
using jsonrpc::describe;
using jsonrpc::IoError;
using jsonrpc::IoErrorKind;
}  // namespace runtime::mcp

namespace runtime::mcp_server_manager {

// MCP speaks JSON-RPC: the MCP code names its envelopes, readers and writers
// as its own.
using jsonrpc::json_rpc_id;
using jsonrpc::JsonRpcError;
using jsonrpc::JsonRpcId;
using jsonrpc::JsonRpcNotification;
using jsonrpc::JsonRpcRequest;
using jsonrpc::JsonRpcResponse;
using jsonrpc::kInvalidParams;
using jsonrpc::kInvalidRequest;
using jsonrpc::kMethodNotFound;
using jsonrpc::kParseError;
using jsonrpc::read_bytes;
using jsonrpc::read_json_rpc_id;
using jsonrpc::read_list_bytes;
using jsonrpc::read_list_text;
using jsonrpc::read_list_value;
using jsonrpc::read_text;
using jsonrpc::read_value;
using jsonrpc::write_error;
using jsonrpc::write_id;
using jsonrpc::write_request;
using jsonrpc::write_response;
using jsonrpc::write_string;
using jsonrpc::write_value;

// The params of "notifications/progress" ("struct McpProgressNotification",
// 4 elements). The token is required but may be null; numbers of either
// kind are taken as floats.
struct McpProgressNotification {
  nlohmann::json progress_token;  // "progressToken"
  double progress = 0;
  std::optional<double> total;
  std::optional<std::string> message;

  bool operator==(const McpProgressNotification&) const = default;
  static const ::json::Table<McpProgressNotification>& json_table();
};

// What the built-in server and the MCP client speak.
inline constexpr std::string_view kMcpProtocolVersion = "2025-03-26";

// Room reserved up front when a list is read from a JSON array: at most 1 MiB
// worth of records, so a peer's huge array is read element by element.
inline constexpr std::size_t kToolReserveCap = 7281;
inline constexpr std::size_t kToolCallContentReserveCap = 21845;
inline constexpr std::size_t kResourceReserveCap = 6553;
inline constexpr std::size_t kResourceContentsReserveCap = 8192;
inline constexpr std::size_t kPromptReserveCap = 14563;
inline constexpr std::size_t kPromptArgumentReserveCap = 18724;
inline constexpr std::size_t kPromptMessageReserveCap = 13107;

// ---- initialize ----------------------------------------------------------------

struct McpInitializeClientInfo {
  std::string name;
  std::string version;
  bool operator==(const McpInitializeClientInfo&) const = default;
};

// Written only: {"protocolVersion","capabilities","clientInfo"}.
struct McpInitializeParams {
  std::string protocol_version;
  nlohmann::json capabilities;
  McpInitializeClientInfo client_info;
  bool operator==(const McpInitializeParams&) const = default;
};

struct McpInitializeServerInfo {
  std::string name;
  std::string version;
  bool operator==(const McpInitializeServerInfo&) const = default;
  static const ::json::Table<McpInitializeServerInfo>& json_table();
};

// All three required; "capabilities" takes any value, null included.
struct McpInitializeResult {
  std::string protocol_version;
  nlohmann::json capabilities;
  McpInitializeServerInfo server_info;
  bool operator==(const McpInitializeResult&) const = default;
  static const ::json::Table<McpInitializeResult>& json_table();
};

// ---- tools -------------------------------------------------------------------

// The params of tools/list, resources/list and prompts/list: written as {}
// without a cursor, else {"cursor": ...}.
struct McpListParams {
  std::optional<std::string> cursor;
  bool operator==(const McpListParams&) const = default;
};
using McpListToolsParams = McpListParams;
using McpListResourcesParams = McpListParams;
using McpListPromptsParams = McpListParams;

struct McpTool {
  std::string name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> input_schema;  // "inputSchema"
  std::optional<nlohmann::json> annotations;
  std::optional<nlohmann::json> meta;  // "_meta"
  bool operator==(const McpTool&) const = default;
  static const ::json::Table<McpTool>& json_table();
};

struct McpListToolsResult {
  std::vector<McpTool> tools;              // required; null is an error
  std::optional<std::string> next_cursor;  // "nextCursor"
  bool operator==(const McpListToolsResult&) const = default;
  static const ::json::Table<McpListToolsResult>& json_table();
};

struct McpToolCallParams {
  std::string name;
  std::optional<nlohmann::json> arguments;
  std::optional<nlohmann::json> meta;  // "_meta"
  bool operator==(const McpToolCallParams&) const = default;
  static const ::json::Table<McpToolCallParams>& json_table();
};

// One content item: its "type" and every other member unchanged (a repeated
// member keeps its last value). Read from objects only.
struct McpToolCallContent {
  std::string type;
  std::map<std::string, nlohmann::json> data;  // never holds "type"
  bool operator==(const McpToolCallContent&) const = default;
  static const ::json::Table<McpToolCallContent>& json_table();
};

// No key is required: an absent "content" is an empty list (null is an
// error). In the array form only "_meta" must be there.
struct McpToolCallResult {
  std::vector<McpToolCallContent> content;
  std::optional<nlohmann::json> structured_content;  // "structuredContent"
  std::optional<bool> is_error;                      // "isError"
  std::optional<nlohmann::json> meta;                // "_meta"
  bool operator==(const McpToolCallResult&) const = default;
  static const ::json::Table<McpToolCallResult>& json_table();
};

// ---- resources ---------------------------------------------------------------

struct McpResource {
  std::string uri;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;  // "mimeType"
  std::optional<nlohmann::json> annotations;
  std::optional<nlohmann::json> meta;  // "_meta"
  bool operator==(const McpResource&) const = default;
  static const ::json::Table<McpResource>& json_table();
};

struct McpListResourcesResult {
  std::vector<McpResource> resources;
  std::optional<std::string> next_cursor;  // "nextCursor"
  bool operator==(const McpListResourcesResult&) const = default;
  static const ::json::Table<McpListResourcesResult>& json_table();
};

// Written only: {"uri": ...}.
struct McpReadResourceParams {
  std::string uri;
  bool operator==(const McpReadResourceParams&) const = default;
};

// "text" and "blob" are read independently; "blob" is kept as written.
struct McpResourceContents {
  std::string uri;
  std::optional<std::string> mime_type;  // "mimeType"
  std::optional<std::string> text;
  std::optional<std::string> blob;
  std::optional<nlohmann::json> meta;  // "_meta"
  bool operator==(const McpResourceContents&) const = default;
  static const ::json::Table<McpResourceContents>& json_table();
};

struct McpReadResourceResult {
  std::vector<McpResourceContents> contents;
  bool operator==(const McpReadResourceResult&) const = default;
  static const ::json::Table<McpReadResourceResult>& json_table();
};

// ---- prompts -----------------------------------------------------------------

struct McpPromptArgument {
  std::string name;
  std::optional<std::string> description;
  std::optional<bool> required;
  bool operator==(const McpPromptArgument&) const = default;
  static const ::json::Table<McpPromptArgument>& json_table();
};

struct McpPrompt {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::vector<McpPromptArgument>> arguments;  // [] differs from absent
  bool operator==(const McpPrompt&) const = default;
  static const ::json::Table<McpPrompt>& json_table();
};

struct McpListPromptsResult {
  std::vector<McpPrompt> prompts;
  std::optional<std::string> next_cursor;  // "nextCursor"
  bool operator==(const McpListPromptsResult&) const = default;
  static const ::json::Table<McpListPromptsResult>& json_table();
};

// Written only: "name", then "arguments" when present (any JSON value).
struct McpGetPromptParams {
  std::string name;
  std::optional<nlohmann::json> arguments;
  bool operator==(const McpGetPromptParams&) const = default;
};

// The content of a prompt message, told apart by its keys alone: an object
// with string "type" and "text" is the text form (tried first), one with
// string "type" and any "resource" (null included) the resource form.
struct McpPromptText {
  std::string type;
  std::string text;
  bool operator==(const McpPromptText&) const = default;
};
struct McpPromptResource {
  std::string type;
  nlohmann::json resource;
  bool operator==(const McpPromptResource&) const = default;
};
using McpPromptContent = std::variant<McpPromptText, McpPromptResource>;

// Anything else: "data did not match any variant of untagged enum
// McpPromptContent". `keys` are the object's keys as written: a repeated
// "type", "text" or "resource" fails the form that uses it.
std::expected<McpPromptContent, std::string> read_prompt_content(const nlohmann::json& value,
                                                                 std::span<const std::string> keys);
inline constexpr ::json::ConvertedKeysKind<McpPromptContent> prompt_content{&read_prompt_content};
std::expected<McpPromptContent, std::string> read_prompt_content_value(const nlohmann::json& value);
std::expected<McpPromptContent, std::string> read_prompt_content_text(std::string_view text);

struct McpPromptMessage {
  std::string role;
  McpPromptContent content;
  bool operator==(const McpPromptMessage&) const = default;
  static const ::json::Table<McpPromptMessage>& json_table();
};

struct McpGetPromptResult {
  std::optional<std::string> description;
  std::vector<McpPromptMessage> messages;
  bool operator==(const McpGetPromptResult&) const = default;
  static const ::json::Table<McpGetPromptResult>& json_table();
};

// ---- writers -----------------------------------------------------------------

// Compact text, keys in field order; reached through write_request.
void write_params(std::string& out, const McpInitializeParams& params);
void write_params(std::string& out, const McpListParams& params);
void write_params(std::string& out, const McpToolCallParams& params);
void write_params(std::string& out, const McpReadResourceParams& params);
void write_params(std::string& out, const McpGetPromptParams& params);

// JSON values (keys in byte order); absent optional members are left out,
// except that a call result always holds "content" and "isError" (null when
// absent). "structuredContent" is left out when absent: MCP clients reject
// a null there.
nlohmann::json to_value(const McpInitializeServerInfo& info);
nlohmann::json to_value(const McpInitializeResult& result);
nlohmann::json to_value(const McpTool& tool);
nlohmann::json to_value(const McpListToolsResult& result);
nlohmann::json to_value(const McpToolCallContent& content);
nlohmann::json to_value(const McpToolCallResult& result);
nlohmann::json to_value(const McpResource& resource);
nlohmann::json to_value(const McpResourceContents& contents);
nlohmann::json to_value(const McpPromptArgument& argument);
nlohmann::json to_value(const McpPrompt& prompt);
nlohmann::json to_value(const McpPromptContent& content);
nlohmann::json to_value(const McpPromptMessage& message);

// The call result as the model is shown it: two-space pretty JSON in field
// order ("content", "structuredContent", "isError", then "_meta" when
// present; "structuredContent" and "isError" null when absent), each item's
// "type" first.
std::string to_pretty_text(const McpToolCallResult& result);

}  // namespace runtime::mcp_server_manager
