#include "runtime/workspace/control_paths.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "runtime/config/config.h"
#include "runtime/workspace/bash.h"
#include "support/crypto.h"
#include "support/small_file.h"

namespace runtime::workspace {

namespace fs = std::filesystem;

namespace {

// The whole of `.git` counts: besides its config and hooks, a `commondir`,
// `info/attributes` or `objects/info/alternates` there sends git to other
// settings and attributes. When `.git` is a file ("gitdir: ...") it names
// the repository, and the folders it and a `commondir` name are added by
// repository_folders. The agent-definition and skill folders hold what
// later sessions load as instructions and commands.
// The shell's private homes are not listed: they live outside every
// workspace (runtime/workspace/bash.h, private_dirs), see in_shell_home.
constexpr std::array<ControlPath, 12> kControlPaths = {{
    {".velq.json", false},
    {".orvane/velloq", true},
    {".mcp.json", false},
    {".git", true},
    {".claude/agents", true},
    {".velloq/agents", true},
    {".claude/skills", true},
    {".claude/commands", true},
    {".agents/skills", true},
    {".omc/skills", true},
    {".codex/skills", true},
    {".codex/commands", true},
}};

std::optional<fs::path> below(const fs::path& path, const fs::path& root_as_given);

// The first line of a small file, without its line end; empty when there
// is none.
std::string first_line(const fs::path& path) {
  auto text = support::read_file_prefix(path, 4096);
  if (!text) return {};
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

// `value` read against `base` when relative, normalised.
fs::path against(const fs::path& base, const std::string& value) {
  const fs::path p(value);
  return (p.is_absolute() ? p : base / p).lexically_normal();
}

// The repository folder of the work tree at `dir` when its `.git` is a
// file ("gitdir: ..."), added to `out` with the folder its `commondir`
// names; with a `.git` folder only the latter.
void repository_of(const fs::path& dir, std::vector<fs::path>& out) {
  fs::path git_dir = dir / ".git";
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(git_dir, ec))) {
    const std::string line = first_line(git_dir);
    if (!line.starts_with("gitdir:")) return;
    std::string value = line.substr(7);
    value.erase(0, value.find_first_not_of(" \t"));
    if (value.empty()) return;
    git_dir = against(dir, value);
    out.push_back(git_dir);
  }
  const std::string common = first_line(git_dir / "commondir");
  if (!common.empty()) out.push_back(against(git_dir, common));
}

// The work trees of the submodules `.gitmodules` names ("path = X"),
// beneath `root`.
std::vector<fs::path> submodule_trees(const fs::path& root) {
  std::vector<fs::path> out;
  auto text = support::read_file_prefix(root / ".gitmodules", 64 * 1024);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.starts_with("path")) continue;
    line.remove_prefix(4);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
    const fs::path tree = (root / fs::path(line)).lexically_normal();
    if (!line.empty() && below(tree, root) && out.size() < 256) out.push_back(tree);
  }
  return out;
}

// The repository folders git reads for the work tree at `root` other than
// `root/.git` itself: the folder a `.git` file names and the folder that
// repository's `commondir` names, and the same for each submodule (whose
// folders under `.git/modules` are beneath `.git` already). Read afresh on
// each call: the model may have just written them.
std::vector<fs::path> repository_folders(const fs::path& root) {
  std::vector<fs::path> out;
  repository_of(root, out);
  for (const fs::path& tree : submodule_trees(root)) repository_of(tree, out);
  return out;
}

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

std::optional<std::string> control_path_of(const fs::path& target, const fs::path& root) {
  const auto rest = below(target, root);
  if (!rest || rest->empty()) return std::nullopt;
  for (const ControlPath& c : control_paths()) {
    const fs::path control(c.path);
    if (c.tree ? within(*rest, control) : *rest == control) return std::string(c.path);
  }
  // A nested repository's or a submodule's `.git`, file or folder: what git
  // reads there configures it as much as the top one does.
  fs::path upto;
  for (const fs::path& part : *rest) {
    upto /= part;
    if (part == ".git") return upto.string();
  }
  for (const fs::path& folder : repository_folders(root)) {
    const auto inside = below(folder, root);
    if (inside && !inside->empty() && within(*rest, *inside)) return inside->string();
  }
  return std::nullopt;
}

