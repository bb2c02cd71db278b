// Input records of the task, cron, messaging, LSP and MCP tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/types.h"

namespace json {
template <class R>
class Table;
}  // namespace json

namespace tools {

// TaskCreate ("struct TaskCreateInput", 2 elements, 1 needed).
struct TaskCreateInput {
  std::string prompt;
  std::optional<std::string> description;
  bool operator==(const TaskCreateInput&) const = default;
  static const json::Table<TaskCreateInput>& json_table();
};

// TaskGet and TaskStop ("struct TaskIdInput", 1 element).
struct TaskIdInput {
  std::string task_id;
  bool operator==(const TaskIdInput&) const = default;
  static const json::Table<TaskIdInput>& json_table();
};

// TaskUpdate ("struct TaskUpdateInput", 2 elements).
struct TaskUpdateInput {
  std::string task_id;
  std::string message;
  bool operator==(const TaskUpdateInput&) const = default;
  static const json::Table<TaskUpdateInput>& json_table();
};

// TaskOutput ("struct TaskOutputInput", 4 elements, 2 needed). The handler
// requires one of the identifiers and caps the wait.
struct TaskOutputInput {
  std::optional<std::string> task_id;
  std::optional<std::string> agent_id;
  bool block = true;
  std::uint64_t timeout_ms = 30000;
  bool operator==(const TaskOutputInput&) const = default;
  static const json::Table<TaskOutputInput>& json_table();
};

// CronCreate ("struct CronCreateInput", 3 elements, 2 needed).
struct CronCreateInput {
  std::string schedule;
  std::string prompt;
  std::optional<std::string> description;
  bool operator==(const CronCreateInput&) const = default;
  static const json::Table<CronCreateInput>& json_table();
};

// CronDelete ("struct CronDeleteInput", 1 element).
struct CronDeleteInput {
  std::string cron_id;
  bool operator==(const CronDeleteInput&) const = default;
  static const json::Table<CronDeleteInput>& json_table();
};

// SendMessage ("struct SendMessageInput", 4 elements, 2 needed). `message`
// is any JSON value, null included; the handler tells the forms apart.
struct SendMessageInput {
  std::string to;
  api::types::JsonValue message;
  std::optional<std::string> summary;
  std::optional<std::string> sender;
  bool operator==(const SendMessageInput&) const = default;
  static const json::Table<SendMessageInput>& json_table();
};

// LSP ("struct LspInput", 5 elements, 1 needed). `action` is kept as sent.
struct LspInput {
  std::string action;
  std::optional<std::string> path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> character;
  std::optional<std::string> query;
  bool operator==(const LspInput&) const = default;
  static const json::Table<LspInput>& json_table();
};

// ListMcpResources and ReadMcpResource ("struct McpResourceInput",
// 2 elements, none needed).
struct McpResourceInput {
  std::optional<std::string> server;
  std::optional<std::string> uri;
  bool operator==(const McpResourceInput&) const = default;
  static const json::Table<McpResourceInput>& json_table();
};

// McpAuth ("struct McpAuthInput", 1 element).
struct McpAuthInput {
  std::string server;
  bool operator==(const McpAuthInput&) const = default;
  static const json::Table<McpAuthInput>& json_table();
};

// MCP ("struct McpToolInput", 3 elements, 2 needed). `arguments` is any
// JSON value passed on unchanged; null makes it absent.
struct McpToolInput {
  std::string server;
  std::string tool;
  std::optional<api::types::JsonValue> arguments;
  bool operator==(const McpToolInput&) const = default;
  static const json::Table<McpToolInput>& json_table();
};

}  // namespace tools
