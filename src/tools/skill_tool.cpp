/*
 * Turns a typed skill name into an instruction file and returns that file's text as JSON.
 * run_skill asks the injected lookup first and otherwise takes the path from
 * resolve_skill_path_from_compat_roots, which normalises the name, builds an ordered list of
 * existing folders and searches them one after another. The first hit wins, so the order built by
 * skill_lookup_roots decides between skills of the same name. Filesystem errors during that search
 * count as no match, whereas a failed read of the chosen file is returned to the caller.
 */
#include "tools/skill_tool.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/session/fs_backend.h"
#include "support/os_error.h"
#include "support/text.h"
#include "tools/dispatch.h"

namespace tools {

namespace fs = std::filesystem;
using support::text::eq_ignore_ascii_case;
using support::text::trim_unicode_ws;

namespace {

// Strips in a fixed order: outer whitespace, then leading slashes, then leading dollar signs. "
// /$deploy " becomes "deploy", while "$/deploy" becomes "/deploy", because slashes are not looked
// at again.
std::string normalise_skill_name(std::string_view skill) {
  std::string_view name = trim_unicode_ws(skill);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.front() == '$') name.remove_prefix(1);
  return std::string(name);
}

// A name is joined under a root only when it stays a single file-name
// component there: "../x", "a/b" or "/abs" (what "$/abs" becomes) would
// otherwise read files outside every root. Such names can still match by
// folder name or front matter in the scans.
bool joinable_as_file_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos && name != "..";
}

// The error_code overload answers false where the other would throw, so a path that cannot be
// examined is simply not found.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// An environment variable that is set and valid UTF-8 (empty counts).
std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !support::text::is_valid_utf8(value)) return std::nullopt;
  return fs::path(value);
}

// Loops, so "deploy.md.md" becomes "deploy"; the comparison is case-sensitive and leaves
// "deploy.MD" alone.
std::string strip_trailing_md(std::string name) {
  while (name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0) name.resize(name.size() - 3);
  return name;
}

// Calls `visit(entry path)` for each readable entry of `root`, in the order
// the operating system lists them, until it answers true.
template <class Visit>
std::optional<fs::path> scan(const fs::path& root, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A root that cannot be opened gives no hit, which lets the caller go on to its next root.
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto hit = visit(it->path())) return hit;
  }
  return std::nullopt;
}

// The exact folder is tried first and saves a scan. The scan is looser: it takes a folder name
// differing in ASCII case or a front-matter name, and whichever entry the system lists first wins,
// even when a later one matches by folder name.
std::optional<fs::path> search_skills_dir(const fs::path& root, const std::string& name) {
  if (joinable_as_file_name(name))
    if (fs::path direct = root / name / "SKILL.md"; is_file(direct)) return direct;
  return scan(root, [&](const fs::path& entry) -> std::optional<fs::path> {
    if (!is_dir(entry)) return std::nullopt;
    fs::path skill_file = entry / "SKILL.md";
    if (!is_file(skill_file)) return std::nullopt;
    // The cheap name comparison goes first; SKILL.md is read only when the folder name differs.
    if (eq_ignore_ascii_case(entry.filename().string(), name) || skill_frontmatter_name_matches(skill_file, name))
      return skill_file;
    return std::nullopt;
  });
}

std::optional<fs::path> search_legacy_commands_dir(const fs::path& root, const std::string& name) {
  if (joinable_as_file_name(name)) {
    if (fs::path direct = root / name / "SKILL.md"; is_file(direct)) return direct;
    if (fs::path command = root / (name + ".md"); is_file(command)) return command;
  }
  return scan(root, [&](const fs::path& entry) -> std::optional<fs::path> {
    fs::path candidate;
    // A folder is represented by the SKILL.md inside it. Other entries need an .md extension, in
    // either case, so "Deploy.MD" is considered too.
    if (is_dir(entry) && is_file(entry / "SKILL.md")) {
      candidate = entry / "SKILL.md";
    } else if (eq_ignore_ascii_case(entry.extension().string(), ".md")) {
      candidate = entry;
    } else {
      return std::nullopt;
    }
    // The entry's own name is tested as well as the candidate's stem, since for a folder the
    // candidate is the file inside it. It also lets "deploy.md.md" answer to "deploy", where
    // stem() removes just one extension.
    if (eq_ignore_ascii_case(candidate.stem().string(), name) ||
        eq_ignore_ascii_case(strip_trailing_md(entry.filename().string()), name) ||
        skill_frontmatter_name_matches(candidate, name))
      return candidate;
    return std::nullopt;
  });
}

