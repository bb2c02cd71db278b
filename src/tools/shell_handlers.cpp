/*
 * Adapts three tool calls to the runtime's runners. The installed lambdas copy the call context
 * into a handler, which builds a request from the input and the call's workspace, runs it, and
 * turns the outcome into pretty text or an error string. The two shell handlers first consult the
 * test-branch check, and bash and the REPL also carry the call's confinement into the run. The
 * handlers share no state of their own.
 */
#include "tools/shell_handlers.h"

#include "runtime/workspace/test_branch.h"

#include <utility>

#include "runtime/conversation/observer.h"
#include "runtime/conversation/tool_executor.h"
#include "runtime/workspace/bash.h"
#include "runtime/workspace/powershell.h"
#include "runtime/workspace/repl_tool.h"
#include "runtime/workspace/shell_runner.h"
#include "tools/call_confinement.h"

namespace tools {

ToolResult run_bash(BashCommandInput input, Abort abort, CallContext call) {
  const DispatchContext context = &call;
  // A whole-workspace test run on a stale branch is refused, not started.
  if (auto refusal = runtime::test_branch::workspace_test_branch_preflight(input.command)) {
    // The refusal leaves as an ordinary result in the same record form as a finished command, not
    // through the error branch.
    return runtime::bash::render_pretty(*refusal);
  }
  // The turn's observer sees the command's latest output while it runs.
  runtime::bash::BashProgressCallback progress;
  if (context != nullptr && context->observer != nullptr) {
    // The observer pointer is captured by value, so the observer itself must outlive every call of
    // this callback. Without an observer, progress stays empty.
    progress = [observer = context->observer](const runtime::bash::BashProgress& report) {
      if (auto line = runtime::bash::progress_line(report)) observer->on_tool_progress("bash", *line);
    };
  }
  const CallConfinement confinement = call_confinement(context);
  runtime::bash::BashEnvironment environment{.cwd = workspace_of(context)};
  environment.confine = confinement.confine;
  environment.workspace_root = confinement.workspace_root;
  auto out = runtime::bash::execute_bash_with(std::move(input), abort, std::move(progress), environment);
  if (!out) return std::unexpected(out.error().message);
  return runtime::bash::render_pretty(*out);
}

ToolResult run_powershell(PowerShellInput input, Abort abort, CallContext call) {
  const DispatchContext context = &call;
  if (auto refusal = runtime::test_branch::workspace_test_branch_preflight(input.command)) {
    return runtime::bash::render_pretty(*refusal);
  }
  // The command is moved only after the check above has read it. An absent run_in_background
  // counts as false.
  runtime::powershell::PowerShellRequest request{std::move(input.command), input.timeout,
                                                 input.run_in_background.value_or(false), workspace_of(context)};
  auto out = runtime::powershell::run_powershell(request, abort);
  if (!out) return std::unexpected(out.error());
  // Bash's renderer serves here too, so both shells' results are written by the same code.
  return runtime::bash::render_pretty(*out);
}

ToolResult execute_repl(ReplInput input, Abort abort, CallContext call) {
  const DispatchContext context = &call;
  runtime::repl::ReplRequest request{std::move(input.code), std::move(input.language), input.timeout_ms,
                                     workspace_of(context)};
  const CallConfinement confinement = call_confinement(context);
  request.confine = confinement.confine;
  request.workspace_root = confinement.workspace_root;
  auto out = runtime::repl::execute_repl(request, abort);
  if (!out) return std::unexpected(out.error());
  return runtime::repl::render_pretty(*out);
}

void install_shell_handlers(ToolHandlers& handlers) {
  // The context is dereferenced unchecked, so dispatch must pass a non-null one.
  handlers.bash = [](BashCommandInput input, Abort abort, DispatchContext context) {
    return run_bash(std::move(input), abort, *context);
  };
  handlers.powershell = [](PowerShellInput input, Abort abort, DispatchContext context) {
    return run_powershell(std::move(input), abort, *context);
  };
  handlers.repl = [](ReplInput input, Abort abort, DispatchContext context) {
    return execute_repl(std::move(input), abort, *context);
  };
}

}  // namespace tools
