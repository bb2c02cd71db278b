// JSON-RPC 2.0 envelopes: the request id, request, response, error object
// and notification, as the MCP client, the ACP servers and `velq mcp serve`
// read and write them.
//
// Every record declares its field table once (json/record.h); the readers
// below read it from JSON text, from bytes holding UTF-8 JSON, or from a
// parsed JSON value, by the same rules:
//   - object form: keys outside the table are skipped; a missing required
//     key fails with "missing field `KEY`" (the first in table order); an
//     optional key that is absent or null gives none;
//   - array form: one element per field in table order, every element
//     required ("invalid length N, expected struct NAME with K elements");
//   - text and bytes: a repeated field key fails with "duplicate field `KEY`",
//     a longer array with "trailing characters", and errors end with
//     " at line L column C"; a parsed value has lost repeated keys (the last
//     one stands) and its errors carry no position;
//   - nesting deeper than 127 arrays or objects fails with "recursion limit
//     exceeded"; with bytes, invalid UTF-8 fails with "invalid unicode code
//     point". Readers never throw.
//
// Writers: text writers append compact JSON to a caller's buffer in field
// order; a field of JSON value type is written as the value holds it
// (object keys in byte order). Writing never fails.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace runtime::jsonrpc {

// The id of a request and of its response: an unsigned 64-bit number, a text
// or null, untagged in JSON. Number 1 and String "1" differ.
class JsonRpcId {
 public:
  JsonRpcId() : value_(nullptr) {}
  static JsonRpcId number(std::uint64_t n) { return JsonRpcId(Value(n)); }
  static JsonRpcId string(std::string s) { return JsonRpcId(Value(std::move(s))); }
  static JsonRpcId null() { return JsonRpcId(); }

  bool is_number() const { return value_.index() == 0; }
  bool is_string() const { return value_.index() == 1; }
  bool is_null() const { return value_.index() == 2; }
  std::uint64_t as_number() const { return std::get<0>(value_); }
  const std::string& as_string() const { return std::get<1>(value_); }

  // "Number(7)", "String(\"a\")" (backslash escapes), "Null".
  std::string debug_text() const;
  nlohmann::json to_value() const;

  bool operator==(const JsonRpcId&) const = default;

 private:
  using Value = std::variant<std::uint64_t, std::string, std::nullptr_t>;
  explicit JsonRpcId(Value v) : value_(std::move(v)) {}
  Value value_;
};

// A JSON integer 0..2^64-1, a string or null; anything else fails with
// "data did not match any variant of untagged enum JsonRpcId".
std::expected<JsonRpcId, std::string> read_json_rpc_id(const nlohmann::json& value);
inline constexpr ::json::ConvertedKind<JsonRpcId> json_rpc_id{&read_json_rpc_id};

// The error object of a response ("struct JsonRpcError", 3 elements).
struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;

  // "JsonRpcError { code: C, message: \"M\", data: None }" (data as
  // "Some(JSON)"), for the diagnostic forms of the MCP manager's errors.
  std::string debug_text() const;
  bool operator==(const JsonRpcError&) const = default;
  static const ::json::Table<JsonRpcError>& json_table();
};

// JSON-RPC error codes the server answers with.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

namespace detail {
// The kind a generic envelope reads its params or result with: the record's
// own table, or any JSON value when the envelope holds a plain value.
template <class T>
struct PayloadKind {
  static constexpr ::json::RecordKind<T> kind{};
};
template <>
struct PayloadKind<nlohmann::json> {
  static constexpr ::json::AnyKind kind{};
};
}  // namespace detail

// A request, generic over its params record ("struct JsonRpcRequest", 4
// elements). Read only with params held as a JSON value (the built-in
// server); "jsonrpc" is taken as any text.
template <class P>
struct JsonRpcRequest {
  std::string jsonrpc;
  JsonRpcId id;
  std::string method;
  std::optional<P> params;

  // "jsonrpc" set to "2.0".
  static JsonRpcRequest create(JsonRpcId id, std::string method, std::optional<P> params) {
    return JsonRpcRequest{"2.0", std::move(id), std::move(method), std::move(params)};
  }