std::expected<std::string, std::string> read_utf8(const fs::path& path) {
  const runtime::fs_backend::StdFsBackend backend;
  auto text = runtime::fs_backend::read_small_text(backend, path.string());
  if (!text) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), text.error().message()));
  return std::move(*text);
}

}  // namespace

void push_skill_lookup_root(std::vector<SkillLookupRoot>& roots, fs::path path, SkillLookupOrigin origin) {
  if (!is_dir(path)) return;
  // Path equality is lexical, so one directory reached through a symlink or another spelling is
  // listed twice.
  for (const SkillLookupRoot& root : roots)
    if (root.path == path) return;
  roots.push_back({std::move(path), origin});
}

// The result is in order of precedence: the working directory and its ancestors, nearest first,
// then the configuration homes, the home directory and CLAUDE_CONFIG_DIR. When the walk passes
// through the home directory under the same spelling, its folders keep their earlier place and the
// home step can add only the last two in its list.
std::vector<SkillLookupRoot> skill_lookup_roots(const std::optional<fs::path>& cwd) {
  constexpr auto S = SkillLookupOrigin::SkillsDir;
  constexpr auto L = SkillLookupOrigin::LegacyCommandsDir;
  std::vector<SkillLookupRoot> roots;
  if (cwd) {
    // From /home/u/proj this visits /home/u/proj, /home/u, /home and /. The test stands after the
    // body so that the root directory is searched before the loop ends.
    for (fs::path dir = *cwd;; dir = dir.parent_path()) {
      // Only the first entry spells out std::pair: it fixes the element type of the list, and the
      // braced entries after it convert to that.
      for (auto [sub, origin] : {std::pair{".omc/skills", S}, {".omc/commands", L}, {".agents/skills", S},
                                 {".agents/commands", L}, {".orvane/velloq/skills", S}, {".orvane/velloq/commands", L},
                                 {".codex/skills", S}, {".codex/commands", L}, {".claude/skills", S},
                                 {".claude/commands", L}})
        push_skill_lookup_root(roots, dir / sub, origin);
      if (!dir.has_relative_path() || dir.parent_path() == dir) break;
    }
  }
  for (const char* var : {"VELLOQ_CONFIG_HOME", "CODEX_HOME"}) {
    if (auto home = env_path(var)) {
      push_skill_lookup_root(roots, *home / "skills", S);
      push_skill_lookup_root(roots, *home / "commands", L);
    }
  }
  std::optional<fs::path> home = env_path("HOME");
  // USERPROFILE is a fallback for a HOME that is unset or not UTF-8; an empty HOME still counts
  // and suppresses it.
  if (!home) home = env_path("USERPROFILE");
  if (home) {
    for (auto [sub, origin] : {std::pair{".omc/skills", S}, {".omc/commands", L}, {".orvane/velloq/skills", S},
                               {".orvane/velloq/commands", L}, {".codex/skills", S}, {".codex/commands", L},
                               {".claude/skills", S}, {".claude/commands", L}, {".agents/skills", S},
                               {".config/opencode/skills", S}, {".claude/skills/omc-learned", S}})
      push_skill_lookup_root(roots, *home / sub, origin);
  }
  if (auto dir = env_path("CLAUDE_CONFIG_DIR")) {
    push_skill_lookup_root(roots, *dir / "skills", S);
    push_skill_lookup_root(roots, *dir / "skills/omc-learned", S);
    push_skill_lookup_root(roots, *dir / "commands", L);
  }
  // No build-time extra skill folders: a fixed account's home directory is
  // nobody's skill folder on another machine.
  return roots;
}

