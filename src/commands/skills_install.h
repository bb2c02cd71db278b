// Installing a skill: copying a skill folder, or a single markdown file, into
// the skill install root under a name derived from the skill.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/skills_discovery.h"

namespace commands {

// What an installation copies.
struct SkillInstallDirectory {
  std::filesystem::path root;         // canonical source folder
  std::filesystem::path prompt_path;  // its SKILL.md
};
struct SkillInstallMarkdownFile {
  std::filesystem::path path;  // canonical source markdown file
};
using SkillInstallSource = std::variant<SkillInstallDirectory, SkillInstallMarkdownFile>;

struct InstalledSkill {
  std::string invocation_name;          // sanitised; the folder name and the "$name" to invoke
  std::filesystem::path source;         // canonical source folder or markdown file
  std::filesystem::path registry_root;  // the skill install root
  std::filesystem::path installed_path;  // registry_root / invocation_name
  std::optional<std::string> display_name;  // the front-matter name as written

  bool operator==(const InstalledSkill&) const = default;
};

// The first of $VELLOQ_CONFIG_HOME/skills, $CODEX_HOME/skills and
// $HOME/.orvane/velloq/skills whose variable is set; none when none is.
std::optional<std::filesystem::path> skill_install_root();

// Copies `source` (a folder with SKILL.md, or a markdown file; relative to
// `cwd` unless absolute) into the install root. Never overwrites: an
// existing file or folder of the derived name is an already-exists error.
// A failed copy removes the new folder again.
SkillIoResult<InstalledSkill> install_skill(std::string_view source, const std::filesystem::path& cwd);

// Copies the contents of `from` into the existing folder `to`, recursing into
// sub-folders (not into links to folders, which fail to copy). The first
// failure stops the copy; what was copied stays.
SkillIoResult<void> copy_directory_contents(const std::filesystem::path& from, const std::filesystem::path& to);

// The installable form of a name: leading "/" then "$" removed, ASCII
// lower-cased, runs of blanks and slashes turned into one "-", other
// characters dropped, "-", "." and "_" trimmed from the ends. None when
// nothing remains.
std::optional<std::string> sanitize_skill_invocation_name(std::string_view name);

}  // namespace commands
