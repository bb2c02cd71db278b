// One tool call through the hooks, the permission policy and the executor:
// what a turn's calls and a served call (`velq mcp serve`) both pass.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/conversation/hooks.h"
#include "runtime/conversation/permissions.h"
#include "runtime/conversation/tool_executor.h"

namespace runtime::conversation {

using HookAbortSignal = support::AbortSignal;

struct ToolCallGate {
  const hooks::HookRunner& hooks;
  const permissions::PermissionPolicy& policy;
  ToolExecutor& executor;
  hooks::HookProgressReporter* hook_progress = nullptr;
};

struct ToolCallOutcome {
  std::string output;  // the hooks' messages merged in
  bool is_error = false;
  bool aborted = false;  // the abort fired while the tool ran (an error)
};

// One tool call: the PreToolUse hooks, the permission policy (asking
// `prompter`, when there is one), the executor, then the PostToolUse or
// PostToolUseFailure hooks. A hook's or the policy's refusal is an error
// outcome. `on_started` runs once the call passed both, just before the
// tool runs. None when `abort` fired before the tool ran.
std::optional<ToolCallOutcome> run_tool_call(const ToolCallGate& gate, std::string_view name, std::string_view input,
                                             const ToolDispatchContext& context,
                                             permissions::PermissionPrompter* prompter, const HookAbortSignal& abort,
                                             const std::function<void()>& on_started = {});

// The hook's messages joined with "\n", else `fallback`.
std::string format_hook_message(const hooks::HookRunResult& result, std::string_view fallback);
// `output`, then "Hook feedback:" (or "Hook feedback (error):") and the
// messages, separated by a blank line; the output is left out when blank.
std::string merge_hook_feedback(const std::vector<std::string>& messages, std::string output, bool is_error);

}  // namespace runtime::conversation
