#include "runtime/workspace/control_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace runtime::workspace {
namespace {

TEST(ControlPaths, Table) {
  struct Case {
    const char* target;
    std::optional<std::string_view> control;  // what control_path_of names
    bool reaches;                             // reaches_control_path
  };
  const std::vector<Case> cases = {
      {"/w/p/.velq.json", ".velq.json", true},
      {"/w/p/.orvane/velloq", ".orvane/velloq", true},
      {"/w/p/.orvane/velloq/settings.local.json", ".orvane/velloq", true},
      {"/w/p/.orvane/velloq/tool-state/plan-mode.json", ".orvane/velloq", true},
      {"/w/p/.mcp.json", ".mcp.json", true},
      {"/w/p/.git", ".git", true},
      {"/w/p/.git/config", ".git/config", true},
      {"/w/p/.git/config.worktree", ".git/config.worktree", true},
      {"/w/p/.git/hooks", ".git/hooks", true},
      {"/w/p/.git/hooks/pre-commit", ".git/hooks", true},
      // Near misses: ordinary files, however alike.
      {"/w/p/velq.json", std::nullopt, false},
      {"/w/p/.velq.json.bak", std::nullopt, false},
      {"/w/p/sub/.velq.json", std::nullopt, false},
      {"/w/p/.orvane/notes.md", std::nullopt, false},
      {"/w/p/.orvane/velloq-old/settings.json", std::nullopt, false},
      {"/w/p/.git/HEAD", std::nullopt, false},
      {"/w/p/.git/hooks-old", std::nullopt, false},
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
  EXPECT_EQ(control_path_of("/w/p/.mcp.json", "/w/p/"), std::optional<std::string_view>(".mcp.json"));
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
