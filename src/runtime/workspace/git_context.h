// What git says about the workspace: a snapshot for the system prompt
// (branch, last commits, staged files), the start-up check of HEAD against
// an expected base commit, and a branch's freshness against a main branch.
//
// Every probe runs `git` as a child process (never through a shell), hardened
// by support/git.h (the repository's own settings run nothing), with a
// deadline, and reports no error: a git that cannot run, fails or prints
// something unusable is no answer, and each function says what that gives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace runtime::fs_backend {
class FsBackend;
}

namespace runtime::git_context {

struct GitCommitEntry {
  std::string hash;  // abbreviated, as git log prints it
  std::string subject;
  bool operator==(const GitCommitEntry&) const = default;
};

struct GitRun {
  bool success = false;
  std::string stdout_bytes;
};

struct GitContext {
  std::optional<std::string> branch;  // none on a detached HEAD or before the first commit
  std::vector<GitCommitEntry> recent_commits;  // at most 5, newest first
  std::vector<std::string> staged_files;
  bool operator==(const GitContext&) const = default;

  // None when `directory` is not inside a work tree or git cannot run.
  static std::optional<GitContext> detect(const std::filesystem::path& directory);

  // detect, with `extra` git commands run at the same time as its own
  // probes; their answers come back in the order given. The batch gets 2 s:
  // a probe still running then is stopped, gives no answer and is named in
  // `unfinished`. A stale index is refreshed too (refresh_stale_index).
  struct WithExtra;
  static WithExtra detect_with(const std::filesystem::path& directory,
                               const std::vector<std::vector<std::string>>& extra);
  // What detect_with learns from its first probe alone, for a caller that
  // only asks whether `directory` is in a work tree: one rev-parse names the
  // top level and the branch, and no log or staged diff is run, so the
  // context's `recent_commits` and `staged_files` are left empty. The
  // deadline, the unfinished list and the refresh are detect_with's.
  static WithExtra detect_head(const std::filesystem::path& directory);
};

struct GitContext::WithExtra {
  std::optional<GitContext> context;
  std::vector<std::optional<GitRun>> extra;
  // What `git diff --cached` prints, from the run that also named the
  // staged files; none when that run did not finish.
  std::optional<GitRun> staged_diff;
  // "git <args>" of each probe stopped at the deadline, in batch order.
  std::vector<std::string> unfinished;
};

// The probes only read (--no-optional-locks), so git never writes back the
// index it refreshed: right after a clone every look would re-read every
// file. When the index of `directory`'s repository is stale, starts one
// `git update-index -q --refresh` in the background, once per index in the
// process; true when it started one.
bool refresh_stale_index(const std::filesystem::path& directory);

// The commit id `rev` names in `directory`. `rev` must look like a commit
// name (no leading "-", no blanks or control characters); it reaches git
// after --end-of-options, so it can never be taken for an option.
std::optional<std::string> resolve_rev(const std::filesystem::path& directory, std::string_view rev);

// `git <args>` in `dir` with stdout captured and stderr discarded; none
// when git cannot start or outlives its deadline.
std::optional<GitRun> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Every command of `commands` run as `git <args>` in `dir` at the same
// time; returns once all have ended, answers in the order of `commands`.
// The probes before a request are independent and each pays git's own
// start-up, so side by side the wait is the longest one, not the sum.
std::vector<std::optional<GitRun>> run_git_concurrently(const std::filesystem::path& dir,
                                                        const std::vector<std::vector<std::string>>& commands);

// `git rev-parse --show-toplevel` in `directory`, trimmed (invalid UTF-8
// replaced); none when git fails or prints nothing. Asked once per
// directory in a process: a work tree's root does not move while velq
// runs, and the prompt, the memory directory and the tools all ask.
std::optional<std::filesystem::path> show_toplevel(const std::filesystem::path& directory);

// The branch shown after a turn: `git branch --show-current`, else
// `git rev-parse --abbrev-ref HEAD` ("detached HEAD" for a detached tree);
// none outside a repository or when git fails. The answer is kept per
// directory and given again while the repository's HEAD file is the same
// file with the same size and modification time (a checkout rewrites it);
// detect seeds it, so a turn's status line usually runs no git at all.
// With GIT_DIR, GIT_WORK_TREE or GIT_CEILING_DIRECTORIES set git is always
// asked: where HEAD lives is then git's to say.
std::optional<std::string> current_branch(const std::filesystem::path& directory);

// A commit name a user or a file may give: not empty, no leading "-", no
// white space or control characters.
bool is_plausible_commit_name(std::string_view rev);

}  // namespace runtime::git_context

namespace runtime::stale_base {

enum class BaseSource { Flag, File };

struct ExpectedBase {
  std::string value;
  BaseSource source = BaseSource::Flag;
  bool operator==(const ExpectedBase&) const = default;
};

struct Matches {
  bool operator==(const Matches&) const = default;
};
struct Diverged {
  std::string expected;
  std::string actual;
  bool operator==(const Diverged&) const = default;
};
struct NoExpectedBase {
  bool operator==(const NoExpectedBase&) const = default;
};
struct NotAGitRepo {
  bool operator==(const NotAGitRepo&) const = default;
};
using BaseCommitState = std::variant<Matches, Diverged, NoExpectedBase, NotAGitRepo>;

inline constexpr std::string_view kBaseFileName = ".velloq-base";

// The trimmed flag when not blank, else the trimmed content of
// `directory`/.velloq-base when not blank, else none.
std::optional<ExpectedBase> resolve_expected_base(const std::optional<std::string>& flag,
                                                  const std::filesystem::path& directory);
std::optional<std::string> read_velloq_base_file_with(const std::filesystem::path& directory,
                                                      const fs_backend::FsBackend& fs);

// HEAD against the expected base; an expected text git cannot resolve
// matches when it and HEAD's id are prefixes one of the other.
BaseCommitState check_base_commit(const std::filesystem::path& directory, const std::optional<ExpectedBase>& expected);

// The start-up warning line for Diverged and NotAGitRepo, else none.
// Control characters from the expected text are shown as "?".
std::optional<std::string> format_stale_base_warning(const BaseCommitState& state);

}  // namespace runtime::stale_base

namespace runtime::stale_branch {

struct Fresh {
  bool operator==(const Fresh&) const = default;
};
struct Stale {
  std::uint64_t commits_behind = 0;
  std::vector<std::string> missing_fixes;
  bool operator==(const Stale&) const = default;
};
struct Diverged {
  std::uint64_t ahead = 0;
  std::uint64_t behind = 0;
  std::vector<std::string> missing_fixes;
  bool operator==(const Diverged&) const = default;
};
using BranchFreshnessState = std::variant<Fresh, Stale, Diverged>;

// Each runs git in `dir`.

// Commits reachable from `from` and not from `excluded`; 0 when git fails.
std::uint64_t rev_list_count_in(const std::filesystem::path& dir, std::string_view from, std::string_view excluded);

BranchFreshnessState check_freshness_in(const std::filesystem::path& dir, std::string_view branch,
                                        std::string_view main_ref);

// Subjects of the commits on `main_ref` that `branch` lacks, newest first.
std::vector<std::string> missing_fix_subjects_in(const std::filesystem::path& dir, std::string_view main_ref,
                                                 std::string_view branch);

}  // namespace runtime::stale_branch
