// The plugin stage of every runtime build, and the plugin views the reports
// and the skills commands take of a working directory.
//
// One broken plugin never stops a session: a plugin that failed to load or
// fails its command checks is left out (the rest load), and each failure is
// printed once per process as "warning: {text}" and kept in the load outcome
// for the reports.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/skills_discovery.h"
#include "plugins/load_outcome.h"
#include "plugins/registry.h"
#include "runtime/config/config.h"
#include "tools/registry.h"

namespace velq {

struct RuntimePluginState {
  explicit RuntimePluginState(tools::GlobalToolRegistry registry) : tool_registry(std::move(registry)) {}

  // The settings' features with the plugin hooks merged in.
  runtime::config::RuntimeFeatureConfig feature_config;
  // The plugin hooks alone, to merge again when the settings change.
  runtime::config::RuntimeHookConfig plugin_hooks;
  tools::GlobalToolRegistry tool_registry;
  plugins::PluginRegistry plugin_registry;
  plugins::PluginLoadOutcome plugin_load_outcome;
};

// Report, load outcome and registry, hooks, tools; the registry dispatches
// through `handlers` (never null). Fails only when two enabled plugins
// define the same tool name.
std::expected<RuntimePluginState, std::string> build_runtime_plugin_state_with_loader(
    const std::filesystem::path& directory, const runtime::config::ConfigLoader& loader,
    const runtime::config::RuntimeConfig& settings, std::shared_ptr<const tools::ToolHandlers> handlers);

// The load outcome of `directory`'s settings, for the reports.
std::expected<plugins::PluginLoadOutcome, std::string> plugin_load_outcome_for_cwd(
    const std::filesystem::path& directory);

// What skill discovery takes of the loaded plugins.
std::vector<commands::SkillPlugin> skill_plugins(const plugins::PluginLoadOutcome& outcome);
// The same for `directory`; none when its settings cannot be read.
std::vector<commands::SkillPlugin> skill_plugins_for_cwd(const std::filesystem::path& directory);

// The settings' features with `plugin_hooks` merged in.
runtime::config::RuntimeFeatureConfig features_with_plugin_hooks(const runtime::config::RuntimeConfig& settings,
                                                                 const runtime::config::RuntimeHookConfig& plugin_hooks);

}  // namespace velq
