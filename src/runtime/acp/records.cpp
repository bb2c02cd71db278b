/*
 * Builds the tables through which JSON params become typed ACP request structs. Each json_table()
 * returns one static table that pairs wire keys with struct members and with the kind that reads
 * them. Two converters cover what the reader's stock kinds do not: one range-checks the protocol
 * version, the other chooses between the stdio and remote forms of an MCP server entry. Both hand
 * failures back as text in std::expected instead of throwing.
 */
#include "runtime/acp/records.h"

#include <nlohmann/json.hpp>

namespace runtime::acp_sdk_server {

namespace {

// Accepts 0 to 65535. A whole number outside that range gets a different error from a value of the
// wrong type: 70000 and -1 are invalid values, 1.5 and "1" are invalid types.
std::expected<std::uint16_t, std::string> read_u16(const nlohmann::json& value) {
  // The parser stores a non-negative integer as unsigned, so a negative one fails this test and
  // reaches the next branch. Comparing at 64 bits before the cast keeps 65537 from wrapping to 1.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xffff) {
    return static_cast<std::uint16_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    return std::unexpected("invalid value: " + ::json::describe_unexpected(value) + ", expected u16");
  }
  return std::unexpected(::json::invalid_type(value, "u16"));
}

// "type" "http" or "sse" picks the remote forms; anything else is read as a
// stdio entry, the form without "type".
std::expected<McpServer, std::string> read_mcp_server(const nlohmann::json& value) {
  McpServer server;
  // Keys can be looked up only on an object; an entry in the positional array form has none and
  // goes straight to the stdio reader.
  if (value.is_object()) {
    auto type = value.find("type");
    // A type such as "stdio", "ws" or 1 fails this test without an error of its own; the entry
    // must then satisfy the stdio table.
    if (type != value.end() && type->is_string() && (*type == "http" || *type == "sse")) {
      auto remote = ::json::from_value<McpServerRemote>(value);
      // Once the type says remote there is no fallback: a bad entry fails with the remote table's
      // error and is not tried as stdio.
      if (!remote) return std::unexpected(std::move(remote.error()));
      server.kind = *type == "http" ? McpServer::Kind::Http : McpServer::Kind::Sse;
      server.remote = std::move(*remote);
      return server;
    }
  }
  auto stdio = ::json::from_value<McpServerStdio>(value);
  if (!stdio) return std::unexpected(std::move(stdio.error()));
  server.stdio = std::move(*stdio);
  return server;
}

constexpr ::json::ConvertedKind<std::uint16_t> u16_kind{&read_u16};
// Sends each mcpServers element through read_mcp_server; shared by the NewSessionRequest and
// LoadSessionRequest tables.
constexpr auto mcp_servers_kind = ::json::list(::json::ConvertedKind<McpServer>{&read_mcp_server});

}  // namespace

const ::json::Table<EnvVariable>& EnvVariable::json_table() {
  using R = EnvVariable;
  // Built on the first call and reused afterwards; C++ makes this initialization thread-safe, and
  // the returned reference stays valid until the program exits. The tables below follow the same
  // pattern.
  static const ::json::Table<R> table{"EnvVariable", ::json::field("name", &R::name, ::json::text),
                                      ::json::field("value", &R::value, ::json::text)};
  return table;
}

const ::json::Table<HttpHeader>& HttpHeader::json_table() {
  using R = HttpHeader;
  static const ::json::Table<R> table{"HttpHeader", ::json::field("name", &R::name, ::json::text),
                                      ::json::field("value", &R::value, ::json::text)};
  return table;
}

const ::json::Table<McpServerStdio>& McpServerStdio::json_table() {
  using R = McpServerStdio;
  static const ::json::Table<R> table{"McpServerStdio", ::json::field("name", &R::name, ::json::text),
                                      ::json::field("command", &R::command, ::json::text),
                                      ::json::field("args", &R::args, ::json::texts),
                                      ::json::field("env", &R::env, ::json::records<EnvVariable>)};
  return table;
}

const ::json::Table<McpServerRemote>& McpServerRemote::json_table() {
  using R = McpServerRemote;
  // Serves both http and sse entries. "type" is not a field here because read_mcp_server has
  // already turned it into the server's kind.
  static const ::json::Table<R> table{"McpServerRemote", ::json::field("name", &R::name, ::json::text),
                                      ::json::field("url", &R::url, ::json::text),
                                      ::json::field("headers", &R::headers, ::json::records<HttpHeader>)};
  return table;
}

const ::json::Table<InitializeRequest>& InitializeRequest::json_table() {
  using R = InitializeRequest;
  static const ::json::Table<R> table{"InitializeRequest",
                                      ::json::field("protocolVersion", &R::protocol_version, u16_kind)};
  return table;
}

const ::json::Table<NewSessionRequest>& NewSessionRequest::json_table() {
  using R = NewSessionRequest;
  static const ::json::Table<R> table{"NewSessionRequest", ::json::field("cwd", &R::cwd, ::json::text),
                                      ::json::field("mcpServers", &R::mcp_servers, mcp_servers_kind)};
  return table;
}

const ::json::Table<LoadSessionRequest>& LoadSessionRequest::json_table() {
  using R = LoadSessionRequest;
  // mcpServers comes first here but second in NewSessionRequest, which matters for the positional
  // form: [[], "/w", "s1"] here, ["/w", []] there. Reordering the fields would change what such
  // arrays mean.
  static const ::json::Table<R> table{"LoadSessionRequest",
                                      ::json::field("mcpServers", &R::mcp_servers, mcp_servers_kind),
                                      ::json::field("cwd", &R::cwd, ::json::text),
                                      ::json::field("sessionId", &R::session_id, ::json::text)};
  return table;
}

const ::json::Table<CloseSessionRequest>& CloseSessionRequest::json_table() {
  using R = CloseSessionRequest;
  static const ::json::Table<R> table{"CloseSessionRequest",
                                      ::json::field("sessionId", &R::session_id, ::json::text)};
  return table;
}

const ::json::Table<ListSessionsRequest>& ListSessionsRequest::json_table() {
  using R = ListSessionsRequest;
  // Both members are std::optional and both fields are defaulted, unlike those of the other tables
  // here, so either may be left out.
  static const ::json::Table<R> table{"ListSessionsRequest",
                                      ::json::field("cwd", &R::cwd, ::json::text).defaulted(),
                                      ::json::field("cursor", &R::cursor, ::json::text).defaulted()};
  return table;
}

const ::json::Table<SetSessionModelRequest>& SetSessionModelRequest::json_table() {
  using R = SetSessionModelRequest;
  static const ::json::Table<R> table{"SetSessionModelRequest",
                                      ::json::field("sessionId", &R::session_id, ::json::text),
                                      ::json::field("modelId", &R::model_id, ::json::text)};
  return table;
}

const ::json::Table<SetPermissionModeRequest>& SetPermissionModeRequest::json_table() {
  using R = SetPermissionModeRequest;
  // The mode is read as plain text and not compared with known modes, so a decoded record may
  // still name one that does not exist.
  static const ::json::Table<R> table{"SetPermissionModeRequest",
                                      ::json::field("sessionId", &R::session_id, ::json::text),
                                      ::json::field("permissionMode", &R::permission_mode, ::json::text)};
  return table;
}

const ::json::Table<CancelNotification>& CancelNotification::json_table() {
  using R = CancelNotification;
  static const ::json::Table<R> table{"CancelNotification",
                                      ::json::field("sessionId", &R::session_id, ::json::text)};
  return table;
}

}  // namespace runtime::acp_sdk_server
