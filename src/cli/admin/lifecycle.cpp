/*
 * Judges whether work in a workspace is alive from two snapshots: the panes tmux lists and the
 * output of git status. classify_session_lifecycle_with fetches both through a CommandRunner, so a
 * substitute runner can feed it without starting children. The tmux text is parsed into pane
 * records, and classify_panes combines them with the dirty flag into a summary. That summary
 * renders itself as a short text or as JSON.
 */
#include "cli/admin/lifecycle.h"

#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "support/git.h"
#include "support/text.h"

namespace velq::cli::lifecycle {

namespace fs = std::filesystem;

std::string_view to_string(SessionLifecycleKind kind) {
  switch (kind) {
    case SessionLifecycleKind::RunningProcess: return "running_process";
    case SessionLifecycleKind::IdleShell: return "idle_shell";
    case SessionLifecycleKind::SavedOnly: return "saved_only";
  }
  return "saved_only";
}

std::string_view label(SessionLifecycleKind kind) {
  switch (kind) {
    case SessionLifecycleKind::RunningProcess: return "running process";
    case SessionLifecycleKind::IdleShell: return "idle shell";
    case SessionLifecycleKind::SavedOnly: return "saved only";
  }
  return "saved only";
}

// Parts are added in a fixed order and left out when they do not apply: a dirty workspace with vim
// running gives "running process · dirty worktree · cmd=vim".
std::string SessionLifecycleSummary::signal() const {
  std::string out(label(kind));
  if (workspace_dirty) out += " · dirty worktree";
  if (abandoned) out += " · abandoned?";
  if (pane_command) out += " · cmd=" + *pane_command;
  return out;
}

nlohmann::json SessionLifecycleSummary::json_value() const {
  // Absent values become JSON null, so the object has the same six keys for every kind.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return nlohmann::json{
      {"abandoned", abandoned},
      {"kind", std::string(to_string(kind))},
      {"pane_command", opt(pane_command)},
      {"pane_id", opt(pane_id)},
      {"pane_path", pane_path ? nlohmann::json(pane_path->string()) : nlohmann::json(nullptr)},
      {"workspace_dirty", workspace_dirty},
  };
}

std::vector<TmuxPaneSnapshot> parse_tmux_pane_snapshots(std::string_view text) {
  std::vector<TmuxPaneSnapshot> panes;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The text advances before any of the continue statements below, so a skipped line cannot be
    // read again.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    auto first = line.find('\t');
    if (first == std::string_view::npos) continue;
    // Only the first two tabs separate fields; any later tab stays part of the path.
    auto second = line.find('\t', first + 1);
    if (second == std::string_view::npos) continue;
    auto id = support::text::trim_unicode_ws(line.substr(0, first));
    auto command = support::text::trim_unicode_ws(line.substr(first + 1, second - first - 1));
    auto path = support::text::trim_unicode_ws(line.substr(second + 1));
    if (id.empty() || path.empty()) continue;
    panes.push_back({std::string(id), std::string(command), fs::path(std::string(path))});
  }
  return panes;
}

// The comparison is exact and case-sensitive on the last segment: "/bin/zsh" matches through
// "zsh".
bool is_shell_command(std::string_view command) {
  auto slash = command.rfind('/');
  auto base = slash == std::string_view::npos ? command : command.substr(slash + 1);
  static constexpr std::array<std::string_view, 8> kShells = {"sh",  "nu",   "zsh",  "cmd",
                                                              "bash", "fish", "pwsh", "powershell"};
  for (auto shell : kShells)
    if (base == shell) return true;
  return false;
}

namespace {

// fs::canonical fails for a path that does not exist; the path is then compared as given.
// Resolving both workspace and pane lets them match when one was reached through a link.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

// Component-wise: /work/app-2 is not inside /work/app.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

// The first pane inside the workspace that runs something other than a shell decides at once, even
// after shells: zsh then vim gives vim. Failing that, the first shell pane is reported, and with
// no pane inside the defaults leave SavedOnly.
SessionLifecycleSummary classify_panes(const fs::path& workspace, const std::vector<TmuxPaneSnapshot>& panes,
                                       bool workspace_dirty) {
  const auto root = canonical_or_same(workspace);
  const TmuxPaneSnapshot* idle_shell = nullptr;
  for (const auto& pane : panes) {
    if (!is_within(canonical_or_same(pane.pane_path), root)) continue;
    if (!is_shell_command(pane.pane_command)) {
      return {pane.pane_id, pane.pane_command, pane.pane_path, workspace_dirty, false,
              SessionLifecycleKind::RunningProcess};
    }
    if (!idle_shell) idle_shell = &pane;
  }
  SessionLifecycleSummary summary;
  summary.workspace_dirty = workspace_dirty;
  // This point is reached only when no program was found, so a dirty tree alone is enough for
  // abandoned.
  summary.abandoned = workspace_dirty;
  if (idle_shell) {
    summary.kind = SessionLifecycleKind::IdleShell;
    summary.pane_id = idle_shell->pane_id;
    summary.pane_command = idle_shell->pane_command;
    summary.pane_path = idle_shell->pane_path;
  }
  return summary;
}

CommandRunner process_command_runner() {
  return [](const support::process::Command& command) -> std::optional<support::process::RunResult> {
    auto c = command;
    // With a null standard input the child cannot take keystrokes from the terminal, and the piped
    // error stream keeps its messages off the screen.
    c.stdin_mode = support::process::Stdio::null;
    c.stdout_mode = support::process::Stdio::pipe;
    c.stderr_mode = support::process::Stdio::pipe;
    auto result = support::process::run(c);
    // Only a failed run becomes nullopt. A child that exits with an error is still a result, so
    // callers must check its status.
    if (!result) return std::nullopt;
    return std::move(*result);
  };
}

SessionLifecycleSummary classify_session_lifecycle_with(const fs::path& workspace, const CommandRunner& run) {
  std::vector<TmuxPaneSnapshot> panes;
  // The -a option lists panes of all tmux sessions, and the tabs in the format are the separators
  // the parser expects.
  auto tmux = run(support::process::Command::argv(
      {"tmux", "list-panes", "-a", "-F", "#{pane_id}\t#{pane_current_command}\t#{pane_current_path}"}));
  if (tmux && tmux->status.success()) panes = parse_tmux_pane_snapshots(support::text::to_utf8_lossy(tmux->stdout_bytes));

  auto git = run(support::git::command(workspace, {"status", "--porcelain"}));
  // Porcelain output is empty for a clean tree, so any byte from a successful run means dirty.
  bool dirty = git && git->status.success() && !git->stdout_bytes.empty();
  return classify_panes(workspace, panes, dirty);
}

SessionLifecycleSummary classify_session_lifecycle_for(const fs::path& workspace) {
  return classify_session_lifecycle_with(workspace, process_command_runner());
}

}  // namespace velq::cli::lifecycle
