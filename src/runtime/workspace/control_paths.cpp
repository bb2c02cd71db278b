#include "runtime/workspace/control_paths.h"

#include <array>

#include "runtime/config/config.h"
#include "runtime/workspace/bash.h"


namespace runtime::workspace {

namespace fs = std::filesystem;

namespace {

// `.git` itself is listed as an exact path: a `.git` file ("gitdir: ...")
// points git at another repository and its config.
// The shell's private homes are not listed: they live outside every
// workspace (runtime/workspace/bash.h, private_dirs), see in_shell_home.
constexpr std::array<ControlPath, 7> kControlPaths = {{
    {".velq.json", false},
    {".orvane/velloq", true},
    {".mcp.json", false},
    {".git", false},
    {".git/config", false},
    {".git/config.worktree", false},
    {".git/hooks", true},
}};

// The components of `path` below `root`, or nothing when it is not below.
std::optional<fs::path> below(const fs::path& path, const fs::path& root_as_given) {
  if (root_as_given.empty()) return std::nullopt;
  const fs::path root = root_as_given.has_filename() ? root_as_given : root_as_given.parent_path();  // "a/" is "a"
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return std::nullopt;
  fs::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest;
}

// Whether `inner` equals `outer` or lies beneath it, by components.
bool within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

}  // namespace

std::span<const ControlPath> control_paths() { return kControlPaths; }

std::optional<std::string_view> control_path_of(const fs::path& target, const fs::path& root) {
  const auto rest = below(target, root);
  if (!rest || rest->empty()) return std::nullopt;
  for (const ControlPath& c : control_paths()) {
    const fs::path control(c.path);
    if (c.tree ? within(*rest, control) : *rest == control) return c.path;
  }
  return std::nullopt;
}

bool reaches_control_path(const fs::path& target, const fs::path& root) {
  if (control_path_of(target, root)) return true;
  const auto rest = below(target, root);
  if (!rest) return false;
  for (const ControlPath& c : control_paths())
    if (within(fs::path(c.path), *rest)) return true;
  return false;
}

fs::path shell_folder(const fs::path& root) {
  return runtime::bash::private_dirs(root, runtime::config::default_config_home()).home.parent_path().parent_path();
}

bool in_shell_home(const fs::path& target, const fs::path& shell) {
  const auto rest = below(target, shell);
  if (!rest) return false;
  auto part = rest->begin();
  if (part == rest->end() || ++part == rest->end()) return false;
  return *part == "home";
}

}  // namespace runtime::workspace
