#include "runtime/workspace/control_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace runtime::workspace {
namespace {

TEST(ControlPaths, Table) {
  struct Case {
    const char* target;
    std::optional<std::string> control;       // what control_path_of names
    bool reaches;                             // reaches_control_path
  };
  const std::vector<Case> cases = {
      {"/w/p/.velq.json", ".velq.json", true},
      {"/w/p/.orvane/velloq", ".orvane/velloq", true},
      {"/w/p/.orvane/velloq/settings.local.json", ".orvane/velloq", true},
      {"/w/p/.orvane/velloq/tool-state/plan-mode.json", ".orvane/velloq", true},
      {"/w/p/.mcp.json", ".mcp.json", true},
      {"/w/p/.git", ".git", true},
      {"/w/p/.git/config", ".git", true},
      {"/w/p/.git/config.worktree", ".git", true},
      {"/w/p/.git/hooks/pre-commit", ".git", true},
      {"/w/p/.git/commondir", ".git", true},
      {"/w/p/.git/info/attributes", ".git", true},
      {"/w/p/.git/HEAD", ".git", true},
      {"/w/p/.claude/agents/reviewer.md", ".claude/agents", true},
      {"/w/p/.velloq/agents/a.md", ".velloq/agents", true},
      {"/w/p/.claude/skills/s/SKILL.md", ".claude/skills", true},
      {"/w/p/.agents/skills/s/SKILL.md", ".agents/skills", true},
      {"/w/p/.codex/commands/c.md", ".codex/commands", true},
      // A submodule's or nested repository's `.git`, file or folder.
      {"/w/p/sm/.git", "sm/.git", true},
      {"/w/p/a/b/.git/config", "a/b/.git", true},
      // Near misses: ordinary files, however alike.
      {"/w/p/velq.json", std::nullopt, false},
      {"/w/p/.velq.json.bak", std::nullopt, false},
      {"/w/p/sub/.velq.json", std::nullopt, false},
      {"/w/p/.orvane/notes.md", std::nullopt, false},
      {"/w/p/.orvane/velloq-old/settings.json", std::nullopt, false},
      {"/w/p/.gitignore", std::nullopt, false},
      {"/w/p/sm/.gitattributes", std::nullopt, false},
      {"/w/p/sm/.git.md", std::nullopt, false},
      {"/w/p/.claude/notes.md", std::nullopt, false},
      {"/w/p/src/a.rs", std::nullopt, false},
      {"/w/p/.sandbox-home/.profile", std::nullopt, false},  // the shell's home is no longer in the workspace
      {"/w/other/.velq.json", std::nullopt, false},
      // A folder that holds a control path is not one, but removing it
      // would reach one.
      {"/w/p", std::nullopt, true},
      {"/w/p/.orvane", std::nullopt, true},
      {"/w", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(control_path_of(c.target, "/w/p"), c.control);
    EXPECT_EQ(reaches_control_path(c.target, "/w/p"), c.reaches);
  }
  // A root written with a trailing "/" is the same root.
  EXPECT_EQ(control_path_of("/w/p/.mcp.json", "/w/p/"), std::optional<std::string>(".mcp.json"));
}

// The folders a `.git` file and a `commondir` name in the workspace count
// as `.git` does, read from the disk as they stand.
TEST(ControlPaths, RepositoryFoldersNamedByFiles) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(::testing::TempDir()) / "control-paths-repo";
  fs::remove_all(root);
  fs::create_directories(root / "realgit");
  auto write = [](const fs::path& path, const char* text) { std::ofstream(path) << text; };
  write(root / ".git", "gitdir: realgit\n");
  EXPECT_EQ(control_path_of(root / "realgit" / "config", root), std::optional<std::string>("realgit"));
  EXPECT_FALSE(control_path_of(root / "shared" / "config", root));
  write(root / "realgit" / "commondir", "../shared\r\n");
  EXPECT_EQ(control_path_of(root / "shared" / "config", root), std::optional<std::string>("shared"));
  EXPECT_FALSE(control_path_of(root / "shared2" / "config", root));
  EXPECT_TRUE(reaches_control_path(root / "shared", root));
  // A commondir outside the workspace adds nothing inside it.
  write(root / "realgit" / "commondir", "/elsewhere\n");
  EXPECT_FALSE(control_path_of(root / "shared" / "config", root));
  // A submodule that .gitmodules names, whose `.git` file names a folder in
  // the work tree; and a snapshot sees a change of that folder's config and
  // of a submodule's repository under .git/modules.
  fs::create_directories(root / "sm");
  fs::create_directories(root / "smgit");
  fs::create_directories(root / ".git2");
  write(root / ".gitmodules", "[submodule \"sm\"]\n\tpath = sm\n\turl = ../up\n");
  write(root / "sm" / ".git", "gitdir: ../smgit\n");
  EXPECT_EQ(control_path_of(root / "smgit" / "config", root), std::optional<std::string>("smgit"));
  EXPECT_FALSE(control_path_of(root / "smgit2" / "config", root));
  fs::remove(root / ".git");
  fs::create_directories(root / ".git" / "modules" / "sm");
  write(root / ".git" / "modules" / "sm" / "config", "[core]\n");
  write(root / "smgit" / "config", "[core]\n");
  const ControlSnapshot before = snapshot_control_files(root);
  write(root / ".git" / "modules" / "sm" / "config", "[filter \"x\"]\n");
  write(root / "smgit" / "config", "[core]\n\tfsmonitor = x\n");
  write(root / "sm" / ".git", "gitdir: ../smgit2\n");
  EXPECT_EQ(changed_control_files(before, snapshot_control_files(root)),
            (std::vector<std::string>{".git/modules/sm/config", "sm/.git", "smgit/config"}));
  fs::remove_all(root);
}

// A snapshot sees what any program changed in the control files, and
// nothing of git's objects and refs, which every commit changes.
TEST(ControlPaths, SnapshotCatchesChangedControlFiles) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(::testing::TempDir()) / "control-paths-snapshot";
  fs::remove_all(root);
  fs::create_directories(root / ".git" / "hooks");
  fs::create_directories(root / ".git" / "objects" / "ab");
  auto write = [](const fs::path& path, const char* text) { std::ofstream(path) << text; };
  write(root / ".git" / "config", "[core]\n");
  write(root / ".velq.json", "{}");
  write(root / "src.txt", "x");
  const ControlSnapshot before = snapshot_control_files(root);
  write(root / ".git" / "objects" / "ab" / "cdef", "object");
  write(root / ".git" / "HEAD", "ref: refs/heads/other\n");
  write(root / "src.txt", "y");
  EXPECT_EQ(snapshot_control_files(root), before);
  write(root / ".velq.json", R"({"hooks":{}})");
  write(root / ".git" / "hooks" / "pre-commit", "#!/bin/sh\n");
  fs::create_directories(root / ".claude" / "agents");
  write(root / ".claude" / "agents" / "a.md", "agent");
  fs::remove(root / ".git" / "config");
  EXPECT_EQ(changed_control_files(before, snapshot_control_files(root)),
            (std::vector<std::string>{".claude/agents", ".claude/agents/a.md", ".git/config", ".git/hooks/pre-commit",
                                      ".velq.json"}));
  fs::remove_all(root);
}

// Every workspace's private home counts, whatever lies beneath it; the
// private temp folders and near names do not.
TEST(ControlPaths, ShellHomes) {
  const std::filesystem::path shell = "/c/shell";
  struct Case {
    const char* target;
    bool home;
  };
  const Case cases[] = {
      {"/c/shell/p-0123456789abcdef/home", true},
      {"/c/shell/p-0123456789abcdef/home/.profile", true},
      {"/c/shell/other-fedcba9876543210/home/.config/git/config", true},
      {"/c/shell/p-0123456789abcdef/tmp/x", false},
      {"/c/shell/p-0123456789abcdef/homely", false},
      {"/c/shell/p-0123456789abcdef", false},
      {"/c/shell/home", false},
      {"/c/shelled/p-0123456789abcdef/home/.profile", false},
      {"/w/p/home/.profile", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(in_shell_home(c.target, shell), c.home);
  }
  EXPECT_EQ(shell_folder("/w/p").filename(), "shell");
}

}  // namespace
}  // namespace runtime::workspace
