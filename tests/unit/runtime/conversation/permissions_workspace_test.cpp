// Workspace-write reaches the workspace root and the temp directory only,
// judged after ".." and symlinks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/config/feature_config.h"
#include "runtime/conversation/permissions.h"
#include "runtime/workspace/bash.h"
#include "../../test_support/scoped_env.h"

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
    const PermissionPolicy policy = PermissionPolicy(c.mode, support::Workspace(b.ws()))
                                        .with_tool_requirement("write_file", Mode::WorkspaceWrite)
                                        .with_tool_requirement("edit_file", Mode::WorkspaceWrite)
                                        .with_tool_requirement("read_file", Mode::ReadOnly);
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

// velq's control files count as outside the workspace for every write the
// policy weighs: the write tools' paths, a shell redirection's target and
// the files a tool's write reader names (the Config tool's). An allow rule
// does not cover them below danger-full-access; the refusal names the file.
TEST(WorkspaceWrite, ControlFilesCountAsOutside) {
  const Boundary b;
  fs::create_directories(b.ws() / ".git" / "hooks");
  fs::create_symlink(".velq.json", b.ws() / "alias.json");
  const std::string config_file = (b.ws() / ".orvane" / "velloq" / "settings.local.json").string();
  auto policy_in = [&](Mode mode, std::vector<std::string> allow = {}) {
    return PermissionPolicy(mode, support::Workspace(b.ws()))
        .with_tool_requirement("write_file", Mode::WorkspaceWrite)
        .with_tool_requirement("edit_file", Mode::WorkspaceWrite)
        .with_tool_requirement("NotebookEdit", Mode::WorkspaceWrite)
        .with_tool_requirement("Config", Mode::WorkspaceWrite)
        .with_tool_requirement("bash", Mode::DangerFullAccess)
        .with_permission_rules(runtime::config::RuntimePermissionRuleConfig{std::move(allow), {}, {}})
        .with_write_reader([&](std::string_view tool, std::string_view input) -> std::vector<fs::path> {
          if (tool == "Config" && input.find("model") != std::string_view::npos) return {config_file};
          return {};
        });
  };
  auto note = [&](std::string_view rel) {
    return ": " + (b.ws() / rel).string() + " is one of velq's control files, which count as outside the workspace";
  };
  const std::string escalate = "requires approval to escalate from workspace-write to danger-full-access";
  struct Case {
    const char* tool;
    std::string input;
    const char* control;  // the file the refusal names; null: an ordinary write
  };
  const std::vector<Case> cases = {
      {"write_file", path_input(".velq.json"), ".velq.json"},
      {"write_file", path_input(b.at("ws/sub/../.velq.json")), ".velq.json"},
      {"write_file", path_input("alias.json"), ".velq.json"},  // a link to one
      {"write_file", path_input(".orvane/velloq/settings.local.json"), ".orvane/velloq/settings.local.json"},
      {"edit_file", path_input(".mcp.json"), ".mcp.json"},
      {"edit_file", path_input(".git/config"), ".git/config"},
      {"write_file", path_input(".git/hooks/pre-commit"), ".git/hooks/pre-commit"},
      {"NotebookEdit", R"({"notebook_path":".orvane/velloq/n.ipynb"})", ".orvane/velloq/n.ipynb"},
      {"bash", R"({"command":"echo x > .velq.json"})", ".velq.json"},
      {"bash", R"({"command":"echo x >> sub/../.git/config"})", ".git/config"},
      {"Config", R"({"setting":"model","value":"m"})", ".orvane/velloq/settings.local.json"},
      {"write_file", path_input("sub/.velq.json"), nullptr},
      {"write_file", path_input(".git/HEAD"), ".git/HEAD"},  // all of .git counts
      {"write_file", path_input(".gitignore"), nullptr},
      {"bash", R"({"command":"echo x > out.txt"})", nullptr},
      {"Config", R"({"setting":"theme","value":"dark"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string tool = c.tool;
    // Allowed by the rule, or by the mode, for an ordinary file.
    const auto ordinary = policy_in(Mode::WorkspaceWrite, {"write_file", "edit_file", "NotebookEdit", "Config",
                                                           "bash(echo:*)"})
                              .authorize(c.tool, c.input, nullptr);
    if (c.control == nullptr) {
      EXPECT_TRUE(ordinary.allowed) << ordinary.reason;
      continue;
    }
    EXPECT_FALSE(ordinary.allowed);
    EXPECT_EQ(ordinary.reason, "tool '" + tool + "' " + escalate + note(c.control));
    EXPECT_TRUE(policy_in(Mode::DangerFullAccess).authorize(c.tool, c.input, nullptr).allowed);
    const auto read_only = policy_in(Mode::ReadOnly, {"bash(echo:*)"}).authorize(c.tool, c.input, nullptr);
    EXPECT_FALSE(read_only.allowed);
    EXPECT_TRUE(read_only.reason.ends_with(note(c.control))) << read_only.reason;
  }
}

// The bash tool's private homes count as control paths too: with the config
// home beneath the temp directory a write there would otherwise pass as a
// temp file, and the next command's login shell would run what it left.
// The private temp folder stays an ordinary temp file.
TEST(WorkspaceWrite, ShellHomesCountAsOutside) {
  const Boundary b;
  const fs::path config = fs::path(b.at("tmp")) / "config";
  velq_test::ScopedEnv config_home("VELLOQ_CONFIG_HOME", config.string());
  const auto dirs = runtime::bash::private_dirs(b.ws(), config);
  const auto other = runtime::bash::private_dirs(b.at("other-ws"), config);
  const PermissionPolicy policy = PermissionPolicy(Mode::WorkspaceWrite, support::Workspace(b.ws()))
                                      .with_tool_requirement("write_file", Mode::WorkspaceWrite)
                                      .with_tool_requirement("bash", Mode::DangerFullAccess)
                                      .with_permission_rules({{"bash(echo:*)"}, {}, {}});
  struct Case {
    std::string tool;
    std::string input;
    std::string control;  // the file the refusal names; empty: allowed
  };
  const std::string profile = (dirs.home / ".profile").string();
  const std::string gitconfig = (other.home / ".gitconfig").string();
  const std::vector<Case> cases = {
      {"write_file", path_input(profile), profile},
      {"write_file", path_input(gitconfig), gitconfig},  // another workspace's home
      {"bash", R"({"command":"echo x > )" + profile + "\"}", profile},
      {"bash", R"({"command":"echo x > ~/.profile"})", profile},
      {"write_file", path_input((dirs.tmp / "scratch").string()), ""},
      {"bash", R"({"command":"echo x > )" + (dirs.tmp / "scratch").string() + "\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto outcome = policy.authorize(c.tool, c.input, nullptr);
    if (c.control.empty()) {
      EXPECT_TRUE(outcome.allowed) << outcome.reason;
      continue;
    }
    EXPECT_FALSE(outcome.allowed);
    EXPECT_EQ(outcome.reason, "tool '" + c.tool +
                                  "' requires approval to escalate from workspace-write to danger-full-access: " +
                                  c.control + " is one of velq's control files, which count as outside the workspace");
  }
}

}  // namespace
}  // namespace runtime::permissions
