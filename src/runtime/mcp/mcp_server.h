// The built-in MCP server: serves a fixed tool list over newline-delimited
// JSON-RPC on the shared connection (runtime/jsonrpc/connection.h),
// until its input ends. It offers tools only (no resources, prompts or
// sessions) and keeps no state but its reader's position and the calls under
// way: "initialize" is answered whenever it comes and is not required first.
// Its output carries only response lines, one per request with an id, in the
// order of the requests. The calls run one at a time on the connection's
// pool thread while the input is still read, so "notifications/cancelled"
// reaches a running call: it fires the call's abort signal, and the call
// gets no answer.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/jsonrpc/connection.h"
#include "runtime/jsonrpc/io_error.h"
#include "runtime/jsonrpc/ndjson_transport.h"
#include "runtime/jsonrpc/records.h"
#include "runtime/mcp/records.h"
#include "support/abort_signal.h"

namespace runtime::mcp_server {

using mcp_server_manager::JsonRpcId;
using mcp_server_manager::McpTool;

// Runs one tool with its arguments (an object) until it ends or `cancelled`
// fires: the output text, or the failure text, which the client receives as
// a result with "isError" true.
using ToolHandler = std::function<std::expected<std::string, std::string>(
    std::string_view name, const nlohmann::json& arguments, const support::AbortSignal& cancelled)>;

struct McpServerSpec {
  std::string server_name;
  std::string server_version;
  std::vector<McpTool> tools;
  // When set, gives the tool list in place of `tools`, asked once at the
  // first "tools/list": a client that only initializes never pays for it.
  std::function<std::vector<McpTool>()> list_tools;
  ToolHandler tool_handler;
};

// How the serve mode reads its lines and words its errors, the same for
// every line whatever its neighbours:
//   - trailing "\r" and "\n" are trimmed; a line then empty is skipped;
//   - not JSON: -32700 "parse error: {parser's message}";
//   - no "id" (a notification, or a value that is no object): routed by its
//     method when it has one, else dropped, never answered;
//   - not a request: -32600 "invalid request: {reader's message}";
//   - an unknown method: -32601 "method not found: {method}";
// each under a null id except the last, with no data;
//   - over the size limit: -32600 "invalid request: message exceeds N bytes"
//     under the id the line's start names (or none: the connection closes,
//     jsonrpc/connection.h).
const jsonrpc::Dialect& serve_dialect();

class McpServer {
 public:
  // Reads standard input, writes standard output.
  explicit McpServer(McpServerSpec spec);
  McpServer(McpServerSpec spec, std::unique_ptr<jsonrpc::ByteSource> input, std::unique_ptr<jsonrpc::ByteSink> output);

  // Success at the end of input, once every call read before it is
  // answered; else the read or write failure that ended it, or UnexpectedEof
  // "MCP stdio stream closed mid-line while reading message" when the input
  // stops inside a line (the lines before it answered).
  std::expected<void, jsonrpc::IoError> run();

 private:
  void call_tool(const nlohmann::json& params, jsonrpc::Responder responder);
  const nlohmann::json& tools_result();

  McpServerSpec spec_;
  std::optional<nlohmann::json> tools_result_;  // the tools/list answer, once asked for
  std::unique_ptr<jsonrpc::ByteSource> input_;
  std::unique_ptr<jsonrpc::ByteSink> output_;
};

}  // namespace runtime::mcp_server
