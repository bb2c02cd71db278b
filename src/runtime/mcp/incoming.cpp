/*
 * Sorts a parsed message by whether it has an id and a method, and does the work that needs no
 * transport. Progress goes straight to the caller's sink, while the answer to a server request is
 * returned as text for the connection to send.
 */
#include "runtime/mcp/incoming.h"

#include <nlohmann/json.hpp>

#include "runtime/jsonrpc/records.h"

namespace runtime::mcp_server_manager {

namespace {

// A null id counts as no id, so such a message is treated as a notification and gets no answer.
bool has_id(const nlohmann::json& value) {
  auto it = value.find("id");
  return it != value.end() && !it->is_null();
}

}  // namespace

Incoming classify_incoming(const nlohmann::json& value, const McpProgressSink* progress) {
  if (!value.is_object() || !has_id(value)) {
    auto note = read_value<JsonRpcNotification>(value);
    // Both the pointer and the sink it points to may be empty, so each is tested before the call.
    // The sink runs on the calling thread, before this function returns.
    if (progress != nullptr && *progress && note && note->method == "notifications/progress" && note->params) {
      if (auto read = read_value<McpProgressNotification>(*note->params)) (*progress)(std::move(*read));
    }
    return Incoming{IncomingKind::Notification, {}};
  }
  auto method = value.find("method");
  if (method == value.end()) return Incoming{IncomingKind::Response, {}};
  JsonRpcId id;
  if (auto read = read_json_rpc_id(value.at("id"))) id = std::move(*read);
  JsonRpcResponse<nlohmann::json> answer{"2.0", std::move(id), std::nullopt, std::nullopt};
  if (method->is_string() && method->get_ref<const std::string&>() == "ping") {
    answer.result = nlohmann::json::object();
  } else {
    // A method that is not a string is quoted as its JSON text: 7 gives "method not found: 7".
    const std::string name = method->is_string() ? method->get<std::string>() : method->dump();
    answer.error = JsonRpcError{kMethodNotFound, "method not found: " + name, std::nullopt};
  }
  Incoming out{IncomingKind::ServerRequest, {}};
  write_response(out.answer, answer);
  return out;
}

}  // namespace runtime::mcp_server_manager
