// The TodoWrite tool: the model's whole checklist, validated, stored in
// VELLOQ_TODO_STORE or <cwd>/.velloq-todos.json (an empty array once every
// item is completed), and answered with the list before and after. The
// stored file is the workspace's latest list, which sessions running side by
// side share; the list "before" is the calling session's own, read from its
// last TodoWrite, so no session is shown another's. Completed
// items are reported to the verification watcher, whose reminder joins the
// result when it is due.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/tool_handlers.h"

namespace runtime::session {
struct ConversationMessage;
}  // namespace runtime::session

namespace tools {

// `previous`: the session's own list before this call; none: the stored one.
ToolResult run_todo_write(const std::filesystem::path& workspace, TodoWriteInput input,
                          std::optional<std::vector<TodoItem>> previous = std::nullopt);

// The list the last TodoWrite among `messages` left (none when every item
// was completed, or when there was no such call).
std::vector<TodoItem> previous_session_todos(std::span<const runtime::session::ConversationMessage> messages);

// VELLOQ_TODO_STORE as set (relative to the start directory), else
// <workspace>/.velloq-todos.json.
std::expected<std::filesystem::path, std::string> todo_store_path(const std::filesystem::path& workspace);

}  // namespace tools
