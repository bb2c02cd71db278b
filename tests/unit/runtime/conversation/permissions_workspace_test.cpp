// Workspace-write reaches the workspace root and the temp directory only,
// judged after ".." and symlinks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/conversation/permissions.h"

namespace runtime::permissions {
namespace {

namespace fs = std::filesystem;
using Mode = PermissionMode;

// <root>/ws the workspace, <root>/tmp the temp directory (TMPDIR),
// <root>/out neither.
class Boundary {
 public:
  Boundary() {
    std::string templ = (fs::temp_directory_path() / "velq-ws-XXXXXX").string();
    root_ = fs::canonical(fs::path(::mkdtemp(templ.data())));
    if (const char* old = ::getenv("TMPDIR")) old_tmpdir_ = old;
    for (const char* d : {"ws/sub", "tmp", "out"}) fs::create_directories(root_ / d);
    fs::create_directory_symlink(root_ / "out", root_ / "ws" / "link");
    fs::create_directory_symlink(root_ / "ws" / "sub", root_ / "ws" / "inner");
    fs::create_symlink(root_ / "out" / "new.txt", root_ / "ws" / "dangling");
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  ~Boundary() {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string at(std::string_view rel) const { return (root_ / rel).string(); }
  fs::path ws() const { return root_ / "ws"; }

 private:
  fs::path root_;
  std::optional<std::string> old_tmpdir_;
};

std::string path_input(std::string_view p) { return std::string(R"({"path":")") + std::string(p) + "\"}"; }

TEST(WorkspaceWrite, Boundary) {
  const Boundary b;
  struct Case {
    std::string path;
    Mode mode;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"a.txt", Mode::WorkspaceWrite, true},
      {b.at("ws/sub/new.txt"), Mode::WorkspaceWrite, true},
      {"sub/../a.txt", Mode::WorkspaceWrite, true},
      {"inner/x.txt", Mode::WorkspaceWrite, true},  // a link that stays inside
      {b.at("tmp/scratch.txt"), Mode::WorkspaceWrite, true},
      {b.at("out/x"), Mode::WorkspaceWrite, false},  // absolute
      {"../out/x", Mode::WorkspaceWrite, false},
      {"sub/../../out/x", Mode::WorkspaceWrite, false},
      {"link/x", Mode::WorkspaceWrite, false},               // symlinked directory
      {"link/new/deeper.txt", Mode::WorkspaceWrite, false},  // new file under a symlinked parent
      {"dangling", Mode::WorkspaceWrite, false},             // a link to a file not there yet
      {b.at("ws-sibling/x"), Mode::WorkspaceWrite, false},   // a name that only begins like the root
      {b.at("out/x"), Mode::DangerFullAccess, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const PermissionPolicy policy = PermissionPolicy(c.mode)
                                        .with_tool_requirement("write_file", Mode::WorkspaceWrite)
                                        .with_tool_requirement("edit_file", Mode::WorkspaceWrite)
                                        .with_tool_requirement("read_file", Mode::ReadOnly)
                                        .with_workspace_root(b.ws());
    for (const char* tool : {"write_file", "edit_file"}) {
      const auto outcome = policy.authorize(tool, path_input(c.path), nullptr);
      EXPECT_EQ(outcome.allowed, c.allowed) << tool;
      if (!c.allowed) {
        EXPECT_EQ(outcome.reason, std::string("tool '") + tool +
                                      "' requires approval to escalate from workspace-write to danger-full-access");
      }
    }
    // Reads are not confined.
    EXPECT_TRUE(policy.authorize("read_file", path_input(c.path), nullptr).allowed);
  }
}

}  // namespace
}  // namespace runtime::permissions
