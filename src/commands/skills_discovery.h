// Skill discovery: where skill documents are looked for, how a skill file's
// front matter is read, and how a name found twice is shadowed.
//
// A skill is a markdown prompt document, either a folder holding SKILL.md or
// (the older layout) a markdown file in a `commands` folder. Nothing is
// cached: every call rediscovers the roots and rereads every file, reading
// the environment at the time of the call.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/definition_source.h"

namespace commands {

// The layout expected in a skill root.
enum class SkillOrigin {
  SkillsDir,          // one skill per sub-folder, each holding SKILL.md
  LegacyCommandsDir,  // markdown files, or sub-folders holding SKILL.md
};

// "skills_dir" / "legacy_commands_dir".
std::string_view skill_origin_id(SkillOrigin origin);
// None for SkillsDir, "legacy /commands" for LegacyCommandsDir.
std::optional<std::string_view> skill_origin_detail_label(SkillOrigin origin);

struct SkillRoot {
  DefinitionSource source;
  std::filesystem::path path;
  SkillOrigin origin = SkillOrigin::SkillsDir;

  bool operator==(const SkillRoot&) const = default;
};

struct SkillSummary {
  std::string name;
  std::optional<std::string> description;
  DefinitionSource source;
  SkillOrigin origin = SkillOrigin::SkillsDir;
  // The source of the earlier skill with the same name (ASCII case ignored);
  // absent for an active skill.
  std::optional<DefinitionSource> shadowed_by;

  bool active() const { return !shadowed_by.has_value(); }
  bool operator==(const SkillSummary&) const = default;
};

// What skill discovery needs of one loaded plugin: its name, whether it is
// enabled, and the skill folders its manifest declares, already resolved
// against the plugin root. The session passes the plugins it loaded; an
// empty list means no plugin contributes skills.
struct SkillPlugin {
  std::string name;
  bool enabled = false;
  std::vector<std::filesystem::path> skill_paths;
};
using SkillPlugins = std::span<const SkillPlugin>;

// The failure of every skills operation: a category, the complete message
// shown to the user, and the operating system's error when it came from one.
enum class SkillIoErrorKind { NotFound, InvalidInput, InvalidData, AlreadyExists, Other };

struct SkillIoError {
  SkillIoErrorKind kind = SkillIoErrorKind::Other;
  std::string message;
  std::error_code code;

  // A system error with the system's own text: "{text} (os error N)".
  static SkillIoError from_os(std::error_code ec);
  bool operator==(const SkillIoError&) const = default;
};

template <class T>
using SkillIoResult = std::expected<T, SkillIoError>;

// The skill roots in search order: the eight project folders of `cwd` and of
// each ancestor (nearest first), then $VELLOQ_CONFIG_HOME, $CODEX_HOME, the
// home directory, $CLAUDE_CONFIG_DIR and the skill folders of enabled
// plugins. Folders that do not exist are left out; never fails.
std::vector<SkillRoot> discover_skill_roots_with_plugins(const std::filesystem::path& cwd, SkillPlugins plugins = {});

// Appends a root unless `path` is not an existing directory (links followed)
// or a root with an equal path (compared component by component, as written)
// is already in `roots`.
void push_unique_skill_root(std::vector<SkillRoot>& roots, DefinitionSource source, std::filesystem::path path,
                            SkillOrigin origin);

// Every skill of every root, root by root, each root's skills sorted by name
// (bytes, stable). The first skill of a name is active; later ones carry the
// first one's source in `shadowed_by`. An unreadable root, entry or skill
// file (or one that is not UTF-8) ends the load with that error.
SkillIoResult<std::vector<SkillSummary>> load_skills_from_roots(std::span<const SkillRoot> roots);

struct SkillFrontmatter {
  std::optional<std::string> name;
  std::optional<std::string> description;

  bool operator==(const SkillFrontmatter&) const = default;
};

// The `name:` and `description:` lines of a leading "---" block; a missing
// closing "---" is accepted. Never fails.
SkillFrontmatter parse_skill_frontmatter(std::string_view text);

// Removes one outer pair of matching double or single quotes, then trims.
std::string unquote_frontmatter_value(std::string_view text);

// {"name", "description", "source", "origin", "active", "shadowed_by"}.
nlohmann::json skill_summary_json(const SkillSummary& summary);

// The skill file (SKILL.md or the markdown file) of the skill that the list
// shows as active for `name` (leading "/" then "$" removed, blanks trimmed,
// ASCII case ignored). Fails with "skill must not be empty" or
// "unknown skill: {}", or with the I/O error of an unreadable root.
SkillIoResult<std::filesystem::path> resolve_skill_path_with_plugins(const std::filesystem::path& cwd,
                                                                     std::string_view name, SkillPlugins plugins = {});

namespace detail {

// One skill file found in a root with the name it goes by.
struct SkillCandidate {
  std::string name;
  std::optional<std::string> description;
  std::filesystem::path file;
};

// The skills of one root, sorted by name (bytes, stable).
SkillIoResult<std::vector<SkillCandidate>> collect_skill_candidates(const SkillRoot& root);

// The whole file as UTF-8 text; not-UTF-8 is an invalid-data error.
SkillIoResult<std::string> read_utf8_file(const std::filesystem::path& path);

// The lossy UTF-8 form of a path for display.
std::string path_display(const std::filesystem::path& path);

}  // namespace detail

}  // namespace commands
