/*
 * Finds skill files in an ordered list of folders, reads a name and description from each, and
 * serves both the full listing and the lookup of one name. The order of the folders is the
 * precedence: the listing marks a later skill of the same name as shadowed, and the lookup stops
 * at the first match. Both go through collect_skill_candidates and compare names without regard to
 * ASCII case, which keeps their answers in agreement. A bad skill file costs a warning and is
 * skipped, while a folder that cannot be read is an error for the caller.
 */
#include "commands/skills_discovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/os_error.h"
#include "support/small_file.h"
#include "support/text.h"
#include "support/warn_once.h"

namespace commands {

namespace fs = std::filesystem;
namespace text = support::text;

// Every value but SkillsDir gets the legacy id, so a further origin would need its own case here.
std::string_view skill_origin_id(SkillOrigin origin) {
  return origin == SkillOrigin::SkillsDir ? "skills_dir" : "legacy_commands_dir";
}

// Ordinary skills have no label: the text report then adds nothing and the JSON holds null.
std::optional<std::string_view> skill_origin_detail_label(SkillOrigin origin) {
  if (origin == SkillOrigin::LegacyCommandsDir) return "legacy /commands";
  return std::nullopt;
}

// The comparison with std::errc goes by portable meaning and not by raw number. Codes without a
// case, such as permission denied, become Other, and the code itself is kept in the result.
SkillIoError SkillIoError::from_os(std::error_code ec) {
  SkillIoErrorKind kind = SkillIoErrorKind::Other;
  if (ec == std::errc::no_such_file_or_directory) {
    kind = SkillIoErrorKind::NotFound;
  } else if (ec == std::errc::file_exists) {
    kind = SkillIoErrorKind::AlreadyExists;
  } else if (ec == std::errc::invalid_argument) {
    kind = SkillIoErrorKind::InvalidInput;
  }
  return {kind, support::os_error_text(ec), ec};
}

namespace detail {

// For messages and reports only: bytes that are not valid UTF-8 are replaced, so the result may
// not open the same file again.
std::string path_display(const fs::path& path) { return text::to_utf8_lossy(path.native()); }

SkillIoResult<std::string> read_utf8_file(const fs::path& path) {
  // A file past the small-file limit is read up to it, with a warning.
  auto content = support::read_file_prefix(path, support::kSmallFileMaxBytes + 1);
  // The read asks for one byte more than the limit, which tells a file of exactly the limit from a
  // longer one. Without that byte both would look the same and no warning could be given.
  if (content && content->size() > support::kSmallFileMaxBytes) {
    // Cuts at the start of a character. A cut through the middle of one would make the UTF-8 check
    // below reject the whole file.
    content->resize(text::prev_scalar_boundary(*content, support::kSmallFileMaxBytes));
    support::warn_once(fmt::format("warning: {} is larger than {} MiB; only its first {} MiB are read",
                                   path_display(path), support::kSmallFileMaxBytes >> 20,
                                   support::kSmallFileMaxBytes >> 20));
  }
  if (!content) {
    const support::FileError& e = content.error();
    SkillIoError error = e.kind == support::FileError::Kind::os
                             ? SkillIoError::from_os(e.code)
                             : SkillIoError{SkillIoErrorKind::InvalidData, {}, {}};
    // The reader's own message replaces the one from_os made; the kind and the code stay.
    error.message = e.message();
    return std::unexpected(std::move(error));
  }
  if (!text::is_valid_utf8(*content)) {
    return std::unexpected(SkillIoError{SkillIoErrorKind::InvalidData,
                                        fmt::format("{}: stream did not contain valid UTF-8", path_display(path)),
                                        {}});
  }
  return std::move(*content);
}

namespace {

// A regular file after following links; a failure to look is "no".
bool is_regular_file_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_directory_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// "Notes.MD" counts, since case is ignored. A file called just ".md" does not, because
// std::filesystem sees that as a name without an extension.
bool has_markdown_extension(const fs::path& path) {
  std::string ext = text::to_utf8_lossy(path.extension().native());
  if (ext.empty() || ext.front() != '.') return false;
  return text::eq_ignore_ascii_case(std::string_view(ext).substr(1), "md");
}

}  // namespace

// Looks one level deep: a folder with a SKILL.md counts under any root, and a single Markdown file
// counts only under a legacy commands root. Links are followed, so a linked skill folder works
// like a real one.
SkillIoResult<std::vector<SkillCandidate>> collect_skill_candidates(const SkillRoot& root) {
  std::vector<SkillCandidate> out;
  std::error_code ec;
  fs::directory_iterator it(root.path, ec);
  if (ec) return std::unexpected(SkillIoError::from_os(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(SkillIoError::from_os(ec));
    const fs::path entry = it->path();
    fs::path skill_file;
    if (is_directory_followed(entry)) {
      fs::path candidate = entry / "SKILL.md";
      if (!is_regular_file_followed(candidate)) {
        // A SKILL.md that is there but no file (a FIFO, a device) is named.
        std::error_code there;
        // symlink_status looks at the entry itself, so a SKILL.md that is a dangling link is named
        // as well. A folder with no SKILL.md at all is skipped without a word.
        if (fs::symlink_status(candidate, there).type() != fs::file_type::not_found && !there) {
          support::warn_once(fmt::format("warning: skipping skill {}: not a regular file", path_display(candidate)));
        }
        continue;
      }
      skill_file = std::move(candidate);
    } else if (root.origin == SkillOrigin::LegacyCommandsDir && has_markdown_extension(entry)) {
      skill_file = entry;
    } else {
      continue;
    }
    // One bad file is one warning; the other skills are still listed.
    auto content = read_utf8_file(skill_file);
    if (!content) {
      support::warn_once(
          fmt::format("warning: skipping skill {}: {}", path_display(skill_file), content.error().message));
      continue;
    }
    SkillFrontmatter front = parse_skill_frontmatter(*content);
    std::string name;
    // A name in the front matter wins over the name on disk, so a skill may be called something
    // other than its folder.
    if (front.name) {
      name = *front.name;
    } else if (root.origin == SkillOrigin::SkillsDir) {
      // The folder gives the name here: skills/review/SKILL.md becomes "review".
      name = text::to_utf8_lossy(entry.filename().native());
    } else {
      // A single command file is named without its extension, so commands/deploy.md becomes
      // "deploy".
      fs::path stem = skill_file.stem();
      name = text::to_utf8_lossy(stem.empty() ? entry.filename().native() : stem.native());
    }
    out.push_back({std::move(name), std::move(front.description), std::move(skill_file)});
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops. Without
  // this test a folder read halfway would pass for a complete one.
  if (ec) return std::unexpected(SkillIoError::from_os(ec));
  // Directory order is unspecified, so sorting gives the list a steady order. The comparison is by
  // bytes, which puts "Zeta" before "alpha".
  std::stable_sort(out.begin(), out.end(),
                   [](const SkillCandidate& a, const SkillCandidate& b) { return a.name < b.name; });
  return out;
}

}  // namespace detail

namespace {


// `dir` and each of its ancestors, nearest first, up to the root.
std::vector<fs::path> ancestors(const fs::path& dir) {
  // "/home/u/proj" gives "/home/u/proj", "/home/u", "/home" and "/". The nearest comes first
  // because discovery turns this order into precedence.
  std::vector<fs::path> out;
  fs::path current = dir;
  while (!current.empty()) {
    out.push_back(current);
    // The parent of "/a/b/" is "/a/b", the same folder again, so a trailing slash needs a second
    // step to reach "/a". The has_relative_path test keeps "/" itself out of this case.
    fs::path parent = current.has_relative_path() && current.filename().empty() ? current.parent_path().parent_path()
                                                                                : current.parent_path();
    // The root is its own parent, so this ends the walk for absolute paths. A relative path ends
    // when its parent is empty.
    if (parent == current) break;
    current = std::move(parent);
  }
  return out;
}

}  // namespace

void push_unique_skill_root(std::vector<SkillRoot>& roots, DefinitionSource source, fs::path path,
                            SkillOrigin origin) {
  // The existence test and the path comparison are the ones every
  // definition root list uses.
  std::vector<DefinitionRoot> seen;
  seen.reserve(roots.size());
  for (const SkillRoot& root : roots) seen.push_back({root.source, root.path});
  push_unique_root(seen, source, path);
  // The copy grows only when the path was accepted, and only then is the real list extended. The
  // first entry for a path keeps its source and origin; a later one for the same path is dropped.
  if (seen.size() > roots.size()) roots.push_back({source, std::move(path), origin});
}

// The calls run from highest to lowest precedence: project folders, the configured homes, the home
// folder, CLAUDE_CONFIG_DIR, then plugins. Moving a line changes which of two skills with the same
// name is used.
std::vector<SkillRoot> discover_skill_roots_with_plugins(const fs::path& cwd, SkillPlugins plugins) {
  using DS = DefinitionSource;
  constexpr SkillOrigin kSkills = SkillOrigin::SkillsDir;
  constexpr SkillOrigin kLegacy = SkillOrigin::LegacyCommandsDir;
  std::vector<SkillRoot> roots;
  // All folders of one directory come before those of its parent, so a skill in /repo/sub wins
  // over one of the same name in /repo. When cwd lies below the home folder, the walk reaches that
  // folder too and enters its skill folders as project roots before the user entries further down.
  for (const fs::path& dir : ancestors(cwd)) {
    push_unique_skill_root(roots, DS::ProjectVelq, dir / ".orvane" / "velloq" / "skills", kSkills);
    push_unique_skill_root(roots, DS::ProjectVelq, dir / ".omc" / "skills", kSkills);
    push_unique_skill_root(roots, DS::ProjectVelq, dir / ".agents" / "skills", kSkills);
    push_unique_skill_root(roots, DS::ProjectCodex, dir / ".codex" / "skills", kSkills);
    push_unique_skill_root(roots, DS::ProjectClaude, dir / ".claude" / "skills", kSkills);
    // Commands folders follow the skills folders of the same directory, so a skill there wins over
    // a legacy command of the same name.
    push_unique_skill_root(roots, DS::ProjectVelq, dir / ".orvane" / "velloq" / "commands", kLegacy);
    push_unique_skill_root(roots, DS::ProjectCodex, dir / ".codex" / "commands", kLegacy);
    push_unique_skill_root(roots, DS::ProjectClaude, dir / ".claude" / "commands", kLegacy);
  }
  if (auto home = definition_env_unicode("VELLOQ_CONFIG_HOME")) {
    push_unique_skill_root(roots, DS::UserConfigHome, fs::path(*home) / "skills", kSkills);
    push_unique_skill_root(roots, DS::UserConfigHome, fs::path(*home) / "commands", kLegacy);
  }
  if (auto home = definition_env_unicode("CODEX_HOME")) {
    push_unique_skill_root(roots, DS::UserCodexHome, fs::path(*home) / "skills", kSkills);
    push_unique_skill_root(roots, DS::UserCodexHome, fs::path(*home) / "commands", kLegacy);
  }
  // An unset HOME leaves out this whole group. The value is copied into a path at once, so nothing
  // holds on to the pointer from getenv.
  if (const char* raw_home = std::getenv("HOME")) {
    const fs::path home(raw_home);
    push_unique_skill_root(roots, DS::UserHome, home / ".orvane" / "velloq" / "skills", kSkills);
    push_unique_skill_root(roots, DS::UserHome, home / ".omc" / "skills", kSkills);
    push_unique_skill_root(roots, DS::UserHome, home / ".orvane" / "velloq" / "commands", kLegacy);
    push_unique_skill_root(roots, DS::UserCodex, home / ".codex" / "skills", kSkills);
    push_unique_skill_root(roots, DS::UserCodex, home / ".codex" / "commands", kLegacy);
    push_unique_skill_root(roots, DS::UserClaude, home / ".claude" / "skills", kSkills);
    // Needs a root of its own because collect_skill_candidates does not go down into subfolders of
    // the skills folder.
    push_unique_skill_root(roots, DS::UserClaude, home / ".claude" / "skills" / "omc-learned", kSkills);
    push_unique_skill_root(roots, DS::UserClaude, home / ".claude" / "commands", kLegacy);
  }
  // Comes after the home folder, so on equal names a skill in ~/.claude wins over one in this
  // directory.
  if (auto dir = definition_env_unicode("CLAUDE_CONFIG_DIR")) {
    push_unique_skill_root(roots, DS::UserClaude, fs::path(*dir) / "skills", kSkills);
    push_unique_skill_root(roots, DS::UserClaude, fs::path(*dir) / "skills" / "omc-learned", kSkills);
    push_unique_skill_root(roots, DS::UserClaude, fs::path(*dir) / "commands", kLegacy);
  }
  // Plugins come last, so they cannot take over a name that a project or user skill already has.
  // Among themselves, the earlier plugin wins.
  for (const SkillPlugin& plugin : plugins) {
    if (!plugin.enabled) continue;
    for (const fs::path& path : plugin.skill_paths) push_unique_skill_root(roots, DS::Plugin, path, kSkills);
  }
  return roots;
}

SkillIoResult<std::vector<SkillSummary>> load_skills_from_roots(std::span<const SkillRoot> roots) {
  std::map<std::string, DefinitionSource> first_source_by_key;
  std::vector<SkillSummary> out;
  for (const SkillRoot& root : roots) {
    auto candidates = detail::collect_skill_candidates(root);
    // One unreadable root drops the skills already gathered from the others: the caller gets a
    // complete list or an error.
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    for (detail::SkillCandidate& candidate : *candidates) {
      SkillSummary summary{std::move(candidate.name), std::move(candidate.description), root.source, root.origin,
                           std::nullopt};
      // "Review" and "review" share a key, as they do in the lookup by name. Only ASCII letters
      // are folded, so names that differ in the case of other letters stay apart.
      std::string key = text::to_ascii_lower(summary.name);
      // emplace leaves an existing entry alone, so a third skill of the same name is also marked
      // with the source of the first. Two equal names in one root are marked the same way, with
      // that root's own source.
      auto [it, inserted] = first_source_by_key.emplace(std::move(key), root.source);
      if (!inserted) summary.shadowed_by = it->second;
      // Shadowed skills stay in the result, because the reports show them and count them apart.
      out.push_back(std::move(summary));
    }
  }
  return out;
}

// Understands single lines of the form "name: value" and nothing more of YAML; other keys are
// skipped.
SkillFrontmatter parse_skill_frontmatter(std::string_view content) {
  // Lines as a line reader yields them: split at "\n", one "\r" dropped
  // before each end, no empty line after a final "\n".
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(text::trim_unicode_ws(line));
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  SkillFrontmatter front;
  // Without an opening "---" on the first line both fields stay empty, and the caller falls back
  // to the name on disk.
  if (lines.empty() || lines.front() != "---") return front;
  // Reading stops at the closing "---", so a "name:" line in the text after it is not picked up.
  // Without a closing line it goes on to the end of the file.
  for (std::size_t i = 1; i < lines.size() && lines[i] != "---"; ++i) {
    std::string_view line = lines[i];
    std::optional<std::string>* target = nullptr;
    if (line.starts_with("name:")) {
      // 5 and 12 are the lengths of "name:" and "description:", colon included; they have to
      // change together with the prefixes.
      line.remove_prefix(5);
      target = &front.name;
    } else if (line.starts_with("description:")) {
      line.remove_prefix(12);
      target = &front.description;
    } else {
      continue;
    }
    std::string value = unquote_frontmatter_value(text::trim_unicode_ws(line));
    // An empty value does not clear an earlier one, and of several filled ones the last wins.
    if (!value.empty()) *target = std::move(value);
  }
  return front;
}

std::string unquote_frontmatter_value(std::string_view value) {
  // The length test keeps a lone quote character from counting as both ends. One matching pair is
  // removed, so "'a'" in double quotes keeps its single quotes, and a value with unlike ends stays
  // as it is.
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                            (value.front() == '\'' && value.back() == '\''))) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(text::trim_unicode_ws(value));
}

// Every key is written for every skill, with null for a missing description, label or shadowing
// source, so all rows have the same shape.
nlohmann::json skill_summary_json(const SkillSummary& summary) {
  nlohmann::json origin = nlohmann::json::object();
  origin["id"] = std::string(skill_origin_id(summary.origin));
  if (auto label = skill_origin_detail_label(summary.origin)) {
    origin["detail_label"] = std::string(*label);
  } else {
    origin["detail_label"] = nullptr;
  }
  nlohmann::json out = nlohmann::json::object();
  out["name"] = summary.name;
  if (summary.description) {
    out["description"] = *summary.description;
  } else {
    out["description"] = nullptr;
  }
  out["source"] = definition_source_json(summary.source);
  out["origin"] = std::move(origin);
  out["active"] = summary.active();
  if (summary.shadowed_by) {
    out["shadowed_by"] = definition_source_json(*summary.shadowed_by);
  } else {
    out["shadowed_by"] = nullptr;
  }
  return out;
}

SkillIoResult<fs::path> resolve_skill_path_with_plugins(const fs::path& cwd, std::string_view name,
                                                        SkillPlugins plugins) {
  // Slashes are stripped before dollar signs, so "/$review" and "$review" both ask for "review".
  std::string_view requested = text::trim_unicode_ws(name);
  while (!requested.empty() && requested.front() == '/') requested.remove_prefix(1);
  while (!requested.empty() && requested.front() == '$') requested.remove_prefix(1);
  // Without this test an empty request would be searched for in every folder and reported as an
  // unknown skill.
  if (requested.empty()) {
    return std::unexpected(SkillIoError{SkillIoErrorKind::InvalidInput, "skill must not be empty", {}});
  }
  // Roots are read one at a time and the search ends at the first match, so an unreadable folder
  // matters only if it comes before that match. The order is the one the listing uses, so the file
  // returned belongs to the entry shown as active.
  for (const SkillRoot& root : discover_skill_roots_with_plugins(cwd, plugins)) {
    auto candidates = detail::collect_skill_candidates(root);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    for (const detail::SkillCandidate& candidate : *candidates) {
      if (text::eq_ignore_ascii_case(candidate.name, requested)) return candidate.file;
    }
  }
  return std::unexpected(
      SkillIoError{SkillIoErrorKind::NotFound, fmt::format("unknown skill: {}", requested), {}});
}

}  // namespace commands
