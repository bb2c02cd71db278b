// The facts of a working directory that the system prompt reports: the
// directory, the date, the project's instruction files (AGENTS.md and
// .orvane/velloq/AGENTS.md in the directory and every directory above it)
// and what git says about it.
#pragma once

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/workspace/git_context.h"

namespace runtime::fs_backend {
class FsBackend;
}

namespace runtime::prompt {

struct ContextFile {
  std::filesystem::path path;
  std::string content;  // the whole file as read, untrimmed

  bool operator==(const ContextFile&) const = default;
};

// Git facts of a work tree: the workspace's snapshot (branch, last commits,
// staged files); the prompt only reports whether there is one.
using GitContext = runtime::git_context::GitContext;

// The git fields of a project context, from one batch of probes: what
// discover_with_git_fs adds to discover_with_fs.
struct GitFacts {
  std::optional<std::string> git_status;
  std::optional<std::string> git_diff;
  std::optional<GitContext> git_context;
  // "git <args>" of each probe that was still running at the probes'
  // deadline (its field is then empty).
  std::vector<std::string> unfinished_git_probes;
};
// Never fails: a git problem leaves its field empty.
GitFacts probe_git_facts(const std::filesystem::path& cwd);
// The facts the system prompt shows: whether `cwd` is in a git work tree
// (git_context, from GitContext::detect_head) and the probes that did not
// finish. git_status and git_diff stay empty: the prompt carries neither
// text, and their probes (a whole work-tree scan each) held up the first
// request for nothing.
GitFacts probe_prompt_git_facts(const std::filesystem::path& cwd);

struct ProjectContext {
  std::filesystem::path cwd;
  std::string current_date;
  std::vector<ContextFile> instruction_files;  // in discovery order, root first
  std::optional<std::string> git_status;
  std::optional<std::string> git_diff;
  std::optional<GitContext> git_context;
  std::vector<std::string> unfinished_git_probes;  // as in GitFacts

  // Instruction files only; the git fields stay empty.
  static std::expected<ProjectContext, std::error_code> discover_with_fs(std::filesystem::path cwd,
                                                                         std::string current_date,
                                                                         const runtime::fs_backend::FsBackend& fs);
  // Instruction files, then git status, git diff and the git context; the
  // git commands run side by side (they only read the repository).
  static std::expected<ProjectContext, std::error_code> discover_with_git_fs(
      std::filesystem::path cwd, std::string current_date, const runtime::fs_backend::FsBackend& fs);
  // Instruction files, then the git fields from `git` (facts already probed
  // for this directory) instead of new probes.
  static std::expected<ProjectContext, std::error_code> discover_with_known_git_fs(
      std::filesystem::path cwd, std::string current_date, const runtime::fs_backend::FsBackend& fs, GitFacts git);
};

// Discovery from the file-system root down to `cwd`; empty or blank files
// are skipped, and a file whose normalised text repeats an earlier one is
// dropped (the outermost copy wins). A file that exists but cannot be read
// fails discovery when it lies in `cwd` itself; in an ancestor directory it
// is skipped with a "warning: ..." line on `warnings` (standard error by
// default), so one unreadable file high up does not break every project
// below it.
std::expected<std::vector<ContextFile>, std::error_code> discover_instruction_files(
    const std::filesystem::path& cwd, const runtime::fs_backend::FsBackend& fs);
std::expected<std::vector<ContextFile>, std::error_code> discover_instruction_files_with(
    const std::filesystem::path& cwd, const runtime::fs_backend::FsBackend& fs, std::ostream& warnings);

// The text duplicates are compared on: lines without trailing white space,
// runs of blank lines collapsed to one, trimmed at both ends.
std::string normalize_instruction_text(std::string_view text);

// `git --no-optional-locks status --short --branch`, trimmed; nothing when it
// fails or prints nothing.
std::optional<std::string> read_git_status(const std::filesystem::path& cwd);
// "Staged changes:\n..." and "Unstaged changes:\n..." joined with "\n\n";
// nothing when either diff fails or both are blank.
std::optional<std::string> read_git_diff(const std::filesystem::path& cwd);
// `git <arguments>`'s standard output unchanged; nothing when it fails.
std::optional<std::string> read_git_output(const std::filesystem::path& cwd, const std::vector<std::string>& arguments);

}  // namespace runtime::prompt
