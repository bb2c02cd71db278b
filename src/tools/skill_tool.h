// The Skill tool: finds a skill's instruction file by name and returns its
// whole text as the prompt, with its path, description line and the model's
// arguments.
//
// Lookup has two stages. The host's lookup (the slash-command skills with
// their plugins, which live above this library) runs first; when it finds
// nothing, `resolve_skill_path_from_compat_roots` searches the skill and
// command folders of several tool families in the working directory, its
// ancestors, the configuration homes named by the environment and the home
// directory. Nothing is cached: every call looks again.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_handlers.h"

namespace tools {

enum class SkillLookupOrigin {
  SkillsDir,          // sub-folders each holding a SKILL.md
  LegacyCommandsDir,  // command files <name>.md, or sub-folders with a SKILL.md
};

struct SkillLookupRoot {
  std::filesystem::path path;
  SkillLookupOrigin origin = SkillLookupOrigin::SkillsDir;
  bool operator==(const SkillLookupRoot&) const = default;
};

// The host's first-stage lookup: the file for the name as typed, or nothing
// (its own errors are the host's to discard).
using SkillPathLookup =
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& cwd, std::string_view skill)>;

// The tool call: SkillOutput {"skill", "path", "args", "description",
// "prompt"} as pretty JSON, or the failure's text unprefixed.
// Skills are looked up from `workspace`, the session's directory.
ToolResult run_skill(const std::filesystem::path& workspace, const SkillInput& input,
                     const SkillPathLookup& first_lookup);

// The compatibility lookup. Fails with "skill must not be empty" or
// "unknown skill: NAME" (the normalised name).
std::expected<std::filesystem::path, std::string> resolve_skill_path_from_compat_roots(
    const std::filesystem::path& workspace, std::string_view skill);

// The roots the compatibility lookup searches, in order; `cwd` is none when
// the working directory cannot be determined.
std::vector<SkillLookupRoot> skill_lookup_roots(const std::optional<std::filesystem::path>& cwd);

// Appends a root when it is an existing directory and no root with an equal
// path is listed yet (the first keeps its place and origin).
void push_skill_lookup_root(std::vector<SkillLookupRoot>& roots, std::filesystem::path path, SkillLookupOrigin origin);

// Whether the file's leading "---" block declares `name` (ASCII case ignored).
bool skill_frontmatter_name_matches(const std::filesystem::path& file, std::string_view name);

// A front-matter value with double and single quotes stripped from both ends.
std::string parse_skill_frontmatter_value(std::string_view text);

// The first line starting with "description:" whose trimmed rest is not
// empty, anywhere in the text; quotes are kept.
std::optional<std::string> skill_description_line(std::string_view text);

// Installs the Skill slot of `handlers` with the host's first-stage lookup.
void install_skill_handler(SkillPathLookup first_lookup, ToolHandlers& handlers);

}  // namespace tools
