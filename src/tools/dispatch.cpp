/*
 * Takes a tool call as a name and a JSON input, finds the row for that name and runs it, turning
 * refusals on the way into error results. Control enters through execute_tool_with_enforcer, which
 * adds the coordinator gate, or directly through execute_tool_ungated, and from there reaches
 * kDispatchTable with the whole call bundled in a Call. Most rows delegate to a template that
 * reads the input into a typed record, asks the enforcer where that template does so, and invokes
 * a slot of ToolHandlers; the others spell out their own order of steps. Slots are tested before
 * use, so an unfilled one gives an error text. The table is constant and nothing is kept between
 * calls.
 */
#include "tools/dispatch.h"
#include "tools/result_helpers.h"

#include <array>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/record.h"
#include "json/write.h"
#include "tools/file_handlers.h"
#include "tools/shell_permission.h"
#include "tools/tasks/cron_tools.h"
#include "tools/tool_search.h"
#include "tools/tool_catalogue.h"

namespace tools {

namespace {

// Bundles one call's arguments for a table row. The handlers, name and input are borrowed, and the
// context points at execute_tool_ungated's own parameter, so a Call and what it refers to must not
// be kept after the row returns.
struct Call {
  const ToolHandlers& handlers;
  // Null means that no permission check is made during dispatch.
  const ToolPermissionEnforcer* enforcer;
  std::string_view name;
  const nlohmann::json& input;
  Abort abort;
  DispatchContext context;
};

// The answer for an empty handler slot: for LSP it reads "LSP is not available in this build yet".
ToolResult unavailable(std::string_view name) {
  return tool_failure(fmt::format("{} is not available in this build yet", name));
}

// The plain path: read the input into R, then call the slot with the record first and `extra`
// after it, in the order the handler's signature expects. The enforcer is not asked here, so a
// tool that needs a check at this point belongs in file_tool or shell_tool.
template <class R, class Slot, class... Extra>
ToolResult read_and_run(const Call& c, const Slot& slot, Extra&&... extra) {
  // Reading precedes the slot test, so a malformed input is reported as such even when the tool
  // has no handler.
  auto record = json::from_value<R>(c.input);
  if (!record) return tool_failure(std::move(record.error()));
  if (!slot) return unavailable(c.name);
  return slot(std::move(*record), std::forward<Extra>(extra)...);
}

// The file tools: the policy's own mode for the tool, checked once the
// input has been read, so that the check weighs what the tool will act on.
// A reading failure (a path holding NUL among them) ends the call before
// the check resolves any path on disk.
template <class R, class Slot, class... Extra>
ToolResult file_tool(const Call& c, const Slot& slot, Extra&&... extra) {
  auto record = json::from_value<R>(c.input);
  if (!record) return tool_failure(std::move(record.error()));
  // The enforcer is given the JSON input as it came, not the record, which at this point only
  // proves that the input can be read.
  if (c.enforcer != nullptr) {
    if (auto allowed = enforce_permission_check(*c.enforcer, c.name, c.input); !allowed)
      return tool_failure(std::move(allowed.error()));
  }
  // Tested after the check, so a denied call gets the refusal text whether or not a handler is
  // installed.
  if (!slot) return unavailable(c.name);
  return slot(std::move(*record), std::forward<Extra>(extra)...);
}

// bash and PowerShell: the mode the actual command needs, checked after
// reading (the command is needed to judge it).
template <class R, class Slot, class Classify>
ToolResult shell_tool(const Call& c, const Slot& slot, Classify classify) {
  auto record = json::from_value<R>(c.input);
  if (!record) return tool_failure(std::move(record.error()));
  // The helper below accepts a null enforcer too; testing here as well spares classifying a
  // command whose mode nobody would ask about.
  if (c.enforcer != nullptr) {
    // The mode belongs to this command, not to the tool, so two bash calls can need different
    // modes. It must be worked out before the record is moved into the slot below.
    auto required = classify(record->command);
    if (auto allowed = maybe_enforce_permission_check_with_mode(c.enforcer, c.name, c.input, required); !allowed)
      return tool_failure(std::move(allowed.error()));
  }
  if (!slot) return unavailable(c.name);
  return slot(std::move(*record), c.abort, c.context);
}

// Shared by the three cron rows, which test the switch first: while it is off, even an input that
// could not be read gets this text.
constexpr std::string_view kCronDisabled =
    "cron tools are disabled: this host owns scheduling and will never fire velq crons \u2014 use the host's "
    "scheduler instead";

// For a handler that wants the input as JSON instead of a record. It builds a JsonValue from the
// input and checks no shape, so a row with a requirement must test it beforehand, as
// StructuredOutput does.
ToolResult whole_input(const Call& c, const Handler<api::types::JsonValue>& slot) {
  if (!slot) return unavailable(c.name);
  return slot(api::types::JsonValue(c.input));
}

using Row = ToolResult (*)(const Call&);
// The row is a plain function pointer, so the table's outer lambdas cannot capture; whatever they
// need has to travel in Call.
struct DispatchEntry {
  std::string_view name;
  Row run;
};

// The 37 catalogue names and Brief, a second name of SendUserMessage.
const std::array<DispatchEntry, 38> kDispatchTable{{
    {"bash",
     [](const Call& c) {
       // The classifier takes only the command, so this lambda supplies the workspace from the
       // call's context. Capturing `c` by reference holds because shell_tool uses the lambda only
       // before it returns.
       return shell_tool<BashCommandInput>(c, c.handlers.bash, [&c](std::string_view cmd) {
         return classify_bash_permission(cmd, workspace_of(c.context));
       });
     }},
    {"read_file", [](const Call& c) { return file_tool<ReadFileInput>(c, c.handlers.read_file, c.context); }},
    {"write_file", [](const Call& c) { return file_tool<WriteFileInput>(c, c.handlers.write_file, c.context); }},
    {"edit_file", [](const Call& c) { return file_tool<EditFileInput>(c, c.handlers.edit_file, c.context); }},
    {"glob_search",
     [](const Call& c) { return file_tool<GlobSearchInputValue>(c, c.handlers.glob_search, c.abort, c.context); }},
    {"grep_search",
     [](const Call& c) { return file_tool<GrepSearchInput>(c, c.handlers.grep_search, c.abort, c.context); }},
    {"WebFetch", [](const Call& c) { return read_and_run<WebFetchInput>(c, c.handlers.web_fetch); }},
    {"WebSearch", [](const Call& c) { return read_and_run<WebSearchInput>(c, c.handlers.web_search); }},
    {"TodoWrite", [](const Call& c) { return read_and_run<TodoWriteInput>(c, c.handlers.todo_write, c.context); }},
    {"Skill", [](const Call& c) { return read_and_run<SkillInput>(c, c.handlers.skill, c.context); }},
    {"Agent", [](const Call& c) { return read_and_run<AgentInput>(c, c.handlers.agent, c.context); }},
    {"ToolSearch",
     [](const Call& c) -> ToolResult {
       // Runs run_tool_search directly. There is no slot to test, so this tool is present whatever
       // the handler table contains.
       auto record = json::from_value<ToolSearchInput>(c.input);
       if (!record) return tool_failure(std::move(record.error()));
       return run_tool_search(*record);
     }},
    {"NotebookEdit",
     [](const Call& c) { return read_and_run<NotebookEditInput>(c, c.handlers.notebook_edit, c.context); }},
    {"Sleep",
     [](const Call& c) -> ToolResult {
       // Written out because the handler takes the abort first and then the bare duration, whereas
       // read_and_run would pass the whole record first.
       auto record = json::from_value<SleepInput>(c.input);
       if (!record) return tool_failure(std::move(record.error()));
       if (!c.handlers.sleep) return unavailable(c.name);
       return c.handlers.sleep(c.abort, record->duration_ms);
     }},
    {"SendUserMessage", [](const Call& c) { return read_and_run<BriefInput>(c, c.handlers.brief); }},
    {"Brief", [](const Call& c) { return read_and_run<BriefInput>(c, c.handlers.brief); }},
    {"Config", [](const Call& c) { return read_and_run<ConfigInput>(c, c.handlers.config, c.context); }},
    {"EnterPlanMode",
     [](const Call& c) -> ToolResult {
       // The record is read only to validate the input; the handler receives the context alone. An
       // unreadable input therefore stops the call before the mode can change.
       auto record = json::from_value<EnterPlanModeInput>(c.input);
       if (!record) return tool_failure(std::move(record.error()));
       if (!c.handlers.enter_plan_mode) return unavailable(c.name);
       return c.handlers.enter_plan_mode(c.context);
     }},
    {"ExitPlanMode",
     [](const Call& c) -> ToolResult {
       // As for EnterPlanMode, the input is validated and then dropped.
       auto record = json::from_value<ExitPlanModeInput>(c.input);
       if (!record) return tool_failure(std::move(record.error()));
       if (!c.handlers.exit_plan_mode) return unavailable(c.name);
       return c.handlers.exit_plan_mode(c.context);
     }},
    {"StructuredOutput",
     [](const Call& c) -> ToolResult {
       // An array, a string or null is refused here with the reader's type error; an object goes
       // through with its keys unexamined.
       if (!c.input.is_object()) return tool_failure(json::invalid_type(c.input, "a map"));
       return whole_input(c, c.handlers.structured_output);
     }},
    {"REPL", [](const Call& c) { return read_and_run<ReplInput>(c, c.handlers.repl, c.abort, c.context); }},
    {"PowerShell",
     [](const Call& c) {
       return shell_tool<PowerShellInput>(
           c, c.handlers.powershell,
           [&c](std::string_view cmd) { return classify_powershell_permission(cmd, workspace_of(c.context)); });
     }},
    {"AskUserQuestion",
     [](const Call& c) { return read_and_run<AskUserQuestionInput>(c, c.handlers.ask_user_question); }},
    {"TaskCreate", [](const Call& c) { return read_and_run<TaskCreateInput>(c, c.handlers.task_create); }},
    {"TaskGet", [](const Call& c) { return read_and_run<TaskIdInput>(c, c.handlers.task_get, c.context); }},
    {"TaskList",
     [](const Call& c) -> ToolResult {
       // The input is handed on without being read into a record, so no shape is refused here:
       // `{}`, null or an array each reach the handler.
       if (!c.handlers.task_list) return unavailable(c.name);
       return c.handlers.task_list(api::types::JsonValue(c.input), c.context);
     }},
    {"TaskStop", [](const Call& c) { return read_and_run<TaskIdInput>(c, c.handlers.task_stop); }},
    {"TaskUpdate", [](const Call& c) { return read_and_run<TaskUpdateInput>(c, c.handlers.task_update); }},
    {"TaskOutput",
     [](const Call& c) { return read_and_run<TaskOutputInput>(c, c.handlers.task_output, c.abort, c.context); }},
    {"CronCreate",
     [](const Call& c) -> ToolResult {
       // The switch comes first, then the reading, then the run. The cron functions are called
       // directly, not through slots, so this switch is what turns them off for a session.
       if (cron_tools_disabled()) return tool_failure(std::string(kCronDisabled));
       auto record = json::from_value<CronCreateInput>(c.input);
       if (!record) return tool_failure(std::move(record.error()));
       return run_cron_create(std::move(*record));
     }},
    {"CronDelete",
     [](const Call& c) -> ToolResult {
       // Same order as CronCreate: with the switch off, a missing or malformed field is not
       // reported.
       if (cron_tools_disabled()) return tool_failure(std::string(kCronDisabled));
       auto record = json::from_value<CronDeleteInput>(c.input);
       if (!record) return tool_failure(std::move(record.error()));
       return run_cron_delete(std::move(*record));
     }},
    {"CronList",
     [](const Call& c) -> ToolResult {
       // No record is read, so once past the switch the input reaches run_cron_list in whatever
       // shape it came.
       if (cron_tools_disabled()) return tool_failure(std::string(kCronDisabled));
       return run_cron_list(api::types::JsonValue(c.input));
     }},
    {"SendMessage",
     [](const Call& c) { return read_and_run<SendMessageInput>(c, c.handlers.send_message, c.context); }},
    {"LSP", [](const Call& c) { return read_and_run<LspInput>(c, c.handlers.lsp); }},
    {"ListMcpResources",
     [](const Call& c) { return read_and_run<McpResourceInput>(c, c.handlers.list_mcp_resources); }},
    {"ReadMcpResource", [](const Call& c) { return read_and_run<McpResourceInput>(c, c.handlers.read_mcp_resource); }},
    {"McpAuth", [](const Call& c) { return read_and_run<McpAuthInput>(c, c.handlers.mcp_auth); }},
    {"MCP", [](const Call& c) { return read_and_run<McpToolInput>(c, c.handlers.mcp_tool); }},
}};

}  // namespace

// Adds only the gate. It stands before the table lookup, so a name the gate turns down gets the
// coordinator text even if no row has that name. Past it, both entry points behave alike.
ToolResult execute_tool_with_enforcer(const ToolHandlers& handlers, const ToolPermissionEnforcer* enforcer,
                                      std::string_view name, const nlohmann::json& input, Abort abort,
                                      CallContext context) {
  if (!is_tool_allowed_in_coordinator_mode(handlers, name)) {
    return tool_failure(fmt::format(
        "tool `{}` is not available in coordinator mode; delegate write-side work to a worker via `Agent(...)` "
        "(or use SendMessage to continue an existing worker).",
        name));
  }
  return execute_tool_ungated(handlers, enforcer, name, input, abort, context);
}

// Looks for a length refusal first, so such a call reaches neither the enforcer nor a handler and
// is answered with the size, not with a complaint about its fields. Then comes the row, and last
// the unknown-name error.
ToolResult execute_tool_ungated(const ToolHandlers& handlers, const ToolPermissionEnforcer* enforcer,
                                std::string_view name, const nlohmann::json& input, Abort abort, CallContext context) {
  // A write_file or edit_file call refused by its length as it streamed in
  // (api/tool_input_cap.h) gets the reason, whichever executor runs it.
  if (auto refused = refused_input_error(name, input)) return tool_failure(std::move(*refused));
  // Names are compared exactly and with case: "bash" finds its row, "Bash" ends in the error
  // below. A new tool needs a row here, and the array's size must grow with it.
  for (const DispatchEntry& e : kDispatchTable)
    if (e.name == name) return e.run(Call{handlers, enforcer, name, input, abort, &context});
  return tool_failure(fmt::format("unsupported tool: {}", name));
}

// Passes no mode, so the enforcer decides from the name and input alone; the file tools use this
// form.
std::expected<void, std::string> enforce_permission_check(const ToolPermissionEnforcer& enforcer,
                                                          std::string_view name, const nlohmann::json& input) {
  return enforcer.check(name, json::dump(input));
}

// For callers that have worked out the required mode themselves, as shell_tool does from the
// command.
std::expected<void, std::string> maybe_enforce_permission_check_with_mode(
    const ToolPermissionEnforcer* enforcer, std::string_view name, const nlohmann::json& input,
    runtime::permissions::PermissionMode required) {
  if (enforcer == nullptr) return {};
  return enforcer->check_with_required_mode(name, json::dump(input), required);
}

// nlohmann::json keeps object keys sorted, so the text lists them alphabetically, not in the order
// they were set.
std::expected<std::string, std::string> to_pretty_json(const nlohmann::json& value) {
  return json::dump(value, json::Layout::pretty);
}

// This overload keeps insertion order. Converting an ordered value to nlohmann::json before the
// call would lose that order.
std::expected<std::string, std::string> to_pretty_json(const nlohmann::ordered_json& value) {
  return json::dump(value, json::Layout::pretty);
}

}  // namespace tools
