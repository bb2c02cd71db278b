// The params records of the ACP methods the server answers, read with the
// record reader (json/record.h): object form by key, with unknown keys such
// as "_meta" skipped, or the positional array form in field order. Field
// names are the wire names; record names appear in decoding errors
// ("invalid type: string \"x\", expected struct SetPermissionModeRequest").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.h"

namespace runtime::acp_sdk_server {

struct EnvVariable {
  std::string name;
  std::string value;
  static const ::json::Table<EnvVariable>& json_table();
};

struct HttpHeader {
  std::string name;
  std::string value;
  static const ::json::Table<HttpHeader>& json_table();
};

// An entry without "type".
struct McpServerStdio {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
  static const ::json::Table<McpServerStdio>& json_table();
};

// "type": "http" or "sse".
struct McpServerRemote {
  std::string name;
  std::string url;
  std::vector<HttpHeader> headers;
  static const ::json::Table<McpServerRemote>& json_table();
};

struct McpServer {
  enum class Kind { Stdio, Http, Sse };
  Kind kind = Kind::Stdio;
  McpServerStdio stdio;    // Kind::Stdio
  McpServerRemote remote;  // Kind::Http, Kind::Sse
};

struct InitializeRequest {
  std::uint16_t protocol_version = 0;  // "protocolVersion"
  static const ::json::Table<InitializeRequest>& json_table();
};

struct NewSessionRequest {
  std::string cwd;
  std::vector<McpServer> mcp_servers;  // "mcpServers"
  static const ::json::Table<NewSessionRequest>& json_table();
};

struct LoadSessionRequest {
  std::vector<McpServer> mcp_servers;
  std::string cwd;
  std::string session_id;  // "sessionId"
  static const ::json::Table<LoadSessionRequest>& json_table();
};

struct CloseSessionRequest {
  std::string session_id;
  static const ::json::Table<CloseSessionRequest>& json_table();
};

struct ListSessionsRequest {
  std::optional<std::string> cwd;
  std::optional<std::string> cursor;
  static const ::json::Table<ListSessionsRequest>& json_table();
};

struct SetSessionModelRequest {
  std::string session_id;
  std::string model_id;  // "modelId"
  static const ::json::Table<SetSessionModelRequest>& json_table();
};

struct SetPermissionModeRequest {
  std::string session_id;
  std::string permission_mode;  // "permissionMode"
  static const ::json::Table<SetPermissionModeRequest>& json_table();
};

struct CancelNotification {
  std::string session_id;
  static const ::json::Table<CancelNotification>& json_table();
};

}  // namespace runtime::acp_sdk_server
