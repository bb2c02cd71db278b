/*
 * Holds a fixed table of built-in tools, each row joining a name, a description, a schema-building
 * function, a permission and traits, and hands out filtered lists made from it. Small helpers
 * compose JSON Schema fragments, which the per-tool functions assemble into one schema each. Those
 * functions run once, on the first request for specs, and the results are cached in table order,
 * so index i of the cache belongs to row i. The lists of names, permissions and specs drop the
 * cron tools when an environment variable says so, which is checked anew on each call.
 */
#include "tools/tool_catalogue.h"

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/text.h"

namespace tools {
namespace {

using Props = std::initializer_list<std::pair<const char*, nlohmann::json>>;

// ---- schema pieces ---------------------------------------------------------
// nlohmann::json keeps object keys sorted, which is the order the schemas are
// written in; arrays (required, enum, type lists) keep the order given here.

nlohmann::json typed(const char* type) {
  nlohmann::json j = nlohmann::json::object();
  j["type"] = type;
  return j;
}
nlohmann::json string_prop() { return typed("string"); }
nlohmann::json boolean_prop() { return typed("boolean"); }
// The minimum is inclusive: 0 admits zero, as for the offsets, and 1 demands a positive number, as
// for the command timeouts. No upper bound is stated.
nlohmann::json integer_prop(int minimum) {
  nlohmann::json j = typed("integer");
  j["minimum"] = minimum;
  return j;
}
nlohmann::json strings_prop() {
  nlohmann::json j = typed("array");
  j["items"] = string_prop();
  return j;
}
nlohmann::json array_prop(nlohmann::json items) {
  nlohmann::json j = typed("array");
  j["items"] = std::move(items);
  return j;
}
// The values keep the order given. The key is set to an array before the loop, so even an empty
// list would give an empty array.
nlohmann::json enum_prop(std::initializer_list<const char*> values) {
  nlohmann::json j = string_prop();
  j["enum"] = nlohmann::json::array();
  for (const char* v : values) j["enum"].push_back(v);
  return j;
}
nlohmann::json described(nlohmann::json j, const char* description) {
  j["description"] = description;
  return j;
}
// A Props list refers to a temporary array that lives until the end of the calling expression, so
// it is read here and must not be stored. Its elements are const, so each schema is copied, even
// one that was moved into the list. A repeated name would keep the last schema.
nlohmann::json properties(Props props) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, schema] : props) j[name] = schema;
  return j;
}

// How additionalProperties is written: false, true, or no key at all. Under JSON Schema a missing
// key lets extra properties through, so unstated is as lenient as allowed but leaves the schema
// silent on it.
enum class Extra { forbidden, allowed, unstated };

// An object schema; `required` is left out when empty.
nlohmann::json object_schema(Props props, std::initializer_list<const char*> required, Extra extra = Extra::forbidden) {
  // With properties path and content and path required, the result has type, properties, required
  // ["path"] and additionalProperties false. Names in required are not checked against the
  // properties, so a misspelt one would demand a property the schema does not describe.
  nlohmann::json j = typed("object");
  j["properties"] = properties(props);
  if (required.size() > 0) {
    j["required"] = nlohmann::json::array();
    for (const char* r : required) j["required"].push_back(r);
  }
  if (extra != Extra::unstated) j["additionalProperties"] = (extra == Extra::allowed);
  return j;
}

// Shared by the bash and PowerShell schemas; the REPL schema has its own wording for the same
// default.
constexpr const char* kTimeoutText = "Maximum milliseconds to wait before interrupting the command (default 120000).";

// ---- the schemas, in catalogue order ------------------------------------------

nlohmann::json bash_schema() {
  // Just the command is required. The order of the properties here has no effect on the output,
  // since keys are sorted: "allowedMounts" comes out before "command" although it is written last.
  return object_schema(
      {{"command", string_prop()},
       {"timeout", described(integer_prop(1), kTimeoutText)},
       {"description", string_prop()},
       {"run_in_background", boolean_prop()},
       {"dangerouslyDisableSandbox", boolean_prop()},
       {"namespaceRestrictions", boolean_prop()},
       {"isolateNetwork", boolean_prop()},
       {"filesystemMode", enum_prop({"off", "workspace-only", "allow-list"})},
       {"allowedMounts", strings_prop()}},
      {"command"});
}

