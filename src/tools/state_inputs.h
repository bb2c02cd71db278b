// Input records of the todo, skill, agent, tool-search, notebook, sleep,
// user-message, config and plan-mode tools, with their enumerations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json {
template <class R>
class Table;
}  // namespace json

namespace tools {

enum class TodoStatus { Pending, InProgress, Completed };
// "pending", "in_progress", "completed".
std::string_view to_string(TodoStatus status);

// One task of the todo list ("struct TodoItem", 3 elements).
struct TodoItem {
  std::string content;
  std::string active_form;  // "activeForm"
  TodoStatus status = TodoStatus::Pending;
  bool operator==(const TodoItem&) const = default;
  static const json::Table<TodoItem>& json_table();
};

// The stored todo list: one JSON array of items. Errors end with
// " at line L column C"; a repeated key fails with "duplicate field `KEY`".
std::expected<std::vector<TodoItem>, std::string> todo_items_from_text(std::string_view text);

// TodoWrite ("struct TodoWriteInput", 1 element).
struct TodoWriteInput {
  std::vector<TodoItem> todos;
  bool operator==(const TodoWriteInput&) const = default;
  static const json::Table<TodoWriteInput>& json_table();
};

// Skill ("struct SkillInput", 2 elements).
struct SkillInput {
  std::string skill;
  std::optional<std::string> args;
  bool operator==(const SkillInput&) const = default;
  static const json::Table<SkillInput>& json_table();
};

// Agent ("struct AgentInput", 8 elements). auth_mode and permission_mode are
// kept as sent; the Agent tool judges them.
struct AgentInput {
  std::string description;
  std::string prompt;
  std::optional<std::string> subagent_type;
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<bool> run_in_background;  // absent: the tool runs it in the background
  std::optional<std::string> auth_mode;
  std::optional<std::string> permission_mode;
  bool operator==(const AgentInput&) const = default;
  static const json::Table<AgentInput>& json_table();
};

// ToolSearch ("struct ToolSearchInput", 2 elements); 0 is accepted.
struct ToolSearchInput {
  std::string query;
  std::optional<std::size_t> max_results;
  bool operator==(const ToolSearchInput&) const = default;
  static const json::Table<ToolSearchInput>& json_table();
};

enum class NotebookCellType { Code, Markdown };
enum class NotebookEditMode { Replace, Insert, Delete };
// "code", "markdown"; "replace", "insert", "delete".
std::string_view to_string(NotebookCellType type);
std::string_view to_string(NotebookEditMode mode);

// NotebookEdit ("struct NotebookEditInput", 5 elements).
struct NotebookEditInput {
  std::string notebook_path;
  std::optional<std::string> cell_id;
  std::optional<std::string> new_source;
  std::optional<NotebookCellType> cell_type;
  std::optional<NotebookEditMode> edit_mode;
  bool operator==(const NotebookEditInput&) const = default;
  static const json::Table<NotebookEditInput>& json_table();
};

// Sleep ("struct SleepInput", 1 element).
struct SleepInput {
  std::uint64_t duration_ms = 0;
  bool operator==(const SleepInput&) const = default;
  static const json::Table<SleepInput>& json_table();
};

enum class BriefStatus { Normal, Proactive };
// "normal", "proactive".
std::string_view to_string(BriefStatus status);

// SendUserMessage and Brief ("struct BriefInput", 3 elements).
struct BriefInput {
  std::string message;
  std::optional<std::vector<std::string>> attachments;
  BriefStatus status = BriefStatus::Normal;
  bool operator==(const BriefInput&) const = default;
  static const json::Table<BriefInput>& json_table();
};

// Config ("struct ConfigInput", 2 elements). The value is a text, a boolean
// or a number (held as a double).
struct ConfigInput {
  std::string setting;
  std::optional<std::variant<std::string, bool, double>> value;
  bool operator==(const ConfigInput&) const = default;
  static const json::Table<ConfigInput>& json_table();
};

// EnterPlanMode and ExitPlanMode take no fields: any object, or [].
struct EnterPlanModeInput {
  bool operator==(const EnterPlanModeInput&) const = default;
  static const json::Table<EnterPlanModeInput>& json_table();
};
struct ExitPlanModeInput {
  bool operator==(const ExitPlanModeInput&) const = default;
  static const json::Table<ExitPlanModeInput>& json_table();
};

}  // namespace tools
