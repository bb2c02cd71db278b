// The handlers of the read_file, write_file, edit_file, glob_search and
// grep_search tools: each runs the workspace operation and returns its
// record as pretty JSON, or the error text for the model.
//
//   tools::install_file_handlers(table);   // into a session's table, before dispatch
//
// write_file and edit_file move drafts (scratch files, by the engine's
// file-intent rules) into the workspace's .drafts folder; a path already
// inside it is written where it is.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/workspace/file_ops.h"
#include "tools/tool_handlers.h"

namespace tools {

// Relative paths resolve against `workspace`, the session's directory.
ToolResult run_read_file(const support::Workspace& workspace, ReadFileInput input);
ToolResult run_write_file(const support::Workspace& workspace, WriteFileInput input);
ToolResult run_edit_file(const support::Workspace& workspace, EditFileInput input);
// The searches stop, with an error text, when `abort` fires.
ToolResult run_glob_search(const support::Workspace& workspace, GlobSearchInputValue input, Abort abort = nullptr);
ToolResult run_grep_search(const support::Workspace& workspace, GrepSearchInput input, Abort abort = nullptr);

// "file not found: ", "permission denied: " or "already exists: " before
// the error's message by category; the message alone otherwise.
std::string io_to_string(runtime::file_ops::IoError error);

// At most `max_chars` characters (Unicode scalars); a cut text loses its
// trailing white space and ends with "…".
std::string preview_text(std::string_view text, std::size_t max_chars);

// ---- write_file and edit_file inputs refused by their length ----
// A call far above what the tool takes is refused while its input streams
// in (api/tool_input_cap.h) and stands as a record of its length.
// The error answered for such an input; none for any other.
std::optional<std::string> refused_input_error(std::string_view tool_name, const nlohmann::json& input);

// Puts the five handlers into their slots of `handlers`.
void install_file_handlers(ToolHandlers& handlers);

}  // namespace tools