nlohmann::json read_file_schema() {
  // An offset may be 0, while a limit must be at least 1, so a limit of zero does not match the
  // schema.
  return object_schema({{"path", string_prop()}, {"offset", integer_prop(0)}, {"limit", integer_prop(1)}}, {"path"});
}

nlohmann::json write_file_schema() {
  return object_schema({{"path", string_prop()}, {"content", string_prop()}}, {"path", "content"});
}

nlohmann::json edit_file_schema() {
  return object_schema({{"path", string_prop()},
                        {"old_string", string_prop()},
                        {"new_string", string_prop()},
                        {"replace_all", boolean_prop()}},
                       {"path", "old_string", "new_string"});
}

nlohmann::json glob_search_schema() {
  return object_schema({{"pattern", string_prop()}, {"path", string_prop()}}, {"pattern"});
}

nlohmann::json grep_search_schema() {
  // The keys that start with a dash are literal property names, so the code that parses the input
  // has to use the same spelling. output_mode is a plain string here, not an enum, so the schema
  // does not restrict its values.
  return object_schema({{"pattern", string_prop()},
                        {"path", string_prop()},
                        {"glob", string_prop()},
                        {"output_mode", string_prop()},
                        {"-B", integer_prop(0)},
                        {"-A", integer_prop(0)},
                        {"-C", integer_prop(0)},
                        {"context", integer_prop(0)},
                        {"-n", boolean_prop()},
                        {"-i", boolean_prop()},
                        {"type", string_prop()},
                        {"head_limit", integer_prop(1)},
                        {"offset", integer_prop(0)},
                        {"multiline", boolean_prop()}},
                       {"pattern"});
}

nlohmann::json web_fetch_schema() {
  nlohmann::json url = string_prop();
  url["format"] = "uri";
  return object_schema({{"url", url}, {"prompt", string_prop()}}, {"url", "prompt"});
}

nlohmann::json web_search_schema() {
  nlohmann::json query = string_prop();
  // A one-character query fails the schema, "ab" passes.
  query["minLength"] = 2;
  return object_schema(
      {{"query", query}, {"allowed_domains", strings_prop()}, {"blocked_domains", strings_prop()}}, {"query"});
}

nlohmann::json todo_write_schema() {
  // All three fields are required in an item. The schema sets no minimum for the list or the
  // texts; empty lists and blank texts are refused later, in run_todo_write.
  nlohmann::json item = object_schema({{"content", string_prop()},
                                       {"activeForm", string_prop()},
                                       {"status", enum_prop({"pending", "in_progress", "completed"})}},
                                      {"content", "activeForm", "status"});
  return object_schema({{"todos", array_prop(std::move(item))}}, {"todos"});
}

nlohmann::json skill_schema() { return object_schema({{"skill", string_prop()}, {"args", string_prop()}}, {"skill"}); }

nlohmann::json agent_schema() {
  return object_schema(
      {{"description", described(string_prop(), "A short (3-5 word) description of the task")},
       {"prompt", described(string_prop(), "The full task prompt for the agent")},
       {"subagent_type",
        described(string_prop(),
                  "Agent type specialization: general-purpose (default), Explore (read-only research), Plan "
                  "(planning), Verification (bash + read), velq-guide, statusline-setup.")},
       {"name", described(string_prop(), "Optional human-readable label for this agent")},
       {"model", described(string_prop(), "Model ID override; defaults to the system default")},
       {"run_in_background",
        described(boolean_prop(),
                  "When true (default), launch async and retrieve result later with TaskOutput(agent_id=..., "
                  "block=true). When false, run synchronously and return the result.")},
       {"auth_mode", described(enum_prop({"api-key", "proxy", "subscription"}),
                               "Explicit auth mode for the subagent. Overrides auto-detection from config.")},
       {"permission_mode",
        described(enum_prop({"bubble"}),
                  "Permission escalation mode. `bubble` (the default and only currently-supported value) routes "
                  "any permission prompt the sub-agent would show up to the parent process's terminal/ACP "
                  "prompter \u2014 the parent human (or the driving ACP client) approves on the sub-agent's "
                  "behalf. Reserved for future modes.")}},
      {"description", "prompt"});
}

