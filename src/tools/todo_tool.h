// The TodoWrite tool: the model's whole checklist, validated, stored in
// VELLOQ_TODO_STORE or <cwd>/.velloq-todos.json (an empty array once every
// item is completed), and answered with the list before and after. Completed
// items are reported to the verification watcher, whose reminder joins the
// result when it is due.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tools/tool_handlers.h"

namespace tools {

ToolResult run_todo_write(const std::filesystem::path& workspace, TodoWriteInput input);

// VELLOQ_TODO_STORE as set (relative to the start directory), else
// <workspace>/.velloq-todos.json.
std::expected<std::filesystem::path, std::string> todo_store_path(const std::filesystem::path& workspace);

}  // namespace tools
