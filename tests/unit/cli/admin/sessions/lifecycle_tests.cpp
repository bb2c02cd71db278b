/*
 * Checks how tmux panes and the state of a git tree become a lifecycle summary for one workspace.
 * Parsing and classifying are tested on text and pane lists passed straight in. The runner tests
 * drive the whole path with canned program results: tmux output is parsed into panes, panes are
 * matched against the workspace directory, and git status output decides whether the tree is
 * dirty. Directories are really created on disk where paths are matched, because links are
 * resolved before the comparison.
 */
#include "cli/admin/lifecycle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

namespace velq::cli::lifecycle {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory tree with app/src inside. Tests use app() as the workspace and root() as
// its parent, which must not count as being in the workspace. The tree goes away with the object,
// so it has to outlive the calls that look at its paths.
class TempWorkspace {
 public:
  TempWorkspace() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "velq-lifecycle-XXXXXX").string();
    // The temporary directory may itself be reached through a link; with the canonical form, paths
    // built here compare equal to resolved ones.
    root_ = fs::canonical(::mkdtemp(tmpl.data()));
    fs::create_directories(root_ / "app" / "src");
  }
  ~TempWorkspace() {
    // The error_code overload does not throw on a file system error, which would end the program
    // from inside a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path app() const { return root_ / "app"; }
  fs::path root() const { return root_; }

 private:
  fs::path root_;
};

TmuxPaneSnapshot pane(std::string id, std::string command, fs::path path) {
  return {std::move(id), std::move(command), std::move(path)};
}

TEST(ParseTmuxPanes, KeepsThreeFieldLinesWithIdAndPath) {
  // The first line ends in \r\n and its \r must not end up in the path. In the last line the
  // blanks around %5 and cargo are trimmed, while the tab after the second separator belongs to
  // the path.
  auto panes = parse_tmux_pane_snapshots(
      "%1\tzsh\t/work/app\r\n"
      "%2\t\t/work/app\n"           // empty command still a pane
      "%3\tvim\n"                   // two fields: skipped
      "\tvim\t/work\n"              // no id: skipped
      "%4\tvim\t \n"                // blank path: skipped
      "  %5 \t cargo \t/work/app\tx\n");  // further tabs stay in the path
  ASSERT_EQ(panes.size(), 3u);
  EXPECT_EQ(panes[0], pane("%1", "zsh", "/work/app"));
  EXPECT_EQ(panes[1], pane("%2", "", "/work/app"));
  EXPECT_EQ(panes[2], pane("%5", "cargo", "/work/app\tx"));
}

TEST(ShellCommand, MatchesBasenameExactly) {
  for (auto shell : {"sh", "nu", "zsh", "cmd", "bash", "fish", "pwsh", "powershell", "/bin/bash", "/usr/bin/zsh"})
    EXPECT_TRUE(is_shell_command(shell)) << shell;
  // Case counts and the whole name must match, so Bash and bash5 are no shells; /bin/ has an empty
  // last component.
  for (auto other : {"Bash", "tmux", "", "vim", "bash5", "/bin/"}) EXPECT_FALSE(is_shell_command(other)) << other;
}

TEST(ClassifyPanes, RunningProcessWinsOverEarlierIdleShell) {
  TempWorkspace ws;
  // The zsh pane comes first and sits in the workspace itself, yet cargo in the src subdirectory
  // decides the result. A dirty tree is not called abandoned while a process runs there.
  auto s = classify_panes(ws.app(), {pane("%1", "zsh", ws.app()), pane("%2", "cargo", ws.app() / "src")}, true);
  EXPECT_EQ(s.kind, SessionLifecycleKind::RunningProcess);
  EXPECT_EQ(s.pane_id, "%2");
  EXPECT_EQ(s.pane_command, "cargo");
  EXPECT_TRUE(s.workspace_dirty);
  EXPECT_FALSE(s.abandoned);
  EXPECT_EQ(s.signal(), "running process · dirty worktree · cmd=cargo");
}

TEST(ClassifyPanes, IdleShellTakesFirstShellAndMarksDirtyTreeAbandoned) {
  TempWorkspace ws;
  // vim runs in the parent directory, so it does not turn this into a running process; of the two
  // shells left, the earlier one is reported.
  auto s = classify_panes(ws.app(), {pane("%7", "vim", ws.root()), pane("%1", "zsh", ws.app()),
                                     pane("%2", "bash", ws.app())},
                          true);
  EXPECT_EQ(s.kind, SessionLifecycleKind::IdleShell);
  EXPECT_EQ(s.pane_id, "%1");
  EXPECT_TRUE(s.abandoned);
  EXPECT_EQ(s.signal(), "idle shell · dirty worktree · abandoned? · cmd=zsh");
}

TEST(ClassifyPanes, PanesOutsideTheWorkspaceAreIgnored) {
  TempWorkspace ws;
  // A plain text prefix test would take app-2 for a directory inside app, so whole path components
  // have to be compared.
  fs::create_directories(ws.root() / "app-2");
  // The parent and a sibling whose name starts with the workspace's name.
  auto s = classify_panes(ws.app(), {pane("%1", "vim", ws.root()), pane("%2", "vim", ws.root() / "app-2")}, false);
  EXPECT_EQ(s.kind, SessionLifecycleKind::SavedOnly);
  EXPECT_FALSE(s.pane_id);
  EXPECT_EQ(s.signal(), "saved only");
  // No pane is needed for the abandoned mark: a dirty tree without a running process is enough.
  EXPECT_EQ(classify_panes(ws.app(), {}, true).signal(), "saved only · dirty worktree · abandoned?");
}