nlohmann::json tool_search_schema() {
  return object_schema({{"query", string_prop()}, {"max_results", integer_prop(1)}}, {"query"});
}

nlohmann::json notebook_edit_schema() {
  // Only the path is required; the schema does not tie cell_id or new_source to an edit_mode, so
  // checking such combinations is left to the handler.
  return object_schema({{"notebook_path", string_prop()},
                        {"cell_id", string_prop()},
                        {"new_source", string_prop()},
                        {"cell_type", enum_prop({"code", "markdown"})},
                        {"edit_mode", enum_prop({"replace", "insert", "delete"})}},
                       {"notebook_path"});
}

nlohmann::json sleep_schema() { return object_schema({{"duration_ms", integer_prop(0)}}, {"duration_ms"}); }

nlohmann::json send_user_message_schema() {
  return object_schema({{"message", string_prop()},
                        {"attachments", strings_prop()},
                        {"status", enum_prop({"normal", "proactive"})}},
                       {"message", "status"});
}

nlohmann::json config_schema() {
  nlohmann::json value = nlohmann::json::object();
  // A type list means any one of the three matches: "dark", true and 5 pass, while null, arrays
  // and objects do not. value is optional, so a call can name a setting alone.
  value["type"] = nlohmann::json::array({"string", "boolean", "number"});
  return object_schema({{"setting", string_prop()}, {"value", value}}, {"setting"});
}

// No properties and no extras: the empty object is the one object that matches.
nlohmann::json enter_plan_mode_schema() { return object_schema({}, {}); }
nlohmann::json exit_plan_mode_schema() { return object_schema({}, {}); }

nlohmann::json structured_output_schema() {
  // Built by hand because object_schema would add an empty properties object. Any object at all
  // matches this one.
  nlohmann::json j = typed("object");
  j["additionalProperties"] = true;
  return j;
}

nlohmann::json repl_schema() {
  return object_schema(
      {{"code", string_prop()},
       {"language", string_prop()},
       {"timeout_ms",
        described(integer_prop(1), "Maximum milliseconds to wait before interrupting execution (default 120000).")}},
      {"code", "language"});
}

nlohmann::json power_shell_schema() {
  return object_schema({{"command", string_prop()},
                        {"timeout", described(integer_prop(1), kTimeoutText)},
                        {"description", string_prop()},
                        {"run_in_background", boolean_prop()}},
                       {"command"});
}

nlohmann::json ask_user_question_schema() {
  nlohmann::json option = object_schema({{"label", string_prop()},
                                         {"value", string_prop()},
                                         {"description", string_prop()},
                                         {"recommended", boolean_prop()}},
                                        {"label", "value"});
  // options is not required, so a question of kind "text" can leave it out. The schema does not
  // demand options for the select kinds either.
  nlohmann::json question = object_schema({{"id", string_prop()},
                                           {"prompt", string_prop()},
                                           {"kind", enum_prop({"single_select", "multi_select", "text", "boolean"})},
                                           {"required", boolean_prop()},
                                           {"allowCustomInput", boolean_prop()},
                                           {"customInputHint", string_prop()},
                                           {"options", array_prop(std::move(option))}},
                                          {"id", "prompt"});
  // Nothing is required and additionalProperties is left out, so both input forms pass: question
  // with options as plain strings, or questions with structured entries whose options are objects.
  return object_schema({{"title", string_prop()},
                        {"description", string_prop()},
                        {"question", string_prop()},
                        {"options", strings_prop()},
                        {"questions", array_prop(std::move(question))}},
                       {}, Extra::unstated);
}

nlohmann::json task_create_schema() {
  return object_schema({{"prompt", string_prop()}, {"description", string_prop()}}, {"prompt"});
}

// One schema serves both TaskGet and TaskStop, so a field added here shows up in both tools.
nlohmann::json task_id_schema() { return object_schema({{"task_id", string_prop()}}, {"task_id"}); }
nlohmann::json task_get_schema() { return task_id_schema(); }
nlohmann::json task_stop_schema() { return task_id_schema(); }

nlohmann::json task_list_schema() {
  return object_schema({{"backgrounded_only",
                         described(boolean_prop(),
                                   "When true, `background_agents` includes only sub-agents whose status is "
                                   "`backgrounded` or `running`. Defaults to false (all statuses).")}},
                       {});
}