  bool operator==(const JsonRpcRequest&) const = default;
  static const ::json::Table<JsonRpcRequest>& json_table() {
    using R = JsonRpcRequest;
    static const ::json::Table<R> table{"JsonRpcRequest", ::json::field("jsonrpc", &R::jsonrpc, ::json::text),
                                        ::json::field("id", &R::id, json_rpc_id),
                                        ::json::field("method", &R::method, ::json::text),
                                        ::json::field("params", &R::params, detail::PayloadKind<P>::kind)};
    return table;
  }
};

// A response, generic over its result record ("struct JsonRpcResponse", 4
// elements). It may hold a result, an error, both or neither: what that
// means belongs to the caller.
template <class R>
struct JsonRpcResponse {
  std::string jsonrpc;
  JsonRpcId id;
  std::optional<R> result;
  std::optional<JsonRpcError> error;

  bool operator==(const JsonRpcResponse&) const = default;
  static const ::json::Table<JsonRpcResponse>& json_table() {
    using T = JsonRpcResponse;
    static const ::json::Table<T> table{"JsonRpcResponse", ::json::field("jsonrpc", &T::jsonrpc, ::json::text),
                                        ::json::field("id", &T::id, json_rpc_id),
                                        ::json::field("result", &T::result, detail::PayloadKind<R>::kind),
                                        ::json::field("error", &T::error, ::json::record<JsonRpcError>)};
    return table;
  }
};

// A message without an id ("struct JsonRpcNotification", 3 elements); an
// "id" key is skipped like any other key outside the table.
struct JsonRpcNotification {
  std::string jsonrpc;
  std::string method;
  std::optional<nlohmann::json> params;

  bool operator==(const JsonRpcNotification&) const = default;
  static const ::json::Table<JsonRpcNotification>& json_table();
};

// ---- readers ---------------------------------------------------------------

// Any record with a field table (json/record.h).
template <class R>
std::expected<R, std::string> read_value(const nlohmann::json& value) {
  return ::json::from_value<R>(value);
}
template <class R>
std::expected<R, std::string> read_text(std::string_view text) {
  return ::json::from_text<R>(text);
}
template <class R>
std::expected<R, std::string> read_bytes(std::span<const std::uint8_t> bytes) {
  // The text reader checks every string for valid UTF-8 already.
  return ::json::from_text<R>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Lists of records (tools, resources, prompts, ...): the first element that
// fails ends the read with its error; no partial list.
template <class R>
std::expected<std::vector<R>, std::string> read_list_value(const nlohmann::json& value) {
  return ::json::list_from_value<R>(value);
}
template <class R>
std::expected<std::vector<R>, std::string> read_list_text(std::string_view text) {
  return ::json::list_from_text<R>(text);
}
template <class R>
std::expected<std::vector<R>, std::string> read_list_bytes(std::span<const std::uint8_t> bytes) {
  return ::json::list_from_text<R>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---- text writers ------------------------------------------------------------

// A JSON string: quotes, backslashes and control characters escaped, every
// other character (slash and non-ASCII included) as it is.
void write_string(std::string& out, std::string_view text);
// A JSON value as it holds it, compact.
void write_value(std::string& out, const nlohmann::json& value);
void write_id(std::string& out, const JsonRpcId& id);
void write_error(std::string& out, const JsonRpcError& error);

// {"jsonrpc":..,"id":..,"method":..[,"params":..]}: the params only when
// present, written by the params record's own `write_params` overload
// (the MCP records have theirs).
template <class P>
void write_request(std::string& out, const JsonRpcRequest<P>& request) {
  out += "{\"jsonrpc\":";
  write_string(out, request.jsonrpc);
  out += ",\"id\":";
  write_id(out, request.id);
  out += ",\"method\":";
  write_string(out, request.method);
  if (request.params) {
    out += ",\"params\":";
    write_params(out, *request.params);
  }
  out += '}';
}

// {"jsonrpc":..,"id":..[,"result":..][,"error":..]}, the server's replies.
void write_response(std::string& out, const JsonRpcResponse<nlohmann::json>& response);

}  // namespace runtime::jsonrpc
