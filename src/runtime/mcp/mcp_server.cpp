#include "runtime/mcp/mcp_server.h"

#include <unistd.h>

#include "json/parse.h"

namespace runtime::mcp_server {

namespace mm = mcp_server_manager;
namespace jc = jsonrpc;

namespace {

class ServeDialect final : public jc::Dialect {
 public:
  jc::Incoming read(std::string_view line) const override {
    line = jc::trim_line_end(line);
    if (line.empty()) return jc::Unusable{};
    auto value = ::json::parse(line);
    if (!value) return jc::Unusable{error(mm::kParseError, "parse error: " + value.error().text())};
    if (!value->is_object()) return jc::Unusable{};
    if (!value->contains("id")) {
      // A notification: only its method matters (a cancellation).
      auto method = value->find("method");
      if (method == value->end() || !method->is_string()) return jc::Unusable{};
      auto params = value->find("params");
      return jc::IncomingNotification{method->get<std::string>(),
                                      params == value->end() ? nlohmann::json() : std::move(*params)};
    }
    auto request = mm::read_value<mm::JsonRpcRequest<nlohmann::json>>(*value);
    if (!request) return jc::Unusable{error(mm::kInvalidRequest, "invalid request: " + request.error())};
    return jc::IncomingRequest{std::move(request->id), std::move(request->method),
                               std::move(request->params).value_or(nullptr)};
  }

  std::optional<mm::JsonRpcError> too_long(std::string) const override {
    return error(mm::kInvalidRequest,
                 "invalid request: message exceeds " + std::to_string(jc::kMaxMessageBytes) + " bytes");
  }

  mm::JsonRpcError method_not_found(std::string_view method) const override {
    return error(mm::kMethodNotFound, "method not found: " + std::string(method));
  }

  // Clients send notifications the server has no use for
  // ("notifications/initialized"); they are not worth a line.
  void ignored_notification(std::string_view) const override {}
  std::string_view log_tag() const override { return "mcp-serve"; }

 private:
  static mm::JsonRpcError error(std::int64_t code, std::string message) {
    return mm::JsonRpcError{code, std::move(message), std::nullopt};
  }
};

mm::JsonRpcError invalid_params(std::string message) {
  return mm::JsonRpcError{mm::kInvalidParams, std::move(message), std::nullopt};
}

}  // namespace

const jc::Dialect& serve_dialect() {
  static const ServeDialect dialect;
  return dialect;
}

McpServer::McpServer(McpServerSpec spec)
    : McpServer(std::move(spec), std::make_unique<jc::FdSource>(STDIN_FILENO),
                std::make_unique<jc::FdSink>(STDOUT_FILENO)) {}

McpServer::McpServer(McpServerSpec spec, std::unique_ptr<jc::ByteSource> input, std::unique_ptr<jc::ByteSink> output)
    : spec_(std::move(spec)), input_(std::move(input)), output_(std::move(output)) {}

const nlohmann::json& McpServer::tools_result() {
  if (!tools_result_) {
    if (spec_.list_tools) spec_.tools = spec_.list_tools();
    tools_result_ = mm::to_value(mm::McpListToolsResult{spec_.tools, std::nullopt});
  }
  return *tools_result_;
}

std::expected<void, jsonrpc::IoError> McpServer::run() {
  jc::ConnectionOptions options;
  options.max_line_bytes = jc::kMaxMessageBytes;
  options.dialect = &serve_dialect();
  options.answers_in_order = true;
  options.strict_end = true;
  options.cancellable_requests = true;
  jc::Connection connection(*input_, *output_, options);
  // Every request handler runs on the connection's one pool thread, in
  // request order, so nothing here needs a lock.
  connection.on_request_raw("initialize", [this](const nlohmann::json&, jc::Responder r) {
    mm::McpInitializeResult result{std::string(mm::kMcpProtocolVersion),
                                   nlohmann::json{{"tools", nlohmann::json::object()}},
                                   mm::McpInitializeServerInfo{spec_.server_name, spec_.server_version}};
    r.ok(mm::to_value(result));
  });
  connection.on_request_raw("tools/list", [this](const nlohmann::json&, jc::Responder r) { r.ok(tools_result()); });
  connection.on_request_raw("tools/call", [this](const nlohmann::json& params, jc::Responder r) {
    call_tool(params, std::move(r));
  });
  // Liveness checks from clients expect an empty result, not an error.
  connection.on_request_raw("ping", [](const nlohmann::json&, jc::Responder r) { r.ok(nlohmann::json::object()); });
  connection.on_notification_raw("notifications/cancelled", [&connection](const nlohmann::json& params) {
    if (!params.is_object()) return;
    auto id = params.find("requestId");
    if (id == params.end()) return;
    if (auto request = mm::read_json_rpc_id(*id)) (void)connection.cancel_request(*request);
  });
  return connection.run();
}

void McpServer::call_tool(const nlohmann::json& params, jc::Responder responder) {
  if (params.is_null()) return responder.fail(invalid_params("missing params for tools/call"));
  auto call = mm::read_value<mm::McpToolCallParams>(params);
  if (!call) return responder.fail(invalid_params("invalid tools/call params: " + call.error()));
  const nlohmann::json arguments = call->arguments.value_or(nlohmann::json::object());
  // The connection gives every request a signal; a call that was cancelled
  // while it waited its turn does not start.
  const support::AbortSignal& cancelled = *responder.cancelled();
  if (cancelled.is_aborted()) return;
  std::expected<std::string, std::string> outcome =
      spec_.tool_handler ? spec_.tool_handler(call->name, arguments, cancelled)
                         : std::unexpected("unsupported tool: " + call->name);
  const bool failed = !outcome.has_value();
  mm::McpToolCallContent text{"text", {{"text", failed ? std::move(outcome.error()) : std::move(*outcome)}}};
  mm::McpToolCallResult result{{std::move(text)}, std::nullopt, failed, std::nullopt};
  responder.ok(mm::to_value(result));
}

}  // namespace runtime::mcp_server