nlohmann::json task_update_schema() {
  return object_schema({{"task_id", string_prop()}, {"message", string_prop()}}, {"task_id", "message"});
}

nlohmann::json task_output_schema() {
  // Neither id is required because either will do; run_task_output refuses a call with none. The
  // 60000 in the text is the fallback of task_output_max_timeout_ms, so the two have to change
  // together. A timeout of 0 is allowed.
  return object_schema(
      {{"task_id", described(string_prop(), "ID of a TaskRegistry task to retrieve output from")},
       {"agent_id", described(string_prop(), "ID of a background agent launched with Agent(run_in_background=true)")},
       {"block", described(boolean_prop(), "When true (default), wait until the agent finishes before returning")},
       {"timeout_ms",
        described(integer_prop(0),
                  "Maximum milliseconds to wait when block=true (default 30000, capped at 60000). On timeout the "
                  "response has retrieval_status=\"timeout\" \u2014 re-call to keep waiting.")}},
      {});
}

nlohmann::json cron_create_schema() {
  return object_schema({{"schedule", string_prop()}, {"prompt", string_prop()}, {"description", string_prop()}},
                       {"schedule", "prompt"});
}

nlohmann::json cron_delete_schema() { return object_schema({{"cron_id", string_prop()}}, {"cron_id"}); }

nlohmann::json cron_list_schema() { return object_schema({}, {}); }

nlohmann::json send_message_schema() {
  // The object variant of a message. type alone is required, and the schema does not tie the other
  // fields to a particular type: approve also passes with a shutdown_request.
  nlohmann::json structured =
      object_schema({{"type", enum_prop({"shutdown_request", "shutdown_response", "plan_approval_response"})},
                     {"request_id", string_prop()},
                     {"approve", boolean_prop()},
                     {"reason", string_prop()},
                     {"feedback", string_prop()}},
                    {"type"}, Extra::unstated);
  nlohmann::json message = nlohmann::json::object();
  message["description"] = "Plain text (string) or a structured message object.";
  // The wrapper carries no type of its own, because its two variants have different ones. oneOf
  // demands exactly one match, which can hold here since no value is both a string and an object.
  message["oneOf"] = nlohmann::json::array({string_prop(), std::move(structured)});
  // summary is not in required because the need for it depends on message being a string; its
  // description is where the model learns that.
  return object_schema(
      {{"to", described(string_prop(), "Recipient: teammate name, or \"*\" for broadcast to all teammates.")},
       {"summary", described(string_prop(),
                             "A 5-10 word summary shown as a preview in the UI (required when message is a string).")},
       {"message", std::move(message)},
       {"sender", described(string_prop(), "Optional sender name; defaults to \"team-lead\" for the main agent.")}},
      {"to", "message"});
}

nlohmann::json lsp_schema() {
  // Only action is required, and the schema does not say which other fields go with which action.
  // line and character may be 0.
  return object_schema({{"action", enum_prop({"symbols", "references", "diagnostics", "definition", "hover"})},
                        {"path", string_prop()},
                        {"line", integer_prop(0)},
                        {"character", integer_prop(0)},
                        {"query", string_prop()}},
                       {"action"});
}

nlohmann::json list_mcp_resources_schema() { return object_schema({{"server", string_prop()}}, {}); }

nlohmann::json read_mcp_resource_schema() {
  return object_schema({{"server", string_prop()}, {"uri", string_prop()}}, {"uri"});
}

nlohmann::json mcp_auth_schema() { return object_schema({{"server", string_prop()}}, {"server"}); }

nlohmann::json mcp_schema() {
  // arguments is any object: its shape belongs to the tool being called, which this table cannot
  // know. It is optional, so a tool without parameters can be called without it.
  return object_schema({{"server", string_prop()}, {"tool", string_prop()}, {"arguments", typed("object")}},
                       {"server", "tool"});
}

// ---- the catalogue -------------------------------------------------------------

