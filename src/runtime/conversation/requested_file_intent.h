// What files a user's request asks for, read from its words alone, and
// whether a written file is a deliverable or a throw-away draft.
//
// Everything is text matching on the request, the file name and the file's
// first lines: no file is read and no model is asked.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/session/session.h"

namespace runtime::file_intent {

struct UserRequestIntent {
  // File names asked for by name, lower-cased ("report.md").
  std::set<std::string> requested_files;
  // "python", "shell", "script", "utility", "typescript", "javascript", "rust", "go".
  std::set<std::string> requested_script_kinds;
  // Deliverable extensions with their dot (".pdf", ".md", ...).
  std::set<std::string> requested_extensions;

  static UserRequestIntent analyze(std::string_view text);

  // Whether the turn owes a deliverable at all.
  bool requests_deliverable() const { return !requested_files.empty() || !requested_extensions.empty(); }

  bool is_requested_file(std::string_view path) const;
  bool is_requested_deliverable_path(std::string_view path) const;

  bool operator==(const UserRequestIntent&) const = default;
};

enum class FileIntent { Deliverable, Draft };

// "@final" / "@draft" markers in a comment among the first 10 lines win,
// then a requested name, then name patterns and draft extensions.
FileIntent detect_file_intent(std::string_view path, std::string_view content, const UserRequestIntent* intent);

// Whether a path-like member ("*path*", "file", "filename") anywhere in the
// value names a requested deliverable outside the drafts directory. The
// members "content", "stdout" and "stderr" are not searched.
bool json_contains_requested_deliverable_path(const nlohmann::json& value, const UserRequestIntent& intent);

// Whether a successful tool result's output, read as JSON, names a
// requested deliverable.
bool tool_results_include_requested_deliverable(const std::vector<session::ConversationMessage>& messages,
                                                const UserRequestIntent& intent);

// The last component of a path, none for "..", "." or a path without one;
// and the part of that name after its last dot (none without a dot or when
// the only dot opens the name).
std::optional<std::string> path_file_name(std::string_view path);
std::optional<std::string> path_extension(std::string_view path);

}  // namespace runtime::file_intent
