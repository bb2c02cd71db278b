// Small synchronous questions to `git` about a working tree, and the guard
// that keeps an agent session from starting in a directory too broad to be a
// project (the home directory or the file-system root).
//
// Every git child is the program `git` from the search path, run without a
// shell, with standard input closed and both output streams captured. None
// of these operations changes the repository.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/admin/cli_error.h"

namespace velq::cli::git {

// Counts read from `git status --short --branch` output.
struct GitWorkspaceSummary {
  std::size_t changed_files = 0;     // every entry line
  std::size_t staged_files = 0;      // first status letter not blank (untracked excluded)
  std::size_t unstaged_files = 0;    // second status letter not blank (untracked excluded)
  std::size_t untracked_files = 0;   // "??"
  std::size_t conflicted_files = 0;  // "AA", or a "U" in either place

  // "clean", or "dirty · 3 files · 2 staged, 1 untracked".
  std::string headline() const;

  bool operator==(const GitWorkspaceSummary&) const = default;
};

// The git facts of a directory.
struct GitMetadata {
  std::optional<std::filesystem::path> project_root;
  std::optional<std::string> branch;

  bool operator==(const GitMetadata&) const = default;
};

// `git <args>` in the start directory: standard output,
// untrimmed. Fails with the start error, with "git {args} failed: {stderr}"
// when git exits without success, or when the output is not UTF-8.
std::expected<std::string, std::string> git_output(const std::vector<std::string>& args);
// The same in `dir`.
std::expected<std::string, std::string> git_output_in(const std::filesystem::path& dir,
                                                      const std::vector<std::string>& args);

// `git <args>` in `dir`: standard output, untrimmed, only when git started,
// succeeded and wrote valid UTF-8.
std::optional<std::string> run_git_capture_in(const std::filesystem::path& dir, const std::vector<std::string>& args);

// The current branch of `dir`: `git branch --show-current`, falling back to
// `git rev-parse --abbrev-ref HEAD` ("detached HEAD" for a detached tree).
// Nothing outside a repository or when git fails.
std::optional<std::string> resolve_git_branch_for(const std::filesystem::path& dir);

// The branch named by the "## " line that starts a short status.
std::optional<std::string> parse_git_status_branch(const std::optional<std::string>& status);

// The project root and branch of `dir`; `status` is used
// for the branch only when git cannot name it.
GitMetadata parse_git_status_metadata(const std::filesystem::path& dir, const std::optional<std::string>& status);

// Counts of a short status; all zero when `status` is absent.
GitWorkspaceSummary parse_git_workspace_summary(const std::optional<std::string>& status);

// What the broad-directory guard needs of its surroundings.
struct BroadCwdEnvironment {
  std::optional<std::filesystem::path> cwd;  // none when it cannot be read
  std::optional<std::string> home;           // HOME
  std::optional<std::string> userprofile;    // USERPROFILE
  bool stdin_is_terminal = false;
  std::istream* input = nullptr;
  std::ostream* error = nullptr;
};

enum class BroadCwdVerdict {
  proceed,
  refuse,   // no terminal to ask: the process ends with status 1
  aborted,  // the user said no: the process ends with status 0
};

// True for the home directory (HOME, else USERPROFILE; compared component
// by component, links not resolved) and for the file-system root.
bool is_broad_directory(const std::filesystem::path& cwd, const std::optional<std::string>& home,
                        const std::optional<std::string>& userprofile);

// The guard's decision with its messages written to `env.error`. Fails only
// when the error stream cannot be flushed or the answer cannot be read.
std::expected<BroadCwdVerdict, std::string> check_broad_cwd_with(bool allow_broad_cwd, bool json_output,
                                                                 const BroadCwdEnvironment& env);

// The guard over the process: nothing on proceed, else the status the
// process ends with, its messages already written (1 on refuse, 0 on
// aborted).
CliResult<std::optional<int>> enforce_broad_cwd_policy(bool allow_broad_cwd, bool json_output);

}  // namespace velq::cli::git