struct CatalogueEntry {
  // The views point at string literals, so they stay valid for the whole run and can be handed out
  // without copying. Names are compared exactly, including case.
  std::string_view name;
  std::string_view description;
  // A function pointer, because the table is constexpr and an allocating json value could not be
  // stored in it. The array's size is written as 37: adding a row means raising it, and raising it
  // without a row would leave an entry with a null pointer that catalogue_schemas would call.
  nlohmann::json (*schema)();
  PermissionMode required_permission;
  // The default initialiser lets a row end after the permission, which gives it default traits.
  // Rows that state traits use designated initialisers, which must follow the order in which
  // ToolTraits declares its members.
  ToolTraits traits{};
};

// clang-format off
constexpr std::array<CatalogueEntry, 37> kCatalogue{{
    {"bash",
     "Execute a shell command in the current workspace.",
     &bash_schema, PermissionMode::DangerFullAccess},
    {"read_file",
     "Read a text file from the workspace.",
     &read_file_schema, PermissionMode::ReadOnly},
    {"write_file",
     "Write a text file in the workspace.",
     &write_file_schema, PermissionMode::WorkspaceWrite},
    {"edit_file",
     "Replace text in a workspace file.",
     &edit_file_schema, PermissionMode::WorkspaceWrite},
    {"glob_search",
     "Find files by glob pattern.",
     &glob_search_schema, PermissionMode::ReadOnly},
    {"grep_search",
     "Search file contents with a regex pattern.",
     &grep_search_schema, PermissionMode::ReadOnly},
    {"WebFetch",
     "Fetch a URL and return its readable text: HTML becomes one line per heading, paragraph or list item, with "
     "scripts, styles and hidden parts left out and link targets after the link text. The prompt picks the shape of "
     "the answer: a prompt naming the title gives the page title, one asking for a summary a longer preview, any "
     "other the start of the text. No model reads the page: draw your own conclusions from the text.",
     &web_fetch_schema, PermissionMode::ReadOnly},
    {"WebSearch",
     "Search the web for current information and return cited results.",
     &web_search_schema, PermissionMode::ReadOnly},
    {"TodoWrite",
     "Update the structured task list for the current session.",
     &todo_write_schema, PermissionMode::WorkspaceWrite},
    {"Skill",
     "Load a local skill definition and its instructions.",
     &skill_schema, PermissionMode::ReadOnly},
    {"Agent",
     "Launch a specialized agent task. By default runs in the background and returns immediately. Set run_in_background=false to run synchronously. Use TaskOutput(agent_id=..., block=true) to await a background agent.",
     &agent_schema, PermissionMode::DangerFullAccess},
    {"ToolSearch",
     "Search for deferred or specialized tools by exact name or keywords.",
     &tool_search_schema, PermissionMode::ReadOnly, {.searches_session_tools = true}},
    {"NotebookEdit",
     "Replace, insert, or delete a cell in a Jupyter notebook.",
     &notebook_edit_schema, PermissionMode::WorkspaceWrite},
    {"Sleep",
     "Wait for a specified duration without holding a shell process.",
     &sleep_schema, PermissionMode::ReadOnly},
    {"SendUserMessage",
     "Send a message to the user.",
     &send_user_message_schema, PermissionMode::ReadOnly},
    {"Config",
     "Get or set Velloq settings.",
     &config_schema, PermissionMode::WorkspaceWrite},
    {"EnterPlanMode",
     "Enable a worktree-local planning mode override and remember the previous local setting for ExitPlanMode.",
     &enter_plan_mode_schema, PermissionMode::WorkspaceWrite, {.switches_plan_mode = true}},
    {"ExitPlanMode",
     "Restore or clear the worktree-local planning mode override created by EnterPlanMode.",
     &exit_plan_mode_schema, PermissionMode::ReadOnly, {.reviewed_as_plan = true, .switches_plan_mode = true}},
    {"StructuredOutput",
     "Return structured output in the requested format.",
     &structured_output_schema, PermissionMode::ReadOnly},
    {"REPL",
     "Execute code in a REPL-like subprocess.",
     &repl_schema, PermissionMode::DangerFullAccess},
    {"PowerShell",
     "Execute a PowerShell command with optional timeout.",
     &power_shell_schema, PermissionMode::DangerFullAccess},
    {"AskUserQuestion",
     "Ask the user structured questions and wait for their response. Use this tool whenever you need user preferences, configuration values, first-run setup answers, or any other structured input. Prefer title/description/questions[] for multi-step forms; simple legacy question/options is still accepted. Do not ask numbered setup questions directly in plain assistant text when this tool is available.",
     &ask_user_question_schema, PermissionMode::ReadOnly, {.asks_the_user = true}},
    {"TaskCreate",
     "Record a task in this session's task list (no process is started; use Agent to run work in the background).",
     &task_create_schema, PermissionMode::DangerFullAccess},
    {"TaskGet",
     "Get the status and details of a background task by ID.",
     &task_get_schema, PermissionMode::ReadOnly},
    {"TaskList",
     "List all background tasks and background sub-agents with their current status. Sub-agents come from the Agent tool and appear under `background_agents` in the response. Use `backgrounded_only=true` to narrow to sub-agents whose status is `backgrounded` or `running` — the useful set when the coordinator wants to switch between live workers.",
     &task_list_schema, PermissionMode::ReadOnly},
    {"TaskStop",
     "Stop a task by ID.",
     &task_stop_schema, PermissionMode::DangerFullAccess},
    {"TaskUpdate",
     "Send a message or update to a task.",
     &task_update_schema, PermissionMode::DangerFullAccess},
    {"TaskOutput",
     "Retrieve output from a background task or agent. Use task_id for TaskRegistry tasks. Use agent_id to retrieve (and optionally await) a background agent launched with Agent(run_in_background=true). Set block=true to wait until the agent finishes. A single blocking call waits at most 60000 ms (clamped); if the agent is still running it returns retrieval_status=\"timeout\" — call TaskOutput again to keep waiting.",
     &task_output_schema, PermissionMode::ReadOnly},
    {"CronCreate",
     "Create a scheduled recurring task.",
     &cron_create_schema, PermissionMode::DangerFullAccess},
    {"CronDelete",
     "Delete a scheduled recurring task by ID.",
     &cron_delete_schema, PermissionMode::DangerFullAccess},
    {"CronList",
     "List all scheduled recurring tasks.",
     &cron_list_schema, PermissionMode::ReadOnly},
    {"SendMessage",
     "Send a message to another agent teammate via the workspace mailbox. Recipients receive one JSONL line at <workspace>/.velloq-inbox/<recipient>.jsonl. Set `to` to a bare teammate name or \"*\" for broadcast. `message` is either a plain string (requires `summary`) or a structured object {type: shutdown_request|shutdown_response|plan_approval_response, ...}. Structured messages CANNOT be broadcast (`to: \"*\"`). Live delivery: `shutdown_request` calls abort() on the target subagent's HookAbortSignal via the process-wide agent-abort registry, so an in-process background subagent stops on its next tool-loop check. Plain-text messages are written to disk for observability but consumption by a running subagent requires the multi-turn subagent loop (deferred).",
     &send_message_schema, PermissionMode::WorkspaceWrite},
    {"LSP",
     "Query Language Server Protocol for code intelligence (symbols, references, diagnostics).",
     &lsp_schema, PermissionMode::ReadOnly},
    {"ListMcpResources",
     "List available resources from connected MCP servers.",
     &list_mcp_resources_schema, PermissionMode::ReadOnly},
    {"ReadMcpResource",
     "Read a specific resource from an MCP server by URI.",
     &read_mcp_resource_schema, PermissionMode::ReadOnly},
    {"McpAuth",
     "Authenticate with an MCP server that requires OAuth or credentials.",
     &mcp_auth_schema, PermissionMode::DangerFullAccess},
    {"MCP",
     "Execute a tool provided by a connected MCP server.",
     &mcp_schema, PermissionMode::DangerFullAccess},
}};
// clang-format on

}  // namespace

