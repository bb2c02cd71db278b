// The file core of the read_file, write_file and edit_file tools: a window of
// lines from a text file, a whole-file write and an in-place string
// replacement, each returning the record the tool hands to the model.
//
// File contents go through an FsBackend; resolving a path (current
// directory, canonical form) asks the operating system. Writes replace the
// file through a temporary sibling and a rename, so a reader sees the old
// content or the new, and keep the file's permission bits; a file with
// other hard links gets one of its own, so the other names keep their
// content. The operations accept any path the process can reach: which
// calls are allowed is decided before them, by the permission policy. So
// that the file written is the one weighed, a write resolves its links
// once and then opens the file through none: a link swapped in afterwards
// fails the write, and a path inside the workspace whose links lead out of
// it is refused (the outside file is to be named itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/workspace.h"

namespace runtime::fs_backend {
class FsBackend;
}

namespace runtime::file_ops {

inline constexpr std::uint64_t kMaxFileBytes = 10485760;  // read_file and write_file
// The error message of a search stopped by the turn's abort signal.
inline constexpr std::string_view kSearchInterrupted = "Search interrupted by user";

// The failure of every workspace file operation: a category and a message.
// The tool handlers turn it into the model's text by category.
enum class IoErrorKind {
  not_found,
  permission_denied,
  already_exists,
  invalid_input,
  invalid_data,
  other,  // every other system error, with the system's message
};

// Raised by the image registry when an image stays above the byte cap even
// at the lowest JPEG quality.
struct ImageTooLargeError {
  std::uint64_t final_bytes = 0;
  std::uint64_t cap_bytes = 0;
  bool operator==(const ImageTooLargeError&) const = default;
};

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string message;
  std::optional<ImageTooLargeError> too_large{};  // set only with kind other

  bool operator==(const IoError&) const = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// The system's error as an IoError: ENOENT is not-found, EACCES/EPERM
// permission-denied, EEXIST already-exists, invalid UTF-8 invalid-data;
// the message is "<system text> (os error N)".
IoError io_error_from(std::error_code ec);

// The failed result of an operation, for `return io_failure(...)`.
inline std::unexpected<IoError> io_failure(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}
inline std::unexpected<IoError> io_failure(std::error_code ec) { return std::unexpected(io_error_from(ec)); }

// ---- records ---------------------------------------------------------------

struct StructuredPatchHunk {
  std::uint64_t old_start = 0;
  std::uint64_t old_lines = 0;
  std::uint64_t new_start = 0;
  std::uint64_t new_lines = 0;
  std::vector<std::string> lines;
  bool operator==(const StructuredPatchHunk&) const = default;
};

struct ReadFileOutput {
  std::string file_path;
  std::string content;
  std::uint64_t num_lines = 0;
  std::uint64_t start_line = 0;
  std::uint64_t total_lines = 0;
  bool operator==(const ReadFileOutput&) const = default;
};

enum class WriteKind { create, update };

struct WriteFileOutput {
  WriteKind kind = WriteKind::create;
  std::string file_path;
  std::string content;
  std::vector<StructuredPatchHunk> structured_patch;
  std::optional<std::string> original_file;
  bool operator==(const WriteFileOutput&) const = default;
};

struct EditFileOutput {
  std::string file_path;
  std::string old_string;
  std::string new_string;
  std::string original_file;
  std::vector<StructuredPatchHunk> structured_patch;
  bool replace_all = false;
  bool operator==(const EditFileOutput&) const = default;
};

// The JSON forms, keys in the record's order, absent values as null. Path
// texts that were not UTF-8 carry U+FFFD.
nlohmann::ordered_json to_json(const StructuredPatchHunk& hunk);
nlohmann::ordered_json to_json(const ReadFileOutput& output);
nlohmann::ordered_json to_json(const WriteFileOutput& output);
nlohmann::ordered_json to_json(const EditFileOutput& output);
// The pretty-printed text of to_json(output), written straight from the
// record: a whole file's content is copied once, not through a JSON tree.
std::string to_json_text(const ReadFileOutput& output);

// ---- operations ----------------------------------------------------------------

// Every operation resolves a relative path against `workspace` (the
// session's directory) and writes beneath it when the target lies inside.

// An absolute path unchanged, a relative one joined to the workspace, then
// made canonical (fails when the path does not exist).
IoResult<std::string> normalize_path(const support::Workspace& workspace, std::string_view path);

// `offset` lines are skipped, at most `limit` returned. Refuses files above
// kMaxFileBytes, with a zero byte, or not UTF-8.
IoResult<ReadFileOutput> read_file(const fs_backend::FsBackend& fs, const support::Workspace& workspace,
                                   std::string_view path, std::optional<std::uint64_t> offset,
                                   std::optional<std::uint64_t> limit);

// Creates missing parent directories; the target may not exist yet.
IoResult<WriteFileOutput> write_file(const fs_backend::FsBackend& fs, const support::Workspace& workspace,
                                     std::string_view path, std::string_view content);

// Replaces the first occurrence of `old_string` (every non-overlapping one
// with `replace_all`). An empty `old_string`, or one equal to `new_string`,
// is invalid input; a failed edit leaves the file as it was.
IoResult<EditFileOutput> edit_file(const fs_backend::FsBackend& fs, const support::Workspace& workspace,
                                   std::string_view path, std::string_view old_string, std::string_view new_string,
                                   bool replace_all);

// One hunk: every line of `before` prefixed "-", then every line of `after`
// prefixed "+"; no difference is computed.
std::vector<StructuredPatchHunk> make_patch(std::string_view before, std::string_view after);

}  // namespace runtime::file_ops
