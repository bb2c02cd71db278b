// velq's control paths inside a workspace: the files that say what velq may
// do there or that run commands for it (the checkout's settings and MCP
// servers, git's config and hooks), and the bash tool's private homes,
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
#include <string_view>

namespace runtime::workspace {

struct ControlPath {
  std::string_view path;  // relative to the workspace root
  bool tree = false;      // the folder and everything beneath it
};

std::span<const ControlPath> control_paths();

// When `target` is one of the workspace's control paths or lies beneath one
// that is a folder: that control path, relative to `root`. Both paths are
// compared component by component as given, so the caller resolves links
// and "." / ".." first.
std::optional<std::string_view> control_path_of(const std::filesystem::path& target,
                                                const std::filesystem::path& root);

// Whether removing or rewriting everything beneath `target` reaches a
// control path: `target` is one, lies beneath one, or holds one.
bool reaches_control_path(const std::filesystem::path& target, const std::filesystem::path& root);

// The folder that holds the bash tool's private folders of every workspace
// (<base>/shell, runtime/workspace/bash.h) for a session in `root`, as the
// config home names it (links not resolved).
std::filesystem::path shell_folder(const std::filesystem::path& root);
// Whether `target` is a private home in `shell` (<shell>/<any>/home) or
// lies beneath one, by components; the private temp folders are not.
bool in_shell_home(const std::filesystem::path& target, const std::filesystem::path& shell);

}  // namespace runtime::workspace