// These six names must agree with the catalogue: deferred_tool_specs removes exactly these, so a
// workspace tool added to the table but not here would be listed as deferred.
bool is_workspace_tool(std::string_view name) {
  return name == "bash" || name == "read_file" || name == "write_file" || name == "edit_file" ||
         name == "glob_search" || name == "grep_search";
}

bool is_cron_tool(std::string_view name) {
  return name == "CronCreate" || name == "CronDelete" || name == "CronList";
}

// Unset, blank, "0" and "false" in any case leave the tools on, also with spaces around them; "1",
// "yes" and even "no" turn them off.
bool cron_tools_disabled() {
  const char* raw = std::getenv("VELLOQ_DISABLE_CRON_TOOLS");
  if (raw == nullptr || !support::text::is_valid_utf8(raw)) return false;
  std::string_view value = support::text::trim_unicode_ws(raw);
  if (value.empty() || value == "0") return false;
  return !support::text::eq_ignore_ascii_case(value, "false");
}

std::vector<std::string_view> mvp_tool_names() {
  // Read once before the loop, so a single list cannot mix two answers.
  const bool drop_cron = cron_tools_disabled();
  std::vector<std::string_view> names;
  names.reserve(kCatalogue.size());
  for (const CatalogueEntry& e : kCatalogue)
    if (!drop_cron || !is_cron_tool(e.name)) names.push_back(e.name);
  return names;
}

