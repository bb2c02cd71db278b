// The six task tools: TaskCreate, TaskGet, TaskList, TaskStop, TaskUpdate
// and TaskOutput, over the process's task registry and the sub-agents of
// the agent store. Answers are pretty JSON with keys in byte order; failures
// are plain texts.
//
// A registry task is only a record: nothing runs it. The tools also act on
// the sub-agents the Agent tool started, as a coordinator is told to use
// them: TaskStop stops a running agent by its id and TaskGet shows an
// agent's output view. Agent ids from the model are checked before any path
// is built from them.
#pragma once

#include <cstdint>
#include <filesystem>

#include "runtime/coordination/task_registry.h"
#include "tools/tool_handlers.h"

namespace tools {

// The process's registry, created on first use.
runtime::task_registry::TaskRegistry& global_task_registry();

ToolResult run_task_create(TaskCreateInput input);
// The agent store read is `workspace`'s.
ToolResult run_task_get(const std::filesystem::path& workspace, TaskIdInput input);
// Only "backgrounded_only" of the raw input is read, and only the JSON true
// counts.
ToolResult run_task_list(const std::filesystem::path& workspace, const api::types::JsonValue& input);
ToolResult run_task_stop(TaskIdInput input);
ToolResult run_task_update(TaskUpdateInput input);
// A blocking wait ends at its bound or when `abort` fires, with the
// "timeout" answer.
ToolResult run_task_output(const std::filesystem::path& workspace, TaskOutputInput input, Abort abort);

// VELLOQ_TASKOUTPUT_MAX_TIMEOUT_MS: an unsigned decimal with an optional
// "+", not trimmed; 60000 when unset, anything else or 0.
std::uint64_t task_output_max_timeout_ms();

// Installs the six tools into their slots of `handlers`.
void install_task_tools(ToolHandlers& handlers);

}  // namespace tools