TEST(ClassifyPanes, EmptyCommandCountsAsRunningProcess) {
  TempWorkspace ws;
  // An empty command is not a known shell name, so it lands on the running side and the signal
  // ends in a bare cmd=.
  auto s = classify_panes(ws.app(), {pane("%1", "", ws.app())}, false);
  EXPECT_EQ(s.kind, SessionLifecycleKind::RunningProcess);
  EXPECT_EQ(s.signal(), "running process · cmd=");
}

TEST(ClassifyPanes, ResolvesLinksBeforeComparing) {
  TempWorkspace ws;
  fs::create_directory_symlink(ws.app(), ws.root() / "link");
  // The workspace is named through the link and the pane through the real directory; compared as
  // text they would share no prefix beyond the root.
  auto s = classify_panes(ws.root() / "link", {pane("%1", "make", ws.app() / "src")}, false);
  EXPECT_EQ(s.kind, SessionLifecycleKind::RunningProcess);
}

TEST(LifecycleJson, SavedOnlyHasNullPaneFieldsInKeyOrder) {
  SessionLifecycleSummary s;
  EXPECT_EQ(s.json_value().dump(),
            R"({"abandoned":false,"kind":"saved_only","pane_command":null,"pane_id":null,"pane_path":null,)"
            R"("workspace_dirty":false})");
  SessionLifecycleSummary r{"%3", "vim", fs::path("/w"), true, false, SessionLifecycleKind::RunningProcess};
  EXPECT_EQ(r.json_value()["kind"], "running_process");
  EXPECT_EQ(r.json_value()["pane_path"], "/w");
}

// A runner that answers by program name and records what it was asked.
struct FakeRunner {
  // An empty optional, or a program without an entry, stands for a program that could not be
  // started. That differs from one that ran and returned a failing code.
  std::map<std::string, std::optional<support::process::RunResult>> answers;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::filesystem::path> dirs;

  CommandRunner runner() {
    // The lambda holds a pointer to this object, so the FakeRunner must outlive the runner it
    // hands out. Calls of several runs pile up in the same vectors.
    return [this](const support::process::Command& c) -> std::optional<support::process::RunResult> {
      std::vector<std::string> argv{c.program};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      calls.push_back(argv);
      // A command without a working directory is recorded as an empty path, which keeps dirs in
      // step with calls.
      dirs.push_back(c.cwd.value_or(std::filesystem::path()));
      auto it = answers.find(c.program);
      return it == answers.end() ? std::nullopt : it->second;
    };
  }
};

support::process::RunResult exited(int code, std::string out) {
  support::process::RunResult r;
  r.status.code = code;
  r.stdout_bytes = std::move(out);
  return r;
}

TEST(ClassifyWithRunner, RunsTmuxAndGitOnceEach) {
  TempWorkspace ws;
  FakeRunner fake;
  fake.answers["tmux"] = exited(0, "%1\tnode\t" + ws.app().string() + "\n");
  fake.answers["git"] = exited(0, " M file\n");
  auto s = classify_session_lifecycle_with(ws.app(), fake.runner());
  EXPECT_EQ(s.kind, SessionLifecycleKind::RunningProcess);
  EXPECT_TRUE(s.workspace_dirty);
  ASSERT_EQ(fake.calls.size(), 2u);
  // The indexes pin the order as well as the arguments: tmux is asked first, git second.
  EXPECT_EQ(fake.calls[0], (std::vector<std::string>{"tmux", "list-panes", "-a", "-F",
                                                     "#{pane_id}\t#{pane_current_command}\t#{pane_current_path}"}));
  // The hardened invocation, in the workspace: its switches, then the
  // subcommand with its arguments (and the hardening's own, such as the
  // submodule switch, right after the subcommand).
  ASSERT_GE(fake.calls[1].size(), 3u);
  EXPECT_EQ(fake.calls[1].front(), "git");
  auto status = std::find(fake.calls[1].begin(), fake.calls[1].end(), "status");
  ASSERT_NE(status, fake.calls[1].end());
  EXPECT_EQ(fake.calls[1].back(), "--porcelain");
  EXPECT_EQ(fake.dirs[1], ws.app());
}

TEST(ClassifyWithRunner, FailingProgramsGiveNoPanesAndACleanTree) {
  TempWorkspace ws;
  FakeRunner fake;  // neither program starts
  EXPECT_EQ(classify_session_lifecycle_with(ws.app(), fake.runner()).signal(), "saved only");
  // The output is a well-formed pane inside the workspace, so the result turns to running process
  // if the exit code is not looked at before parsing.
  fake.answers["tmux"] = exited(1, "%1\tvim\t" + ws.app().string() + "\n");  // no server
  // Likewise, text on standard output must not make the tree dirty when git itself failed.
  fake.answers["git"] = exited(128, "fatal\n");                             // not a repository
  auto s = classify_session_lifecycle_with(ws.app(), fake.runner());
  EXPECT_EQ(s.kind, SessionLifecycleKind::SavedOnly);
  EXPECT_FALSE(s.workspace_dirty);
  EXPECT_FALSE(s.abandoned);
}

TEST(ClassifyReal, OutsideARepositoryTheTreeIsClean) {
  TempWorkspace ws;
  // This call takes no fake runner, so panes depend on the machine and the kind is left unchecked.
  auto s = classify_session_lifecycle_for(ws.app());
  EXPECT_FALSE(s.workspace_dirty);
  EXPECT_FALSE(s.abandoned);
}

}  // namespace
}  // namespace velq::cli::lifecycle
