/*
 * Fills a handler table by assigning some slots here and leaving the others to the install
 * functions of their own modules. The lambdas adapt the table's call shapes to the run functions,
 * moving the input on and turning the dispatch context into a workspace where one is needed.
 */
#include "tools/builtin_handlers.h"

#include <utility>

#include "runtime/coordination/coordinator_mode.h"
#include "tools/agents/agent_tool.h"
#include "tools/ask_user_tool.h"
#include "tools/brief_tool.h"
#include "tools/config_tool.h"
#include "tools/file_handlers.h"
#include "tools/lsp_tool.h"
#include "tools/mcp_catalogue_tools.h"
#include "tools/notebook_tool.h"
#include "tools/plan_mode_tool.h"
#include "tools/shell_handlers.h"
#include "tools/structured_output_and_sleep.h"
#include "tools/tasks/send_message.h"
#include "tools/tasks/task_tools.h"
#include "tools/todo_tool.h"
#include "tools/web_fetch.h"

namespace tools {

void install_builtin_handlers(ToolHandlers& h) {
  install_file_handlers(h);
  install_shell_handlers(h);
  install_web_handlers(h);
  // The slot takes the runtime's function itself, so the rule is kept in one place.
  h.is_tool_allowed_in_coordinator_mode = runtime::coordinator_mode::is_tool_allowed_in_coordinator_mode;
  // The workspace is taken from the context on each call, not fixed at installation, and the same
  // holds for the other slots that use workspace_of.
  h.todo_write = [](TodoWriteInput in, DispatchContext c) { return run_todo_write(workspace_of(c), std::move(in)); };
  h.config = [](ConfigInput in, DispatchContext c) { return run_config(workspace_of(c), std::move(in)); };
  h.enter_plan_mode = [](DispatchContext c) { return run_enter_plan_mode(workspace_of(c)); };
  h.exit_plan_mode = [](DispatchContext c) { return run_exit_plan_mode(workspace_of(c)); };
  h.structured_output = [](api::types::JsonValue in) { return run_structured_output(in); };
  h.sleep = [](Abort abort, std::uint64_t ms) { return run_sleep(abort, ms); };
  h.notebook_edit = [](NotebookEditInput in, DispatchContext c) {
    return run_notebook_edit(workspace_of(c), std::move(in));
  };
  h.brief = [](BriefInput in) { return run_brief(std::move(in)); };
  h.lsp = [](LspInput in) { return run_lsp(std::move(in)); };
  install_mcp_catalogue_handlers(h);
  install_agent_tool(h);
  install_task_tools(h);
  install_send_message_tool(h);
  // Without a console: a session that has one installs it in its own table.
  install_ask_user_question(h);
}

}  // namespace tools
