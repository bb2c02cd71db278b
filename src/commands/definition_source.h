#pragma once

// Where an agent or skill definition was found: the kind of folder, its JSON
// id and label, and the report group it is listed under. Several kinds share
// an id, a label and a group. Also the ordered, duplicate-free list of
// definition roots both the agents and the skills commands search.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace commands {

enum class DefinitionSource {
  ProjectVelq,     // <dir>/.orvane/velloq/...
  ProjectCodex,    // <dir>/.codex/...
  ProjectClaude,   // <dir>/.claude/...
  UserConfigHome,  // $VELLOQ_CONFIG_HOME/...
  UserCodexHome,   // $CODEX_HOME/...
  UserHome,        // $HOME/.orvane/velloq/...
  UserCodex,       // $HOME/.codex/...
  UserClaude,      // $HOME/.claude/... and $CLAUDE_CONFIG_DIR/...
  Plugin,          // an enabled plugin's folder
};

// The report groups in report order; each source belongs to exactly one.
enum class DefinitionReportGroup { ProjectRoots = 1, UserConfigRoots = 2, UserHomeRoots = 3, PluginRoots = 4 };

// "project_velq", "user_velloq_config_home", "user_velq" or "plugin".
std::string_view definition_source_id(DefinitionSource source);
// "Project roots", "User config roots", "User home roots" or "Velloq plugin roots".
std::string_view definition_source_label(DefinitionSource source);
DefinitionReportGroup definition_source_report_group(DefinitionSource source);
// The heading of a report group: the label its sources share.
std::string_view definition_report_group_heading(DefinitionReportGroup group);

// {"id": <id>, "label": <label>}.
nlohmann::json definition_source_json(DefinitionSource source);

// A folder that definitions are read from, and what kind of folder it is.
struct DefinitionRoot {
  DefinitionSource source = DefinitionSource::ProjectVelq;
  std::filesystem::path path;

  friend bool operator==(const DefinitionRoot&, const DefinitionRoot&) = default;
};

// Appends {source, path} unless `path` is not an existing directory
// (symbolic links followed) or a root with an equal path (compared component
// by component, so "a//b" and "a/./b" equal "a/b"; links are not resolved)
// is already listed: the first source to name a folder keeps it.
void push_unique_root(std::vector<DefinitionRoot>& roots, DefinitionSource source, const std::filesystem::path& path);

// A failure to list a definition folder or read a definition file; `message`
// is the complete text shown to the user.
struct DefinitionIoError {
  std::string message;
};

// The value of environment variable `name` when set and valid UTF-8 (used
// unchanged, even when empty); absent otherwise.
std::optional<std::string> definition_env_unicode(const char* name);

// The environment variables that name definition folders. Values are used
// as they are, neither trimmed nor checked: an empty one names the relative
// folder under the process's current directory.
struct DefinitionEnv {
  std::optional<std::string> velloq_config_home;  // VELLOQ_CONFIG_HOME, when valid UTF-8
  std::optional<std::string> codex_home;          // CODEX_HOME, when valid UTF-8
  std::optional<std::string> claude_config_dir;   // CLAUDE_CONFIG_DIR, when valid UTF-8
  std::optional<std::string> home;                // HOME, any bytes

  // Reads the process environment at the moment of the call.
  static DefinitionEnv from_process();
};

}  // namespace commands
