// Whether work in a workspace is still alive: a tmux pane running a program
// inside it, a pane there showing only an idle shell, or nothing but saved
// sessions, and whether the working tree is dirty while nothing runs there.
// Each classification starts one `tmux` and one `git` child and never fails:
// a missing or failing program counts as no panes or a clean tree.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/process.h"

namespace velq::cli::lifecycle {

struct TmuxPaneSnapshot {
  std::string pane_id;       // e.g. "%3"
  std::string pane_command;  // may be empty
  std::filesystem::path pane_path;

  bool operator==(const TmuxPaneSnapshot&) const = default;
};

enum class SessionLifecycleKind { RunningProcess, IdleShell, SavedOnly };

// "running_process", "idle_shell", "saved_only".
std::string_view to_string(SessionLifecycleKind kind);
// "running process", "idle shell", "saved only".
std::string_view label(SessionLifecycleKind kind);

struct SessionLifecycleSummary {
  // The pane that decided the kind; all three absent for SavedOnly.
  std::optional<std::string> pane_id;
  std::optional<std::string> pane_command;
  std::optional<std::filesystem::path> pane_path;
  bool workspace_dirty = false;
  // Nothing runs in the workspace and the tree is dirty.
  bool abandoned = false;
  SessionLifecycleKind kind = SessionLifecycleKind::SavedOnly;

  // "idle shell · dirty worktree · abandoned? · cmd=zsh".
  std::string signal() const;
  // {"abandoned", "kind", "pane_command", "pane_id", "pane_path", "workspace_dirty"}.
  nlohmann::json json_value() const;

  bool operator==(const SessionLifecycleSummary&) const = default;
};

// Runs one child to its end; none when it could not be started.
using CommandRunner =
    std::function<std::optional<support::process::RunResult>(const support::process::Command& command)>;

// The real runner: standard input closed, both outputs captured.
CommandRunner process_command_runner();

SessionLifecycleSummary classify_session_lifecycle_for(const std::filesystem::path& workspace);
SessionLifecycleSummary classify_session_lifecycle_with(const std::filesystem::path& workspace,
                                                        const CommandRunner& run);

// The decision over known panes and tree state (no children started).
SessionLifecycleSummary classify_panes(const std::filesystem::path& workspace,
                                       const std::vector<TmuxPaneSnapshot>& panes, bool workspace_dirty);

// Lines of "id\tcommand\tpath"; lines without an id or a path are skipped.
std::vector<TmuxPaneSnapshot> parse_tmux_pane_snapshots(std::string_view text);

// Whether the last "/"-separated segment of `command` is a known shell.
bool is_shell_command(std::string_view command);

}  // namespace velq::cli::lifecycle
