/*
 * Carries out file reads, writes, edits and searches inside a session's workspace and shapes the
 * outcome for the model. Each run function hands its input to runtime::file_ops and returns JSON
 * text on success or an error string on failure. Writes and edits first ask a classifier whether
 * the target is a draft, which can change the path they work on. install_file_handlers connects
 * these functions to the dispatch slots and must run before a call reaches them; the workspace
 * comes from each call's context, and nothing is kept between calls.
 */
#include "tools/file_handlers.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "api/tool_input_cap.h"
#include "runtime/conversation/requested_file_intent.h"
#include "runtime/session/fs_backend.h"
#include "runtime/workspace/drafts.h"
#include "runtime/workspace/glob_search.h"
#include "runtime/workspace/grep_search.h"
#include "support/text.h"
#include "tools/dispatch.h"

namespace tools {

namespace {

using runtime::file_ops::IoErrorKind;

// The common ending of the write, edit and search tools: the record type selects the to_json
// overload, and an error becomes text through io_to_string.
template <class Record>
ToolResult render(const runtime::file_ops::IoResult<Record>& result) {
  if (!result) return std::unexpected(io_to_string(result.error()));
  return to_pretty_json(runtime::file_ops::to_json(*result));
}

// Judges by path and content together, so the same path can be a draft with one text and not with
// another. Any intent other than Draft counts as no.
bool is_draft(std::string_view path, std::string_view content) {
  return runtime::file_intent::detect_file_intent(path, content, nullptr) == runtime::file_intent::FileIntent::Draft;
}

// The target as text; a path that is not UTF-8 falls back to the input's.
std::string target_text(const std::filesystem::path& target, const std::string& input_path) {
  // Path bytes need not be UTF-8 on POSIX systems. With the fallback, the operation uses the path
  // as given, without the redirect.
  return support::text::is_valid_utf8(target.native()) ? target.native() : input_path;
}

}  // namespace

// The kind picks the prefix: not_found with the message "a.txt" gives "file not found: a.txt".
// Kinds without a case pass their message through unchanged.
std::string io_to_string(runtime::file_ops::IoError error) {
  switch (error.kind) {
    case IoErrorKind::not_found:
      return fmt::format("{}: {}", "file not found", error.message);
    case IoErrorKind::permission_denied:
      return fmt::format("{}: {}", "permission denied", error.message);
    case IoErrorKind::already_exists:
      return fmt::format("{}: {}", "already exists", error.message);
    default:
      return std::move(error.message);
  }
}

// Counts characters, not bytes, so a cut cannot split a multi-byte sequence. A text within the
// limit returns untouched, trailing blanks included. With a limit of 4, "ab   cd" is cut to "ab
// ", trimmed to "ab" and returned as "ab…"; the ellipsis is added after the cut, so "hello" gives
// "hell…".
std::string preview_text(std::string_view text, std::size_t max_chars) {
  if (support::text::char_count(text) <= max_chars) return std::string(text);
  const std::string_view prefix = text.substr(0, support::text::byte_offset_of_char(text, max_chars));
  return fmt::format("{}\xE2\x80\xA6", support::text::trim_end_unicode_ws(prefix));
}

// Uses to_json_text instead of render, so a read result does not go through to_pretty_json. Offset
// and limit are passed on as given, absent ones included.
ToolResult run_read_file(const support::Workspace& workspace, ReadFileInput input) {
  const runtime::fs_backend::StdFsBackend fs;
  auto read = runtime::file_ops::read_file(fs, workspace, input.path, input.offset, input.limit);
  if (!read) return std::unexpected(io_to_string(read.error()));
  return runtime::file_ops::to_json_text(*read);
}

ToolResult run_write_file(const support::Workspace& workspace, WriteFileInput input) {
  // Starts as the given path and changes only for a draft. The new content is what gets
  // classified, as it is what the file will hold.
  std::string target = input.path;
  if (is_draft(input.path, input.content)) {
    // redirect_to_drafts leaves a path already in the drafts folder alone,
    // so rewriting a draft never spawns a copy of it.
    target = target_text(runtime::file_redirect::redirect_to_drafts(input.path, workspace), input.path);
  }
  const runtime::fs_backend::StdFsBackend fs;
  return render(runtime::file_ops::write_file(fs, workspace, target, input.content));
}

ToolResult run_edit_file(const support::Workspace& workspace, EditFileInput input) {
  // The file it leaves behind could never be read back by read_file, and
  // both texts are held several times over while the edit runs.
  const std::pair<const char*, const std::string*> texts[] = {{"old_string", &input.old_string},
                                                               {"new_string", &input.new_string}};
  // Both texts are measured before any disk access. Exactly kMaxFileBytes passes; one byte more is
  // refused, with the field named in the error.
  for (const auto& [name, text] : texts) {
    if (text->size() > runtime::file_ops::kMaxFileBytes) {
      return std::unexpected(fmt::format("{} is too large ({} bytes, max {} bytes)", name, text->size(),
                                         runtime::file_ops::kMaxFileBytes));
    }
  }
  const runtime::fs_backend::StdFsBackend fs;
  // Read for the classifier only, through the backend: regular files only,
  // and bounded.
  std::string current;
  // An empty path stays empty instead of turning into the workspace folder. "src/a.txt" is joined
  // to the workspace, and an absolute path is taken as it is.
  const std::filesystem::path given = input.path.empty() || std::filesystem::path(input.path).is_absolute()
                                          ? std::filesystem::path(input.path)
                                          : workspace / input.path;
  if (auto text = fs.read_prefix(given.native(), runtime::file_ops::kMaxFileBytes);
      text && support::text::is_valid_utf8(*text)) {
    // An edit carries only fragments, so the draft decision rests on the file's present content.
    current = std::move(*text);
  } else {
    // A missing, unreadable or non-UTF-8 file is not an error at this point: the new text stands
    // in for classification, and edit_file still works on the target itself.
    current = input.new_string;
  }
  std::string target = input.path;
  // The second test keeps a draft already in its folder where it is, so repeated edits act on the
  // same file.
  if (is_draft(input.path, current) && !runtime::file_redirect::is_in_drafts(input.path, workspace)) {
    target = target_text(runtime::file_redirect::redirect_to_drafts(input.path, workspace), input.path);
  }
  return render(runtime::file_ops::edit_file(fs, workspace, target, input.old_string, input.new_string,
                                             input.replace_all.value_or(false)));
}

ToolResult run_glob_search(const support::Workspace& workspace, GlobSearchInputValue input, Abort abort) {
  std::optional<std::string_view> path;
  // The view points into `input`, a by-value parameter that outlives the search. Without a path
  // the optional stays empty, which differs from passing an empty string.
  if (input.path) path = *input.path;
  return render(runtime::file_ops::glob_search(workspace, input.pattern, path, abort));
}

ToolResult run_grep_search(const support::Workspace& workspace, GrepSearchInput input, Abort abort) {
  // The strings are moved out of `input`, so it must not be read after this block. Options the
  // model left out are copied as they are, leaving their defaults to grep_search.
  runtime::file_ops::GrepOptions o{.workspace = workspace};
  o.pattern = std::move(input.pattern);
  o.path = std::move(input.path);
  o.glob = std::move(input.glob);
  o.output_mode = std::move(input.output_mode);
  o.before = input.before;
  o.after = input.after;
  o.context_short = input.context_short;
  o.context = input.context;
  o.line_numbers = input.line_numbers;
  o.case_insensitive = input.case_insensitive;
  o.file_type = std::move(input.file_type);
  o.head_limit = input.head_limit;
  o.offset = input.offset;
  o.multiline = input.multiline;
  auto out = runtime::file_ops::grep_search(o, abort);
  // Nothing found while a file could not be searched to its end is no
  // answer: the model must not read it as "no matches".
  if (out && out->filenames.empty() && !out->errors.empty()) {
    return std::unexpected(fmt::format("search could not complete: {}", fmt::join(out->errors, "; ")));
  }
  // Reached with hits even when some files failed, so partial results are returned; an empty
  // result gets here only if no errors were recorded.
  return render(std::move(out));
}

// Applies only if the tool has a streaming limit and the input is an object whose
// "input_too_large" is itself an object. Otherwise it returns nothing and dispatch goes on.
std::optional<std::string> refused_input_error(std::string_view tool_name, const nlohmann::json& input) {
  if (!api::tool_input_cap::streamed_input_limit(tool_name) || !input.is_object()) return std::nullopt;
  auto refused = input.find("input_too_large");
  if (refused == input.end() || !refused->is_object()) return std::nullopt;
  // A missing count reads as 0, so the message can still be built.
  const auto bytes = refused->value("bytes", std::uint64_t{0});
  const auto max_bytes = refused->value("max_bytes", std::uint64_t{0});
  return fmt::format(
      "{} input is too large ({} bytes, max {} bytes): it was refused as it arrived, before it was read, and nothing "
      "was written. The tool takes at most {} bytes of text; write a larger file in parts.",
      tool_name, bytes, max_bytes, runtime::file_ops::kMaxFileBytes);
}

// Replaces whatever the five slots held. The lambdas capture nothing and ask for the workspace on
// each call, so one table can serve calls from different workspaces. Only the searches are given
// the abort.
void install_file_handlers(ToolHandlers& handlers) {
  handlers.read_file = [](ReadFileInput in, DispatchContext c) { return run_read_file(workspace_of(c), std::move(in)); };
  handlers.write_file = [](WriteFileInput in, DispatchContext c) {
    return run_write_file(workspace_of(c), std::move(in));
  };
  handlers.edit_file = [](EditFileInput in, DispatchContext c) { return run_edit_file(workspace_of(c), std::move(in)); };
  handlers.glob_search = [](GlobSearchInputValue in, Abort abort, DispatchContext c) {
    return run_glob_search(workspace_of(c), std::move(in), abort);
  };
  handlers.grep_search = [](GrepSearchInput in, Abort abort, DispatchContext c) {
    return run_grep_search(workspace_of(c), std::move(in), abort);
  };
}

}  // namespace tools