// Same rows and order as mvp_tool_names, as long as the switch has not changed between the two
// calls.
std::vector<std::pair<std::string_view, PermissionMode>> mvp_tool_permissions() {
  const bool drop_cron = cron_tools_disabled();
  std::vector<std::pair<std::string_view, PermissionMode>> out;
  out.reserve(kCatalogue.size());
  for (const CatalogueEntry& e : kCatalogue)
    if (!drop_cron || !is_cron_tool(e.name)) out.emplace_back(e.name, e.required_permission);
  return out;
}

namespace {

// Schemas are built only for the rows kept.
// Every entry's schema, built once: the definitions go out with every model
// request, and copying a finished schema costs a fraction of building it.
const std::vector<api::types::JsonValue>& catalogue_schemas() {
  // The static is filled by the first caller, and C++ makes concurrent first callers wait until it
  // is done. It holds all rows, the cron tools included, because the switch can differ from call
  // to call and the indexes must keep matching kCatalogue.
  static const std::vector<api::types::JsonValue> schemas = [] {
    std::vector<api::types::JsonValue> out;
    out.reserve(kCatalogue.size());
    for (const CatalogueEntry& e : kCatalogue) out.emplace_back(e.schema());
    return out;
  }();
  return schemas;
}

// Without a set, no tool is held back by name; with an empty set none passes. Names in the set
// that are not in the table are ignored without an error, and a disabled cron tool stays out even
// when the set names it.
std::vector<ToolSpec> catalogue_specs(const std::optional<std::set<std::string>>& allowed) {
  const bool drop_cron = cron_tools_disabled();
  const auto& schemas = catalogue_schemas();
  std::vector<ToolSpec> specs;
  specs.reserve(kCatalogue.size());
  // An index loop, because schemas[i] has to be paired with row i; skipped rows must still advance
  // i.
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    const CatalogueEntry& e = kCatalogue[i];
    if (drop_cron && is_cron_tool(e.name)) continue;
    // The set holds std::string with the default ordering, so the lookup needs a real string, not
    // a view.
    if (allowed && !allowed->contains(std::string(e.name))) continue;
    // The schema is copied, so the cached one stays untouched whatever the receiver does with its
    // spec.
    specs.push_back(ToolSpec{e.name, e.description, schemas[i], e.required_permission, e.traits});
  }
  return specs;
}

}  // namespace

std::vector<ToolSpec> mvp_tool_specs() { return catalogue_specs(std::nullopt); }

std::vector<ToolSpec> tool_specs_for_allowed_tools(const std::optional<std::set<std::string>>& allowed) {
  return catalogue_specs(allowed);
}

// Searches the table directly, so the cron switch and any allowed set have no influence. The
// linear scan covers 37 rows at most.
ToolTraits builtin_tool_traits(std::string_view name) {
  for (const CatalogueEntry& e : kCatalogue)
    if (e.name == name) return e.traits;
  // A name outside the table gets default traits, the same as a row that states none, so the
  // caller cannot tell the two apart.
  return {};
}

std::vector<ToolSpec> deferred_tool_specs() {
  // Starting from the filtered list keeps disabled cron tools out here too: 37 rows minus 6
  // workspace tools give 31 specs, or 28 with the three cron tools off.
  std::vector<ToolSpec> specs = mvp_tool_specs();
  std::erase_if(specs, [](const ToolSpec& s) { return is_workspace_tool(s.name); });
  return specs;
}

}  // namespace tools
