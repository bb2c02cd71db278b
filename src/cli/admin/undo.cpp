/*
 * Finds the newest file change that can still be reverted and reverts it on disk. The search reads
 * the JSON recorded in a tool result and returns the path with its earlier content; applying that
 * writes the content back or deletes the path. The steps share no state: the caller owns the set
 * of undone ids and must add an applied id to it for the next search to reach an older edit.
 */
#include "cli/admin/undo.h"

#include "support/file_error.h"
#include "support/os_error.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "cli/render/tool_result.h"
#include "runtime/session/fs_backend.h"

namespace velq::cli::undo {

namespace fs = std::filesystem;

namespace {

// The member `primary`, or `fallback` only when `primary` is missing.
const nlohmann::json* member(const nlohmann::json& object, const char* primary, const char* fallback) {
  // Presence decides, not type: a null under the first name is returned as it is, and the callers'
  // is_string tests then reject it.
  if (auto it = object.find(primary); it != object.end()) return &*it;
  if (auto it = object.find(fallback); it != object.end()) return &*it;
  return nullptr;
}

}  // namespace

std::optional<UndoableEdit> find_last_undoable_edit(std::span<const runtime::session::ConversationMessage> messages,
                                                    const std::set<std::string>& undone) {
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    for (auto block = message->blocks.rbegin(); block != message->blocks.rend(); ++block) {
      const auto* result = std::get_if<runtime::session::ToolResultBlock>(&*block);
      if (!result || result->is_error) continue;
      if (result->tool_name != "write_file" && result->tool_name != "edit_file") continue;
      if (undone.contains(result->tool_use_id)) continue;
      auto output = format::split_hook_feedback(result->output).first;
      // The false argument turns off exceptions, so text that is not JSON gives a discarded value
      // and the search moves on to an older result.
      auto parsed = nlohmann::json::parse(output, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) continue;
      const auto* path = member(parsed, "filePath", "file_path");
      if (!path || !path->is_string()) continue;
      std::optional<std::string> original;
      // A missing or null prior content leaves this empty, which apply_undo takes as a newly
      // created file and answers by deleting it.
      if (const auto* prior = member(parsed, "originalFile", "original_file"); prior && prior->is_string())
        original = prior->get<std::string>();
      return UndoableEdit{result->tool_use_id, result->tool_name, path->get<std::string>(), std::move(original)};
    }
  }
  return std::nullopt;
}

std::expected<std::string, std::string> apply_undo(const UndoableEdit& edit) {
  // An empty string still counts as prior content: the file is rewritten with 0 bytes, not
  // deleted.
  if (edit.original_file) {
    runtime::fs_backend::StdFsBackend backend;
    if (auto w = backend.write(edit.file_path, *edit.original_file); !w)
      return std::unexpected(support::FileError::os("restore", edit.file_path, w.error()).message());
    return fmt::format("Restored {} ({} bytes) — undone {}", edit.file_path, edit.original_file->size(),
                       edit.tool_name);
  }
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is deleted.
  auto status = fs::symlink_status(edit.file_path, ec);
  if (ec || !fs::exists(status)) {
    return fmt::format("Already absent: {} — undone {} (file was newly created)", edit.file_path, edit.tool_name);
  }
  // unlink: a directory at the path is an error, never a recursive delete.
  runtime::fs_backend::StdFsBackend backend;
  if (auto r = backend.delete_file(edit.file_path); !r)
    return std::unexpected(support::FileError::os("delete", edit.file_path, r.error()).message());
  return fmt::format("Deleted {} — undone {} (file was newly created)", edit.file_path, edit.tool_name);
}

}  // namespace velq::cli::undo
