// The handlers of the bash, PowerShell and REPL tools: they run the
// workspace's shell runners and return the output record as pretty JSON, or
// the error text for the model.
//
//   tools::install_shell_handlers(table);   // into a session's table, before dispatch
#pragma once

#include "tools/tool_handlers.h"

namespace tools {

// Each runs in the call's workspace. With a context whose observer is set,
// the command's progress goes to it; the context's permission mode decides
// the command's confinement (call_confinement.h).
ToolResult run_bash(BashCommandInput input, Abort abort, CallContext call);
ToolResult run_powershell(PowerShellInput input, Abort abort, CallContext call);
ToolResult execute_repl(ReplInput input, Abort abort, CallContext call);

// Puts the three handlers into their slots of `handlers`.
void install_shell_handlers(ToolHandlers& handlers);

}  // namespace tools
