/*
 * Turns the plugins found for a directory and its settings into the parts a runtime needs: a
 * plugin registry, feature settings with the plugins' hooks merged in, and a tool registry with
 * their tools added. Loading always passes through one filtering step, so a plugin that fails its
 * checks becomes a recorded failure and a warning instead of stopping the session. The runtime
 * build then reads hooks and tools from the filtered registry, while the skill helpers need only
 * the load outcome. Warnings share one process-wide set.
 */
#include "cli/session/plugin_stage.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "plugins/manager.h"
#include "tools/plugin_tools.h"

namespace velq {

namespace {

// Each plugin warning once per process: a rebuilt runtime says nothing new.
void warn_once(const std::string& text) {
  // The lock covers both the set and the write, so threads building runtimes at once neither race
  // on the set nor mix their lines.
  static std::mutex mutex;
  static std::set<std::string> printed;
  std::lock_guard lock(mutex);
  if (!printed.insert(text).second) return;
  const std::string line = "warning: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

plugins::PluginManager manager_for(const std::filesystem::path& directory, const std::filesystem::path& config_home,
                                   const runtime::config::RuntimeConfig& settings) {
  return plugins::PluginManager(settings.plugins().to_plugin_manager_config(directory, config_home), warn_once);
}

// The session's report: load failures and plugins whose commands fail their
// checks are left out of the registry, reported, and kept as failures.
plugins::PluginRegistryReport forgiving_report(const plugins::PluginManager& manager) {
  auto report = manager.session_registry_report();
  // When the whole report fails, the session goes on with an empty registry and one warning.
  if (!report) {
    warn_once(report.error().text());
    return {};
  }
  std::vector<plugins::PluginLoadFailure> failures = std::move(report->failures);
  std::vector<plugins::RegisteredPlugin> kept;
  for (const plugins::RegisteredPlugin& registered : report->registry.plugins()) {
    const auto& meta = registered.definition.metadata();
    // Disabled and built-in plugins skip validation and stay in the registry.
    if (registered.enabled && registered.definition.kind() != plugins::PluginKind::Builtin) {
      if (auto checked = registered.definition.plugin().validate(); !checked) {
        // A plugin without a root is recorded with an empty path; the continue then keeps it out
        // of the kept list.
        failures.push_back(plugins::PluginLoadFailure::make(meta.root.value_or(std::filesystem::path()), meta.kind,
                                                            meta.source, std::move(checked.error())));
        continue;
      }
    }
    kept.push_back(registered);
  }
  // Must come before the return below, which moves the failures away.
  for (const plugins::PluginLoadFailure& failure : failures) warn_once(failure.text());
  return plugins::PluginRegistryReport{plugins::PluginRegistry(std::move(kept)), std::move(failures)};
}

std::vector<runtime::config::RuntimeHookConfig::CommandWithSource> hook_pairs(
    const std::vector<plugins::PluginHookEntry>& entries) {
  std::vector<runtime::config::RuntimeHookConfig::CommandWithSource> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.emplace_back(plugins::hook_command_for_shell(entry.command), entry.plugin_id);
  return out;
}

}  // namespace

// The settings are left as they are; the merged hooks go into the returned feature configuration.
runtime::config::RuntimeFeatureConfig features_with_plugin_hooks(const runtime::config::RuntimeConfig& settings,
                                                                 const runtime::config::RuntimeHookConfig& plugin_hooks) {
  return settings.feature_config().with_hooks(settings.hooks().merged(plugin_hooks));
}

std::expected<RuntimePluginState, std::string> build_runtime_plugin_state_with_loader(
    const std::filesystem::path& directory, const runtime::config::ConfigLoader& loader,
    const runtime::config::RuntimeConfig& settings, std::shared_ptr<const tools::ToolHandlers> handlers) {
  auto manager = manager_for(directory, loader.config_home(), settings);
  auto report = forgiving_report(manager);

  RuntimePluginState state(tools::GlobalToolRegistry(std::move(handlers)));
  // Taken before the next line moves the registry out of the report.
  state.plugin_load_outcome = report.load_outcome();
  state.plugin_registry = std::move(report.registry);

  auto hooks = state.plugin_registry.projected_hooks();
  // Filtering forgives single plugins, but a failure to project the hooks, or to gather the tools
  // below, ends the build.
  if (!hooks) return std::unexpected(hooks.error().text());
  state.plugin_hooks = runtime::config::RuntimeHookConfig::new_with_sources(
      hook_pairs(hooks->pre_tool_use), hook_pairs(hooks->post_tool_use), hook_pairs(hooks->post_tool_use_failure));
  state.feature_config = features_with_plugin_hooks(settings, state.plugin_hooks);

  auto plugin_tools = state.plugin_registry.aggregated_tools();
  if (!plugin_tools) return std::unexpected(plugin_tools.error().text());
  std::vector<std::string> conflicts;
  // The registry is moved through the call and assigned back. Conflicting tools are left out and
  // described in the list, which is printed afterwards.
  state.tool_registry =
      std::move(state.tool_registry)
          .with_plugin_tools_skipping_conflicts(tools::registry_plugin_tools(*plugin_tools), conflicts);
  for (const std::string& conflict : conflicts) warn_once(conflict);
  return state;
}

// Only settings that fail to load give an error here; plugin trouble shows up inside the outcome.
std::expected<plugins::PluginLoadOutcome, std::string> plugin_load_outcome_for_cwd(
    const std::filesystem::path& directory) {
  auto loader = runtime::config::ConfigLoader::default_for(directory);
  auto settings = loader.load();
  if (!settings) return std::unexpected(settings.error().display());
  return forgiving_report(manager_for(directory, loader.config_home(), *settings)).load_outcome();
}

std::vector<commands::SkillPlugin> skill_plugins(const plugins::PluginLoadOutcome& outcome) {
  std::vector<commands::SkillPlugin> out;
  // Disabled plugins are listed too, with their flag, so the receiver has to look at it.
  for (const plugins::LoadedPlugin& plugin : outcome.plugins)
    out.push_back(commands::SkillPlugin{plugin.summary.metadata.name, plugin.summary.enabled, plugin.skill_paths});
  return out;
}

std::vector<commands::SkillPlugin> skill_plugins_for_cwd(const std::filesystem::path& directory) {
  auto outcome = plugin_load_outcome_for_cwd(directory);
  // Unreadable settings look the same to the caller as having no plugins.
  if (!outcome) return {};
  return skill_plugins(*outcome);
}

}  // namespace velq
