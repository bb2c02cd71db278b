/*
 * Checks a new checklist, replaces the stored one and answers with the old and new lists. The
 * order matters: validation comes before any file access, the previous list is read before the
 * file is replaced, and the watcher hears of completions after the write has succeeded.
 * previous_session_todos derives an earlier list from a session's messages, which a caller can
 * hand to run_todo_write in place of the stored one.
 */
#include "tools/todo_tool.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/record.h"
#include "runtime/coordination/verification_watcher.h"
#include "runtime/session/fs_backend.h"
#include "runtime/session/session.h"
#include "support/text.h"
#include "tools/config_tool.h"
#include "tools/dispatch.h"
#include "tools/result_helpers.h"

namespace tools {

namespace {

namespace watcher = runtime::verification_watcher;

nlohmann::ordered_json todos_json(const std::vector<TodoItem>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const TodoItem& item : items) {
    nlohmann::ordered_json o;
    o["content"] = item.content;
    o["activeForm"] = item.active_form;
    o["status"] = to_string(item.status);
    out.push_back(std::move(o));
  }
  return out;
}

std::expected<std::vector<TodoItem>, std::string> load_previous(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // Any status error, such as a file that does not exist yet, means an empty previous list. A file
  // that is there but cannot be read is an error.
  if (ec) return std::vector<TodoItem>{};
  const runtime::fs_backend::StdFsBackend fs;
  auto text = runtime::fs_backend::read_small_text(fs, path.string());
  if (!text) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), text.error().message()));
  return todo_items_from_text(*text);
}

}  // namespace

std::expected<std::filesystem::path, std::string> todo_store_path(const std::filesystem::path& workspace) {
  // A value that is not valid UTF-8 is passed over, and the workspace file is used.
  if (const char* store = std::getenv("VELLOQ_TODO_STORE"); store != nullptr && support::text::is_valid_utf8(store))
    return std::filesystem::path(store);
  return workspace / ".velloq-todos.json";
}

std::vector<TodoItem> previous_session_todos(std::span<const runtime::session::ConversationMessage> messages) {
  // Both loops run backwards, so the first call that parses is the newest, and older ones are not
  // consulted.
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    for (auto block = message->blocks.rbegin(); block != message->blocks.rend(); ++block) {
      const auto* use = std::get_if<runtime::session::ToolUseBlock>(&*block);
      if (use == nullptr || use->name != "TodoWrite") continue;
      auto input = ::json::from_text<TodoWriteInput>(use->input);
      if (!input) continue;  // a call that was refused changed nothing
      const bool all_done = std::all_of(input->todos.begin(), input->todos.end(),
                                        [](const TodoItem& item) { return item.status == TodoStatus::Completed; });
      if (all_done) return {};
      return std::move(input->todos);
    }
  }
  return {};
}

ToolResult run_todo_write(const std::filesystem::path& workspace, TodoWriteInput input,
                          std::optional<std::vector<TodoItem>> session_previous) {
  const std::vector<TodoItem>& todos = input.todos;
  if (todos.empty()) return std::unexpected(std::string("todos must not be empty"));
  for (const TodoItem& item : todos)
    if (is_blank(item.content)) return std::unexpected(std::string("todo content must not be empty"));
  for (const TodoItem& item : todos)
    if (is_blank(item.active_form)) return std::unexpected(std::string("todo activeForm must not be empty"));
  auto path = todo_store_path(workspace);
  if (!path) return std::unexpected(std::move(path.error()));
  // Both arms must have the same type, hence the explicit expected. When the caller supplies a
  // list, the stored file is not read.
  auto previous = session_previous ? std::expected<std::vector<TodoItem>, std::string>(std::move(*session_previous))
                                   : load_previous(*path);
  if (!previous) return std::unexpected(std::move(previous.error()));

  bool all_done = true;
  bool mentions_verification = false;
  for (const TodoItem& item : todos) {
    all_done = all_done && item.status == TodoStatus::Completed;
    // The lower-cased stem matches "Verify", "verified" and "Verification" alike.
    if (support::text::to_unicode_lower(item.content).find("verif") != std::string::npos) mentions_verification = true;
  }
  // The file gets an empty array once all is done, while newTodos below still carries the full
  // list.
  auto stored = to_pretty_json(todos_json(all_done ? std::vector<TodoItem>{} : todos));
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto written = replace_file_contents(*path, *stored); !written) return std::unexpected(std::move(written.error()));

  for (const TodoItem& item : todos)
    if (item.status == TodoStatus::Completed) watcher::record_completion_by_id(item.content);
  // Runs after the completions above are recorded, so they can count towards the reminder.
  const auto nudge = watcher::should_nudge_and_consume();

  nlohmann::ordered_json out;
  out["oldTodos"] = todos_json(*previous);
  out["newTodos"] = todos_json(todos);
  // Three completed items without "verif" in their content give true; two completed items, or
  // three with one named "Run verification", give null. The key is present either way, unlike
  // verificationStreakNudge.
  out["verificationNudgeNeeded"] =
      all_done && todos.size() >= 3 && !mentions_verification ? nlohmann::ordered_json(true) : nullptr;
  if (nudge) out["verificationStreakNudge"] = *nudge;
  return to_pretty_json(out);
}

}  // namespace tools
