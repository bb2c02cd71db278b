/*
 * Reads and writes the non-template parts of the JSON-RPC envelopes: id conversion, two field
 * tables, debug text and compact JSON output. The writers nest: write_response hands the id to
 * write_id and the error to write_error, and strings and values end in ::json::dump_to. All of
 * them append to the caller's buffer without clearing it, so the pieces must be written in output
 * order.
 */
#include "runtime/jsonrpc/records.h"

#include <nlohmann/json.hpp>

#include "json/write.h"

namespace runtime::jsonrpc {

std::string JsonRpcId::debug_text() const {
  if (is_number()) return "Number(" + std::to_string(as_number()) + ")";
  if (is_string()) {
    // ::json::quote_string also escapes quotes, backslashes and controls.
    return "String(" + ::json::quote_string(as_string()) + ")";
  }
  return "Null";
}

nlohmann::json JsonRpcId::to_value() const {
  if (is_number()) return as_number();
  if (is_string()) return as_string();
  return nullptr;
}

// The unsigned test turns away negative and fractional numbers. It looks at the stored type, so a
// value built in C++ from a signed int, such as nlohmann::json(7), is refused too, while 7 parsed
// from text is accepted.
std::expected<JsonRpcId, std::string> read_json_rpc_id(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return JsonRpcId::number(value.get<std::uint64_t>());
  if (value.is_string()) return JsonRpcId::string(value.get<std::string>());
  if (value.is_null()) return JsonRpcId::null();
  return std::unexpected(std::string("data did not match any variant of untagged enum JsonRpcId"));
}

std::string JsonRpcError::debug_text() const {
  std::string out =
      "JsonRpcError { code: " + std::to_string(code) + ", message: " + ::json::quote_string(message) + ", data: ";
  if (data) {
    out += "Some(";
    out += ::json::dump(*data);
    out += ')';
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

const ::json::Table<JsonRpcError>& JsonRpcError::json_table() {
  using R = JsonRpcError;
  // Built on the first call and shared afterwards. Field order matters: the array form
  // [-32601,"no",null] fills code, message and data by position.
  static const ::json::Table<R> table{"JsonRpcError", ::json::field("code", &R::code, ::json::i64),
                                      ::json::field("message", &R::message, ::json::text),
                                      ::json::field("data", &R::data, ::json::any)};
  return table;
}

const ::json::Table<JsonRpcNotification>& JsonRpcNotification::json_table() {
  using R = JsonRpcNotification;
  static const ::json::Table<R> table{"JsonRpcNotification", ::json::field("jsonrpc", &R::jsonrpc, ::json::text),
                                      ::json::field("method", &R::method, ::json::text),
                                      ::json::field("params", &R::params, ::json::any)};
  return table;
}

void write_string(std::string& out, std::string_view text) { ::json::dump_to(out, nlohmann::json(text)); }

void write_value(std::string& out, const nlohmann::json& value) { ::json::dump_to(out, value); }

// Numbers go out as bare digits and strings in quotes, so 7 and "7" stay different ids for the
// peer.
void write_id(std::string& out, const JsonRpcId& id) {
  if (id.is_number()) {
    out += std::to_string(id.as_number());
  } else if (id.is_string()) {
    write_string(out, id.as_string());
  } else {
    out += "null";
  }
}

void write_error(std::string& out, const JsonRpcError& error) {
  out += "{\"code\":";
  out += std::to_string(error.code);
  out += ",\"message\":";
  write_string(out, error.message);
  // Tests presence, not content: data holding a JSON null is written as "data":null, which the
  // readers take back as none.
  if (error.data) {
    out += ",\"data\":";
    write_value(out, *error.data);
  }
  out += '}';
}

void write_response(std::string& out, const JsonRpcResponse<nlohmann::json>& response) {
  out += "{\"jsonrpc\":";
  write_string(out, response.jsonrpc);
  out += ",\"id\":";
  write_id(out, response.id);
  // Result and error are tested separately, so a response with neither ends after its id, as in
  // {"jsonrpc":"2.0","id":7}.
  if (response.result) {
    out += ",\"result\":";
    write_value(out, *response.result);
  }
  if (response.error) {
    out += ",\"error\":";
    write_error(out, *response.error);
  }
  out += '}';
}

}  // namespace runtime::jsonrpc