bool reaches_control_path(const fs::path& target, const fs::path& root) {
  if (control_path_of(target, root)) return true;
  const auto rest = below(target, root);
  if (!rest) return false;
  for (const ControlPath& c : control_paths())
    if (within(fs::path(c.path), *rest)) return true;
  for (const fs::path& folder : repository_folders(root)) {
    const auto inside = below(folder, root);
    if (inside && within(*inside, *rest)) return true;
  }
  return false;
}

namespace {

// Beneath a repository folder, what configures git or runs programs.
constexpr std::string_view kRepositoryParts[] = {"config", "config.worktree",        "commondir", "hooks",
                                                 "info",   "objects/info/alternates"};
// A hostile tree must not make the look cost more than a glance.
constexpr std::size_t kMaxSnapshotFiles = 4096;
constexpr std::size_t kMaxSnapshotDepth = 8;

void snapshot_entry(const fs::path& root, const fs::path& path, std::size_t depth,
                    std::vector<std::pair<std::string, std::string>>& out) {
  if (out.size() >= kMaxSnapshotFiles) return;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return;
  const std::string rel = path.lexically_relative(root).string();
  if (fs::is_symlink(st)) {
    out.emplace_back(rel, "link:" + fs::read_symlink(path, ec).string());
  } else if (fs::is_regular_file(st)) {
    auto bytes = support::read_small_file(path);
    out.emplace_back(rel, bytes ? "file:" + support::crypto::sha256_hex(*bytes) : "file:unreadable");
  } else if (fs::is_directory(st)) {
    out.emplace_back(rel, "dir");
    if (depth >= kMaxSnapshotDepth) return;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      snapshot_entry(root, it->path(), depth + 1, out);
  } else {
    out.emplace_back(rel, "other");
  }
}

}  // namespace

ControlSnapshot snapshot_control_files(const fs::path& root) {
  ControlSnapshot snap;
  std::vector<fs::path> repositories = {root / ".git"};
  for (fs::path& folder : repository_folders(root)) repositories.push_back(std::move(folder));
  for (const ControlPath& c : control_paths()) {
    if (c.path == ".git") continue;
    snapshot_entry(root, root / c.path, 0, snap.files);
  }
  std::error_code ec;
  snapshot_entry(root, root / ".git", kMaxSnapshotDepth, snap.files);  // the `.git` file, or the folder alone
  // The submodules: their `.git` files or folders, and their repository
  // folders beneath `.git/modules`.
  for (const fs::path& tree : submodule_trees(root)) {
    snapshot_entry(root, tree / ".git", kMaxSnapshotDepth, snap.files);
    repositories.push_back(tree / ".git");
  }
  std::size_t modules = 0;
  for (fs::directory_iterator it(root / ".git" / "modules", ec), end; !ec && it != end && modules < 256;
       it.increment(ec), ++modules)
    repositories.push_back(it->path());
  for (const fs::path& repository : repositories) {
    if (!fs::is_directory(fs::symlink_status(repository, ec))) continue;
    for (std::string_view part : kRepositoryParts) snapshot_entry(root, repository / part, 0, snap.files);
  }
  std::sort(snap.files.begin(), snap.files.end());
  snap.files.erase(std::unique(snap.files.begin(), snap.files.end()), snap.files.end());
  return snap;
}

std::vector<std::string> changed_control_files(const ControlSnapshot& before, const ControlSnapshot& after) {
  std::vector<std::string> out;
  auto b = before.files.begin();
  auto a = after.files.begin();
  while (b != before.files.end() || a != after.files.end()) {
    if (a == after.files.end() || (b != before.files.end() && b->first < a->first)) {
      out.push_back((b++)->first);
    } else if (b == before.files.end() || a->first < b->first) {
      out.push_back((a++)->first);
    } else {
      if (a->second != b->second) out.push_back(a->first);
      ++a;
      ++b;
    }
  }
  return out;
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
