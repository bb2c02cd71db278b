/*
 * Describes the JSON form of several tool inputs as data: each json_table pairs JSON keys with
 * struct members and with the kind that handles the value. Enum spellings are listed once, and
 * both the tables and the to_string overloads go through the resulting enumeration objects, so the
 * two cannot drift apart. A table is a function-local static, built on the first call with
 * thread-safe initialisation and returned by reference. Field order is part of the format where a
 * record arrives as an array, as AgentInput shows.
 */
#include "tools/state_inputs.h"

#include "json/record.h"

namespace tools {

namespace {
// These strings are the external spelling: changing one alters both the JSON of the status field
// and what to_string returns. A new enumerator needs a row here to have a name.
constexpr json::EnumName<TodoStatus> kTodoStatusNames[] = {
    {"pending", TodoStatus::Pending},
    {"in_progress", TodoStatus::InProgress},
    {"completed", TodoStatus::Completed},
};
constexpr auto kTodoStatus = json::enumeration(kTodoStatusNames);

constexpr json::EnumName<NotebookCellType> kCellTypeNames[] = {
    {"code", NotebookCellType::Code},
    {"markdown", NotebookCellType::Markdown},
};
constexpr auto kCellType = json::enumeration(kCellTypeNames);

constexpr json::EnumName<NotebookEditMode> kEditModeNames[] = {
    {"replace", NotebookEditMode::Replace},
    {"insert", NotebookEditMode::Insert},
    {"delete", NotebookEditMode::Delete},
};
constexpr auto kEditMode = json::enumeration(kEditModeNames);

constexpr json::EnumName<BriefStatus> kBriefStatusNames[] = {
    {"normal", BriefStatus::Normal},
    {"proactive", BriefStatus::Proactive},
};
constexpr auto kBriefStatus = json::enumeration(kBriefStatusNames);
}  // namespace

std::string_view to_string(TodoStatus status) { return kTodoStatus.name_of(status); }
std::string_view to_string(NotebookCellType type) { return kCellType.name_of(type); }
std::string_view to_string(NotebookEditMode mode) { return kEditMode.name_of(mode); }
std::string_view to_string(BriefStatus status) { return kBriefStatus.name_of(status); }

// The quoted key is what appears in JSON and need not equal the member's name: "activeForm" fills
// active_form. Renaming the member is harmless to the format, renaming the key is not.
const json::Table<TodoItem>& TodoItem::json_table() {
  using R = TodoItem;
  static const json::Table<R> table{"TodoItem", json::field("content", &R::content, json::text),
                                    json::field("activeForm", &R::active_form, json::text),
                                    json::field("status", &R::status, kTodoStatus)};
  return table;
}

std::expected<std::vector<TodoItem>, std::string> todo_items_from_text(std::string_view text) {
  return json::list_from_text<TodoItem>(text);
}

const json::Table<TodoWriteInput>& TodoWriteInput::json_table() {
  using R = TodoWriteInput;
  static const json::Table<R> table{"TodoWriteInput", json::field("todos", &R::todos, json::records<TodoItem>)};
  return table;
}

// Both fields use json::text although args may be absent, in which case run_skill writes null; the
// table entry itself does not show which of the two is optional.
const json::Table<SkillInput>& SkillInput::json_table() {
  using R = SkillInput;
  static const json::Table<R> table{"SkillInput", json::field("skill", &R::skill, json::text),
                                    json::field("args", &R::args, json::text)};
  return table;
}

// Fields count by position in an array: description is at index 0, run_in_background at 5 and
// auth_mode at 6. Inserting a field in the middle therefore shifts the meaning of every later
// element.
const json::Table<AgentInput>& AgentInput::json_table() {
  using R = AgentInput;
  // run_in_background alone may be left off an array's end; the two fields
  // after it may not, so a short array reports the place of auth_mode.
  static const json::Table<R> table{
      "AgentInput",
      json::field("description", &R::description, json::text),
      json::field("prompt", &R::prompt, json::text),
      json::field("subagent_type", &R::subagent_type, json::text),
      json::field("name", &R::name, json::text),
      json::field("model", &R::model, json::text),
      json::field("run_in_background", &R::run_in_background, json::boolean).defaulted(),
      json::field("auth_mode", &R::auth_mode, json::text),
      json::field("permission_mode", &R::permission_mode, json::text)};
  return table;
}

const json::Table<ToolSearchInput>& ToolSearchInput::json_table() {
  using R = ToolSearchInput;
  static const json::Table<R> table{"ToolSearchInput", json::field("query", &R::query, json::text),
                                    json::field("max_results", &R::max_results, json::usize)};
  return table;
}

// The accepted words for cell_type and edit_mode are the rows of kCellTypeNames and
// kEditModeNames; the other fields are plain text, so the table puts no rule on their content.
const json::Table<NotebookEditInput>& NotebookEditInput::json_table() {
  using R = NotebookEditInput;
  static const json::Table<R> table{"NotebookEditInput",
                                    json::field("notebook_path", &R::notebook_path, json::text),
                                    json::field("cell_id", &R::cell_id, json::text),
                                    json::field("new_source", &R::new_source, json::text),
                                    json::field("cell_type", &R::cell_type, kCellType),
                                    json::field("edit_mode", &R::edit_mode, kEditMode)};
  return table;
}

// The table itself sets no upper limit on the duration beyond what the u64 kind can hold.
const json::Table<SleepInput>& SleepInput::json_table() {
  using R = SleepInput;
  static const json::Table<R> table{"SleepInput", json::field("duration_ms", &R::duration_ms, json::u64)};
  return table;
}

// attachments uses the plural kind json::texts, a list of strings, where message takes a single
// one.
const json::Table<BriefInput>& BriefInput::json_table() {
  using R = BriefInput;
  static const json::Table<R> table{"BriefInput", json::field("message", &R::message, json::text),
                                    json::field("attachments", &R::attachments, json::texts),
                                    json::field("status", &R::status, kBriefStatus)};
  return table;
}

// value has a kind of its own, config_value, so it is not held to the plain text rule that applies
// to setting.
const json::Table<ConfigInput>& ConfigInput::json_table() {
  using R = ConfigInput;
  static const json::Table<R> table{"ConfigInput", json::field("setting", &R::setting, json::text),
                                    json::field("value", &R::value, json::config_value)};
  return table;
}

// A table with a name and no fields: the input carries no data but offers the same json_table
// interface as the others.
const json::Table<EnterPlanModeInput>& EnterPlanModeInput::json_table() {
  static const json::Table<EnterPlanModeInput> table{"EnterPlanModeInput"};
  return table;
}

const json::Table<ExitPlanModeInput>& ExitPlanModeInput::json_table() {
  static const json::Table<ExitPlanModeInput> table{"ExitPlanModeInput"};
  return table;
}

}  // namespace tools
