/*
 * Builds the field tables through which JSON input becomes the records of the task, cron,
 * messaging, LSP and MCP tools. A table ties each key to a struct member and a converter, with the
 * needed fields listed before the defaulted ones. The tables are function-local statics: built
 * once, on the first call and safely across threads, then handed out by reference for the rest of
 * the program.
 */
#include "tools/task_inputs.h"

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace tools {

namespace {
// Any JSON value, held whole in the light value wrapper.
std::expected<api::types::JsonValue, std::string> hold_value(const nlohmann::json& value) {
  // No value is turned down here, so judging the shape falls to the handler, as `run_send_message`
  // does for `message`.
  return api::types::JsonValue(value);
}
constexpr auto kAnyValue = json::converted<api::types::JsonValue>(&hold_value);
}  // namespace

const json::Table<TaskCreateInput>& TaskCreateInput::json_table() {
  using R = TaskCreateInput;
  // The table holds pointers to members, not to a record, so one constant table serves any number
  // of inputs.
  static const json::Table<R> table{"TaskCreateInput", json::field("prompt", &R::prompt, json::text),
                                    json::field("description", &R::description, json::text).defaulted()};
  return table;
}

const json::Table<TaskIdInput>& TaskIdInput::json_table() {
  using R = TaskIdInput;
  static const json::Table<R> table{"TaskIdInput", json::field("task_id", &R::task_id, json::text)};
  return table;
}

const json::Table<TaskUpdateInput>& TaskUpdateInput::json_table() {
  using R = TaskUpdateInput;
  static const json::Table<R> table{"TaskUpdateInput", json::field("task_id", &R::task_id, json::text),
                                    json::field("message", &R::message, json::text)};
  return table;
}

const json::Table<TaskOutputInput>& TaskOutputInput::json_table() {
  using R = TaskOutputInput;
  // The two identifiers are optional members but carry no `defaulted`, which makes them the 2
  // needed elements. The defaults true and 30000 repeat the member initialisers in the struct;
  // change both together, or a record built in code will differ from one read without these keys.
  static const json::Table<R> table{"TaskOutputInput", json::field("task_id", &R::task_id, json::text),
                                    json::field("agent_id", &R::agent_id, json::text),
                                    json::field("block", &R::block, json::boolean).defaulted(true),
                                    json::field("timeout_ms", &R::timeout_ms, json::u64).defaulted(30000)};
  return table;
}

const json::Table<CronCreateInput>& CronCreateInput::json_table() {
  using R = CronCreateInput;
  static const json::Table<R> table{"CronCreateInput", json::field("schedule", &R::schedule, json::text),
                                    json::field("prompt", &R::prompt, json::text),
                                    json::field("description", &R::description, json::text).defaulted()};
  return table;
}

const json::Table<CronDeleteInput>& CronDeleteInput::json_table() {
  using R = CronDeleteInput;
  static const json::Table<R> table{"CronDeleteInput", json::field("cron_id", &R::cron_id, json::text)};
  return table;
}

const json::Table<SendMessageInput>& SendMessageInput::json_table() {
  using R = SendMessageInput;
  // `message` is a needed field although its value may be null: null is kept as a value, and the
  // handler then refuses it as neither string nor object.
  static const json::Table<R> table{"SendMessageInput", json::field("to", &R::to, json::text),
                                    json::field("message", &R::message, kAnyValue),
                                    json::field("summary", &R::summary, json::text).defaulted(),
                                    json::field("sender", &R::sender, json::text).defaulted()};
  return table;
}

const json::Table<LspInput>& LspInput::json_table() {
  using R = LspInput;
  // `action` alone makes a valid record. Whether an action also needs a path, a position or a
  // query is not checked at this level.
  static const json::Table<R> table{"LspInput", json::field("action", &R::action, json::text),
                                    json::field("path", &R::path, json::text).defaulted(),
                                    json::field("line", &R::line, json::u32).defaulted(),
                                    json::field("character", &R::character, json::u32).defaulted(),
                                    json::field("query", &R::query, json::text).defaulted()};
  return table;
}

const json::Table<McpResourceInput>& McpResourceInput::json_table() {
  using R = McpResourceInput;
  // An empty object is valid and leaves both members absent, so code that needs a server or a URI
  // has to test for it.
  static const json::Table<R> table{"McpResourceInput",
                                    json::field("server", &R::server, json::text).defaulted(),
                                    json::field("uri", &R::uri, json::text).defaulted()};
  return table;
}

const json::Table<McpAuthInput>& McpAuthInput::json_table() {
  using R = McpAuthInput;
  static const json::Table<R> table{"McpAuthInput", json::field("server", &R::server, json::text)};
  return table;
}

const json::Table<McpToolInput>& McpToolInput::json_table() {
  using R = McpToolInput;
  // Null counts as no arguments here, whereas the same converter keeps null as a value for the
  // `message` of SendMessageInput.
  static const json::Table<R> table{"McpToolInput", json::field("server", &R::server, json::text),
                                    json::field("tool", &R::tool, json::text),
                                    json::field("arguments", &R::arguments, kAnyValue).defaulted()};
  return table;
}

}  // namespace tools
