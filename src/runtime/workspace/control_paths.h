// velq's control paths inside a workspace: the files that say what velq may
// do there or that run commands for it (the checkout's settings and MCP
// servers, all of git's repository folder and any folder a `.git` file or
// a `commondir` names, the agent-definition and skill folders), and the
// bash tool's private homes,
// whose startup files every later command reads. A model
// that could write them in workspace-write would widen its own rights for
// the next session, so every write velq weighs (the file tools, the Config
// tool, shell redirections and the writes the shell classifier finds)
// treats them as outside the workspace. This is the one list; every caller
// asks it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime::workspace {

struct ControlPath {
  std::string_view path;  // relative to the workspace root
  bool tree = false;      // the folder and everything beneath it
};

std::span<const ControlPath> control_paths();

// When `target` is one of the workspace's control paths or lies beneath one
// that is a folder: that control path, relative to `root`. Both paths are
// compared component by component as given, so the caller resolves links
// and "." / ".." first. The folders a `.git` file or a `commondir` in the
// workspace name are read from `root` on each call.
std::optional<std::string> control_path_of(const std::filesystem::path& target,
                                                const std::filesystem::path& root);

// Whether removing or rewriting everything beneath `target` reaches a
// control path: `target` is one, lies beneath one, or holds one.
bool reaches_control_path(const std::filesystem::path& target, const std::filesystem::path& root);

// What the control files of a workspace hold at one moment: each file's
// path relative to the root and a digest of its kind and contents. Taken
// before and after a confined command, so that a change made by any
// program, past every reading of the command line, is caught. Of git's
// folders only what configures git or runs programs is looked at (config,
// hooks, info, commondir, alternates), not its objects and refs, which
// every commit changes.
struct ControlSnapshot {
  std::vector<std::pair<std::string, std::string>> files;  // sorted by path
  bool operator==(const ControlSnapshot&) const = default;
};
ControlSnapshot snapshot_control_files(const std::filesystem::path& root);
// The paths added, removed or changed between two snapshots, sorted.
std::vector<std::string> changed_control_files(const ControlSnapshot& before, const ControlSnapshot& after);

// The folder that holds the bash tool's private folders of every workspace
// (<base>/shell, runtime/workspace/bash.h) for a session in `root`, as the
// config home names it (links not resolved).
std::filesystem::path shell_folder(const std::filesystem::path& root);
// Whether `target` is a private home in `shell` (<shell>/<any>/home) or
// lies beneath one, by components; the private temp folders are not.
bool in_shell_home(const std::filesystem::path& target, const std::filesystem::path& shell);

}  // namespace runtime::workspace
