/*
 * Classifies definition sources for reports and supplies what a search starts from: the
 * environment values and the duplicate-free root list. A source's label is not stored with it but
 * reached through its report group, so the JSON label and the report heading cannot differ. Roots
 * are compared by cleaned components but stored as they were given.
 */
#include "commands/definition_source.h"

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "support/text.h"

namespace commands {

std::string_view definition_source_id(DefinitionSource source) {
  switch (source) {
    case DefinitionSource::ProjectVelq:
    case DefinitionSource::ProjectCodex:
    case DefinitionSource::ProjectClaude:
      return "project_velq";
    case DefinitionSource::UserConfigHome:
    case DefinitionSource::UserCodexHome:
      return "user_velloq_config_home";
    case DefinitionSource::UserHome:
    case DefinitionSource::UserCodex:
    case DefinitionSource::UserClaude:
      return "user_velq";
    case DefinitionSource::Plugin:
      return "plugin";
  }
  // Reached only for a value outside the enumerators, since every named source returns inside the
  // switch.
  return "plugin";
}

DefinitionReportGroup definition_source_report_group(DefinitionSource source) {
  switch (source) {
    case DefinitionSource::ProjectVelq:
    case DefinitionSource::ProjectCodex:
    case DefinitionSource::ProjectClaude:
      return DefinitionReportGroup::ProjectRoots;
    case DefinitionSource::UserConfigHome:
    case DefinitionSource::UserCodexHome:
      return DefinitionReportGroup::UserConfigRoots;
    case DefinitionSource::UserHome:
    case DefinitionSource::UserCodex:
    case DefinitionSource::UserClaude:
      return DefinitionReportGroup::UserHomeRoots;
    case DefinitionSource::Plugin:
      return DefinitionReportGroup::PluginRoots;
  }
  return DefinitionReportGroup::PluginRoots;
}

std::string_view definition_report_group_heading(DefinitionReportGroup group) {
  switch (group) {
    case DefinitionReportGroup::ProjectRoots:
      return "Project roots";
    case DefinitionReportGroup::UserConfigRoots:
      return "User config roots";
    case DefinitionReportGroup::UserHomeRoots:
      return "User home roots";
    case DefinitionReportGroup::PluginRoots:
      return "Velloq plugin roots";
  }
  return "Velloq plugin roots";
}

std::string_view definition_source_label(DefinitionSource source) {
  return definition_report_group_heading(definition_source_report_group(source));
}

nlohmann::json definition_source_json(DefinitionSource source) {
  nlohmann::json value = nlohmann::json::object();
  value["id"] = std::string(definition_source_id(source));
  value["label"] = std::string(definition_source_label(source));
  return value;
}

namespace {

// The path's components with "." and empty ones (doubled or trailing
// separators) left out; a leading "." is kept, as it makes the path relative
// to the current directory rather than to nothing.
std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  bool first = true;
  for (const auto& part : path) {
    const std::string text = part.native();
    // For example "a/./b/" iterates as "a", ".", "b" and "", which leaves "a" and "b", while "./a"
    // keeps its leading ".". A ".." is kept like a name, so "a/../b" does not equal "b".
    if (text.empty() || (text == "." && !first)) {
      first = false;
      continue;
    }
    parts.push_back(text);
    first = false;
  }
  return parts;
}

}  // namespace

void push_unique_root(std::vector<DefinitionRoot>& roots, DefinitionSource source, const std::filesystem::path& path) {
  std::error_code ec;
  // The error-code overload answers false instead of throwing, so a folder that is missing or
  // cannot be examined is simply not listed.
  if (!std::filesystem::is_directory(path, ec)) return;
  const auto key = path_components(path);
  for (const auto& root : roots) {
    if (path_components(root.path) == key) return;
  }
  roots.push_back(DefinitionRoot{source, path});
}

std::optional<std::string> definition_env_unicode(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, because the storage getenv returns may change when the environment is modified
  // later.
  std::string text(value);
  if (!support::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

DefinitionEnv DefinitionEnv::from_process() {
  DefinitionEnv env;
  env.velloq_config_home = definition_env_unicode("VELLOQ_CONFIG_HOME");
  env.codex_home = definition_env_unicode("CODEX_HOME");
  env.claude_config_dir = definition_env_unicode("CLAUDE_CONFIG_DIR");
  // HOME does not go through definition_env_unicode: a value that is not valid UTF-8 is kept here,
  // where for the other three variables it would count as unset.
  if (const char* home = std::getenv("HOME")) env.home = std::string(home);
  return env;
}

}  // namespace commands
