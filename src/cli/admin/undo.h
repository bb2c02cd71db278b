// `/undo`: reverting the newest file change the agent made with write_file
// or edit_file, from what the tool result recorded (the path and the content
// before the change). The conversation itself is never changed.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "runtime/session/session.h"

namespace velq::cli::undo {

struct UndoableEdit {
  std::string tool_use_id;
  std::string tool_name;  // "write_file" or "edit_file"
  std::string file_path;  // as the tool reported it
  // The content before the change; none when the tool created the file.
  std::optional<std::string> original_file;

  bool operator==(const UndoableEdit&) const = default;
};

// The newest successful write_file / edit_file result whose tool-use id is
// not in `undone`; malformed or failed results are skipped.
std::optional<UndoableEdit> find_last_undoable_edit(std::span<const runtime::session::ConversationMessage> messages,
                                                    const std::set<std::string>& undone);

// Puts the prior content back, or deletes a file the tool created. The
// report line, or the file-system error. A relative path is taken relative
// to the working directory.
std::expected<std::string, std::string> apply_undo(const UndoableEdit& edit);

}  // namespace velq::cli::undo
