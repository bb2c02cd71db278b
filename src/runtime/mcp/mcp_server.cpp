#include "runtime/mcp/mcp_server.h"

#include <unistd.h>

#include "json/parse.h"

namespace runtime::mcp_server {

namespace mm = mcp_server_manager;
namespace nd = mcp_ndjson_transport;

namespace {

Response result_response(JsonRpcId id, nlohmann::json result) {
  return Response{"2.0", std::move(id), std::move(result), std::nullopt};
}

}  // namespace

Response error_response(JsonRpcId id, std::int64_t code, std::string message) {
  return Response{"2.0", std::move(id), std::nullopt, mm::JsonRpcError{code, std::move(message), std::nullopt}};
}

Response invalid_params_response(JsonRpcId id, std::string message) {
  return error_response(std::move(id), mm::kInvalidParams, std::move(message));
}

McpServer::McpServer(McpServerSpec spec)
    : McpServer(std::move(spec), std::make_unique<nd::FdSource>(STDIN_FILENO),
                std::make_unique<nd::FdSink>(STDOUT_FILENO)) {}

McpServer::McpServer(McpServerSpec spec, std::unique_ptr<nd::ByteSource> input, std::unique_ptr<nd::ByteSink> output)
    : spec_(std::move(spec)), input_(std::move(input)), output_(std::move(output)), reader_(*input_) {}

const nlohmann::json& McpServer::tools_result() {
  if (!tools_result_) {
    if (spec_.list_tools) spec_.tools = spec_.list_tools();
    tools_result_ = mm::to_value(mm::McpListToolsResult{spec_.tools, std::nullopt});
  }
  return *tools_result_;
}

std::expected<void, mcp::IoError> McpServer::run() {
  std::string line;
  for (;;) {
    auto status = reader_.read_msg(line);
    if (!status) return std::unexpected(std::move(status.error()));
    std::optional<Response> response;
    switch (*status) {
      case nd::ReadStatus::End: return {};
      case nd::ReadStatus::TooLong:
        response = error_response(JsonRpcId::null(), mm::kInvalidRequest,
                                  "invalid request: message exceeds " + std::to_string(nd::kMaxMessageBytes) +
                                      " bytes");
        break;
      case nd::ReadStatus::Message: response = handle_line(line); break;
    }
    if (response) {
      if (auto written = write_response(*response); !written) return written;
    }
  }
}

std::optional<Response> McpServer::handle_line(std::string_view line) {
  line = nd::trim_line_end(line);
  if (line.empty()) return std::nullopt;
  auto value = ::json::parse(line);
  if (!value) return error_response(JsonRpcId::null(), mm::kParseError, "parse error: " + value.error().text());
  // Notifications, and values that are no object, get no answer.
  if (!value->is_object() || !value->contains("id")) return std::nullopt;
  auto request = mm::read_value<Request>(*value);
  if (!request) return error_response(JsonRpcId::null(), mm::kInvalidRequest, "invalid request: " + request.error());
  return dispatch(*request);
}

Response McpServer::dispatch(const Request& request) {
  const std::string& method = request.method;
  if (method == "initialize") {
    mm::McpInitializeResult result{std::string(mm::kMcpProtocolVersion), nlohmann::json{{"tools", nlohmann::json::object()}},
                                   mm::McpInitializeServerInfo{spec_.server_name, spec_.server_version}};
    return result_response(request.id, mm::to_value(result));
  }
  if (method == "tools/list") return result_response(request.id, tools_result());
  if (method == "tools/call") return call_tool(request);
  // Liveness checks from clients expect an empty result, not an error.
  if (method == "ping") return result_response(request.id, nlohmann::json::object());
  return error_response(request.id, mm::kMethodNotFound, "method not found: " + method);
}

Response McpServer::call_tool(const Request& request) {
  if (!request.params) return invalid_params_response(request.id, "missing params for tools/call");
  auto params = mm::read_value<mm::McpToolCallParams>(*request.params);
  if (!params) return invalid_params_response(request.id, "invalid tools/call params: " + params.error());
  const nlohmann::json arguments = params->arguments.value_or(nlohmann::json::object());
  std::expected<std::string, std::string> outcome =
      spec_.tool_handler ? spec_.tool_handler(params->name, arguments)
                         : std::unexpected("unsupported tool: " + params->name);
  const bool failed = !outcome.has_value();
  mm::McpToolCallContent text{"text", {{"text", failed ? std::move(outcome.error()) : std::move(*outcome)}}};
  mm::McpToolCallResult result{{std::move(text)}, std::nullopt, failed, std::nullopt};
  return result_response(request.id, mm::to_value(result));
}

std::expected<void, mcp::IoError> McpServer::write_response(const Response& response) {
  std::string line;
  mm::write_response(line, response);
  line += '\n';
  return output_->write_all(line);
}

}  // namespace runtime::mcp_server
