// The one way velq starts `git` by itself (status probes, reports, diffs,
// branch and commit checks, plugin clones): a command with the repository's
// executable settings switched off, so that a checkout whose `.git/config`
// names a program (a model in workspace-write can write one) never gets it
// run by a probe, trusted workspace or not.
//
// What every invocation gets:
//  - `--no-pager`; `core.fsmonitor=false`; `core.hooksPath=/dev/null`;
//    `core.askPass` and `credential.helper` emptied (no helper, no
//    askpass program); `log.showSignature=false` (no gpg program);
//    GIT_EDITOR and GIT_SEQUENCE_EDITOR `true`; GIT_ASKPASS and SSH_ASKPASS
//    removed; GIT_TERMINAL_PROMPT=0; stdin from /dev/null; a session of its
//    own (no controlling terminal for ssh to ask on).
//  - `--no-ext-diff --no-textconv` after a diff, log or show subcommand:
//    `diff.external` and every driver's `command` and `textconv` stay unrun.
//  - `--ignore-submodules=dirty` after status and those: git never runs
//    itself inside a submodule's work tree, under the submodule's config
//    (.git/modules/X/config, or wherever its `.git` file points), which
//    none of these overrides reach; `submodule.recurse=false` and
//    `status.submoduleSummary=false` likewise.
//  - every driver the repository's own settings define or redefine (the
//    subsections of `filter`, `diff`, `merge` and `credential` that
//    `git config --list --show-scope` names in the local or worktree
//    scope; the user's global and system drivers, git-lfs say, keep
//    working) emptied: `clean`, `smudge`, `process` (and `required` false),
//    `command`, `textconv`, `driver`, `helper`. They go in through
//    GIT_CONFIG_COUNT, so a name holding "=" is overridden too.
//  - with Access::reads, `--no-optional-locks`: a probe never takes the
//    index lock nor writes the index.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.h"

namespace support::git {

enum class Access {
  reads,   // the command only looks: --no-optional-locks
  writes,  // the command may lock and write (update-index --refresh, clone)
};

// One setting given to git above every file's: name and value.
using Override = std::pair<std::string, std::string>;

// The driver settings a repository's config defines, emptied.
struct Drivers {
  std::vector<Override> overrides;
};

// The names `git config --null --name-only --show-scope --list` prints in
// `dir` (none outside a repository, or when git cannot run before
// `deadline`), turned into the overrides above. Reading the config runs
// nothing. A work tree whose ".git/config" has no section that could define
// a driver and includes no other file (most do) needs no git run for it.
Drivers configured_drivers(const std::filesystem::path& dir, process::Clock::time_point deadline);
// The overrides for such an output: scope and name, each ended by a NUL.
Drivers drivers_from_config_names(std::string_view names);

// `git <args>` in `dir`, hardened as above with `drivers`. A leading
// "--no-optional-locks" in `args` is dropped (Access says it); `-C` and
// `-c` are not to be given (use `dir`).
process::Command command_with(const std::filesystem::path& dir, const std::vector<std::string>& args, Access access,
                              const Drivers& drivers);
// The same, reading the drivers first (one more short git run).
process::Command command(const std::filesystem::path& dir, const std::vector<std::string>& args,
                         Access access = Access::reads);
// A command that reads no repository's config (a clone into a new
// directory): no pager, fsmonitor or hooks, the ext transport refused, and
// the environment, stdin and session rules above; the user's own
// credential helper still answers. `dir` empty: no
// working directory is set.
process::Command command_outside_repository(const std::vector<std::string>& args, const std::filesystem::path& dir = {});

// Whether the index at `index_path` holds entries git must read back in
// full on every look (their files are no older than the index, as right
// after a clone or checkout): a read-only probe then re-hashes them each
// time, because it may not write the refreshed index. False when the
// index is missing or cannot be read.
bool index_is_stale(const std::filesystem::path& index_path);

// For a stale index, the earliest time a refresh can write it fresh: the
// start of the second after the newest file it lists was changed. git
// compares whole seconds, so an index written in the second of a checkout
// leaves every file of it racily clean, still re-read on every look. None
// when the index is not stale (or is missing or cannot be read).
std::optional<std::chrono::system_clock::time_point> stale_index_fresh_from(const std::filesystem::path& index_path);

}  // namespace support::git
