// The handler slots that dispatch calls, one per built-in tool.
//
// Handlers live with the subsystems that own them (workspace operations,
// web and state tools, sub-agents, tasks, MCP, LSP); each installs its
// function into its slot of a table before the first tool call:
//
//   table.repl = [](tools::ReplInput in, const support::AbortSignal* abort) {
//     return execute_repl(std::move(in), abort);
//   };
//
// There is no process-wide table: each session builds its own, and a tool
// registry is made with the table it dispatches through, so an agent and its
// sub-agents may run different handler sets. A slot left empty makes its
// tool answer "<tool> is not available in this build yet" (after the usual
// checks and the reading of its input). Slots are read without a lock: fill a table before dispatch
// runs on it from other threads.
// ToolSearch and the cron tools need nothing from outside this library and
// have no slot: dispatch calls them directly.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "api/types.h"
#include "support/workspace.h"
#include "tools/interaction_inputs.h"
#include "tools/state_inputs.h"
#include "tools/task_inputs.h"
#include "tools/workspace_inputs.h"

namespace support {
class AbortSignal;
}  // namespace support

namespace runtime::conversation {
struct ToolDispatchContext;
}  // namespace runtime::conversation

namespace tools {

// A tool call's outcome: the output text, or the error text for the model.
using ToolResult = std::expected<std::string, std::string>;

template <class... Args>
using Handler = std::function<ToolResult(Args...)>;

using Abort = const support::AbortSignal*;
using DispatchContext = const runtime::conversation::ToolDispatchContext*;
// What the dispatch entry points take: a call always has a context.
using CallContext = const runtime::conversation::ToolDispatchContext&;

// The handlers that resolve paths or start processes take the call's
// context (never null): its workspace (workspace_of) is where they do so.
struct ToolHandlers {
  Handler<BashCommandInput, Abort, DispatchContext> bash;  // the context carries the progress observer
  Handler<ReadFileInput, DispatchContext> read_file;
  Handler<WriteFileInput, DispatchContext> write_file;
  Handler<EditFileInput, DispatchContext> edit_file;
  Handler<GlobSearchInputValue, Abort, DispatchContext> glob_search;
  Handler<GrepSearchInput, Abort, DispatchContext> grep_search;
  Handler<WebFetchInput> web_fetch;
  Handler<WebSearchInput> web_search;
  Handler<TodoWriteInput, DispatchContext> todo_write;
  Handler<SkillInput, DispatchContext> skill;
  Handler<AgentInput, DispatchContext> agent;
  Handler<NotebookEditInput, DispatchContext> notebook_edit;
  Handler<Abort, std::uint64_t> sleep;  // the abort signal and duration_ms
  Handler<BriefInput> brief;            // SendUserMessage and Brief
  Handler<ConfigInput, DispatchContext> config;
  Handler<DispatchContext> enter_plan_mode;
  Handler<DispatchContext> exit_plan_mode;
  // The input object (keys in ascending byte order).
  Handler<api::types::JsonValue> structured_output;
  Handler<ReplInput, Abort, DispatchContext> repl;
  Handler<PowerShellInput, Abort, DispatchContext> powershell;
  Handler<AskUserQuestionInput> ask_user_question;
  Handler<TaskCreateInput> task_create;
  Handler<TaskIdInput, DispatchContext> task_get;
  Handler<api::types::JsonValue, DispatchContext> task_list;  // the call's input as it came
  Handler<TaskIdInput> task_stop;
  Handler<TaskUpdateInput> task_update;
  Handler<TaskOutputInput, Abort, DispatchContext> task_output;  // the abort signal ends a blocking wait
  Handler<SendMessageInput, DispatchContext> send_message;
  Handler<LspInput> lsp;
  Handler<McpResourceInput> list_mcp_resources;
  Handler<McpResourceInput> read_mcp_resource;
  Handler<McpAuthInput> mcp_auth;
  Handler<McpToolInput> mcp_tool;

  // Coordinator mode's gate: whether a tool may run. Empty (until the
  // coordination layer installs its gate) lets every tool through, as with
  // coordinator mode off.
  std::function<bool(std::string_view tool_name)> is_tool_allowed_in_coordinator_mode;
};

// The workspace of a call. Dispatch always hands its handlers the call's
// context (the entry points take it by reference), so `context` is never null.
const support::Workspace& workspace_of(DispatchContext context);

// The gate of `handlers`, answering true while no gate is installed.
bool is_tool_allowed_in_coordinator_mode(const ToolHandlers& handlers, std::string_view tool_name);

}  // namespace tools
