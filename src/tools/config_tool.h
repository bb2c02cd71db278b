// The Config tool: reads or writes one of sixteen known settings in the user
// settings file (<config home>/settings.json) or the worktree-local one
// (<cwd>/.orvane/velloq/settings.local.json), and the settings-file helpers
// that the plan-mode tools share.
//
// Files are written whole: pretty JSON with sorted keys and no trailing
// newline, to a temporary sibling renamed over the file (its mode kept). A
// file that is not a JSON object is never overwritten. Widening
// permissions.defaultMode beyond the session's mode is the permission
// policy's call (see permission_mode_reader), made before this runs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_handlers.h"

namespace tools {

enum class ConfigScope { User, Local };

ToolResult run_config(const std::filesystem::path& workspace, ConfigInput input);

// The scope of a known setting (the name trimmed); nothing for any other.
std::optional<ConfigScope> config_setting_scope(std::string_view setting);

// The settings file of a scope (the workspace's, for Local).
std::expected<std::filesystem::path, std::string> config_file_for_scope(ConfigScope scope,
                                                                      const std::filesystem::path& workspace);
// The workspace whose local settings file config_file_for_scope gave: the
// folder writes to that file and its neighbours stay beneath.
std::filesystem::path workspace_of_local_settings(const std::filesystem::path& local_settings);
// The file's top-level object: {} for a missing or blank file; the reader's
// text for bad JSON; "config file must contain a JSON object" otherwise.
std::expected<nlohmann::json, std::string> read_json_object(const std::filesystem::path& path);
// Creates the parent directories and replaces the file with `object`, as
// replace_file_contents does.
std::expected<void, std::string> write_json_object(const std::filesystem::path& path, const nlohmann::json& object,
                                                   const std::filesystem::path& workspace = {});
// Writes `text` to a temporary sibling and renames it over `path` (an
// existing file keeps its mode); parents are created first. Links on the
// path are resolved once and the file then opened through none, so a link
// swapped in meanwhile fails the write; a path inside `workspace` whose
// links lead out of it is refused (an empty `workspace` confines nothing).
std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view text,
                                                       const std::filesystem::path& workspace = {});
// Removes the file `path` as replace_file_contents would reach it; a
// missing one is no error.
std::expected<void, std::string> remove_file_beneath(const std::filesystem::path& path,
                                                     const std::filesystem::path& workspace);

using KeyPath = std::vector<std::string>;
// Nothing when a key is missing or a value on the way is not an object.
std::optional<nlohmann::json> get_nested_value(const nlohmann::json& object, const KeyPath& path);
// Replaces what is there; a non-object on the way becomes an object.
void set_nested_value(nlohmann::json& object, const KeyPath& path, nlohmann::json value);
// Removes the value; an object left empty by the removal goes too.
void remove_nested_value(nlohmann::json& object, const KeyPath& path);

}  // namespace tools
