// The built-in MCP server: serves a fixed tool list over newline-delimited
// JSON-RPC, one request at a time in arrival order, until its input ends.
// It offers tools only (no resources, prompts or sessions) and keeps no state
// but its reader's position: "initialize" is answered whenever it comes and
// is not required first. Its output carries only response lines.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/mcp/io_error.h"
#include "runtime/mcp/jsonrpc.h"
#include "runtime/mcp/ndjson_transport.h"
#include "runtime/mcp/records.h"

namespace runtime::mcp_server {

using mcp_server_manager::JsonRpcId;
using mcp_server_manager::McpTool;
using Request = mcp_server_manager::JsonRpcRequest<nlohmann::json>;
using Response = mcp_server_manager::JsonRpcResponse<nlohmann::json>;

// Runs one tool with its arguments (an object): the output text, or the
// failure text, which the client receives as a result with "isError" true.
using ToolHandler = std::function<std::expected<std::string, std::string>(std::string_view name,
                                                                          const nlohmann::json& arguments)>;

struct McpServerSpec {
  std::string server_name;
  std::string server_version;
  std::vector<McpTool> tools;
  // When set, gives the tool list in place of `tools`, asked once at the
  // first "tools/list": a client that only initializes never pays for it.
  std::function<std::vector<McpTool>()> list_tools;
  ToolHandler tool_handler;
};

class McpServer {
 public:
  // Reads standard input, writes standard output.
  explicit McpServer(McpServerSpec spec);
  McpServer(McpServerSpec spec, std::unique_ptr<mcp_ndjson_transport::ByteSource> input,
            std::unique_ptr<mcp_ndjson_transport::ByteSink> output);

  // Success at the end of input; the read or write failure that ended it,
  // or UnexpectedEof "MCP stdio stream closed mid-line while reading
  // message" when the input stops inside a line (lines before it answered).
  std::expected<void, mcp::IoError> run();

  // One trimmed request line: its response, or none (blank lines and
  // messages without "id"). Never fails.
  std::optional<Response> handle_line(std::string_view line);

  Response dispatch(const Request& request);
  // One compact line with its line feed, written at once.
  std::expected<void, mcp::IoError> write_response(const Response& response);

 private:
  Response call_tool(const Request& request);

  const nlohmann::json& tools_result();

  McpServerSpec spec_;
  std::optional<nlohmann::json> tools_result_;  // the tools/list answer, once asked for
  std::unique_ptr<mcp_ndjson_transport::ByteSource> input_;
  std::unique_ptr<mcp_ndjson_transport::ByteSink> output_;
  mcp_ndjson_transport::LineReader reader_;
};

// Code -32602 with `message` and no data.
Response invalid_params_response(JsonRpcId id, std::string message);
Response error_response(JsonRpcId id, std::int64_t code, std::string message);

}  // namespace runtime::mcp_server