// Each root is searched completely before the next, so a front-matter match in a near folder beats
// an exact file name in a farther one.
std::expected<fs::path, std::string> resolve_skill_path_from_compat_roots(const fs::path& workspace,
                                                                         std::string_view skill) {
  const std::string name = normalise_skill_name(skill);
  // An input such as "/" or "$" ends up empty here. Joined under a root, an empty name would pick
  // up a SKILL.md lying directly in that root.
  if (name.empty()) return std::unexpected(std::string("skill must not be empty"));
  for (const SkillLookupRoot& root : skill_lookup_roots(workspace)) {
    auto hit = root.origin == SkillLookupOrigin::SkillsDir ? search_skills_dir(root.path, name)
                                                           : search_legacy_commands_dir(root.path, name);
    if (hit) return *hit;
  }
  return std::unexpected("unknown skill: " + name);
}

// The quotes need not pair up: "'x'" within double quotes gives x, and so does a value quoted at
// one end only. Quotes inside the value stay.
std::string parse_skill_frontmatter_value(std::string_view text) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!text.empty() && quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && quote(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The first non-empty name decides, match or not. An unreadable file, a first line other than
// "---", or a block closed before any name counts as no match.
bool skill_frontmatter_name_matches(const fs::path& file, std::string_view name) {
  auto text = read_utf8(file);
  if (!text) return false;
  const auto lines = support::text::split_lines(*text);
  if (lines.empty() || trim_unicode_ws(lines.front()) != "---") return false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = trim_unicode_ws(lines[i]);
    if (line == "---") return false;
    if (!line.starts_with("name:")) continue;
    std::string value = parse_skill_frontmatter_value(trim_unicode_ws(line.substr(5)));
    // Trimmed again because whitespace may sit inside the quotes: name: " Deploy " yields Deploy,
    // which matches "deploy".
    std::string_view trimmed = trim_unicode_ws(value);
    if (trimmed.empty()) continue;
    return eq_ignore_ascii_case(trimmed, name);
  }
  return false;
}

// Lines are not trimmed before the prefix test, so an indented key is passed over, unlike in
// skill_frontmatter_name_matches.
std::optional<std::string> skill_description_line(std::string_view text) {
  for (std::string_view line : support::text::split_lines(text)) {
    if (!line.starts_with("description:")) continue;
    std::string_view rest = trim_unicode_ws(line.substr(12));
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

ToolResult run_skill(const fs::path& workspace, const SkillInput& input, const SkillPathLookup& first_lookup) {
  std::optional<fs::path> found;
  // An empty std::function would throw when called, hence the test. The lookup gets the name as
  // typed, not normalised.
  if (first_lookup) found = first_lookup(workspace, input.skill);
  if (!found) {
    auto compat = resolve_skill_path_from_compat_roots(workspace, input.skill);
    if (!compat) return std::unexpected(compat.error());
    found = std::move(*compat);
  }
  auto prompt = read_utf8(*found);
  if (!prompt) return std::unexpected(prompt.error());
  nlohmann::ordered_json out;
  out["skill"] = input.skill;
  // The JSON library throws on invalid UTF-8 when dumping, and a file name may hold any bytes, so
  // the path is converted first.
  out["path"] = support::text::to_utf8_lossy(found->string());
  out["args"] = input.args ? nlohmann::ordered_json(*input.args) : nlohmann::ordered_json(nullptr);
  // Must come before the prompt is moved into the output, which leaves the string's content
  // unspecified.
  const auto description = skill_description_line(*prompt);
  out["description"] = description ? nlohmann::ordered_json(*description) : nlohmann::ordered_json(nullptr);
  out["prompt"] = std::move(*prompt);
  return to_pretty_json(out);
}

// The handler owns the lookup, so anything the lookup refers to must outlive `handlers`. The
// workspace is taken from the context of each call, not fixed at installation.
void install_skill_handler(SkillPathLookup first_lookup, ToolHandlers& handlers) {
  handlers.skill = [lookup = std::move(first_lookup)](SkillInput in, DispatchContext c) {
    return run_skill(workspace_of(c), in, lookup);
  };
}

}  // namespace tools
