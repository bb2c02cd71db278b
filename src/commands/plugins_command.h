// The /plugin command (also /plugins and /marketplace, and `velq plugins`):
// the action handler over the plugin manager and its text reports.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "plugins/manager.h"
#include "plugins/operations.h"

namespace commands {

struct PluginsCommandResult {
  std::string message;
  bool reload_runtime = false;
  // For "list": the installed plugins that load, from the same scan as the
  // message (the JSON report lists them).
  std::vector<plugins::PluginSummary> listed = {};
};

std::expected<PluginsCommandResult, plugins::PluginError> handle_plugins_slash_command(
    const std::optional<std::string>& action, const std::optional<std::string>& target,
    plugins::PluginManager& manager, const std::filesystem::path& cwd);

// Whether the action and target are a wrong command line: an action the
// command does not know, or one that needs a target without it. The
// handler answers those with a usage line; this picks the exit status.
bool plugins_action_is_usage_error(const std::optional<std::string>& action, const std::optional<std::string>& target);

// The one installed plugin whose id or name is `target`.
std::expected<plugins::PluginSummary, plugins::PluginError> resolve_plugin_target(
    const plugins::PluginManager& manager, const std::string& target);

// The id of the installed plugin `target` names for update and uninstall:
// the target itself when it is a recorded id, else the one record of that
// name (a record whose copy no longer loads counts too); a name two records
// share is refused, and one nothing has is handed on for the operation to
// report.
std::expected<std::string, plugins::PluginError> installed_plugin_id(const plugins::PluginManager& manager,
                                                                     const std::string& target);

std::string render_plugins_report_with_failures(const std::vector<plugins::PluginSummary>& summaries,
                                                const std::vector<plugins::PluginLoadFailure>& failures);
std::string render_plugin_install_report(const std::string& plugin_id,
                                         const std::optional<plugins::PluginSummary>& summary);
std::string render_marketplace_report(const plugins::MarketplaceManifest& manifest);
std::string render_marketplace_error(const plugins::MarketplaceDiscoveryError& error);

// One row of the installed list: id, name, display_name?, version,
// description, kind, source, enabled, root? (keys in byte order).
nlohmann::json installed_plugin_json(const plugins::PluginSummary& summary);
// The listed plugins as rows.
nlohmann::json installed_plugins_json(const std::vector<plugins::PluginSummary>& listed);

}  // namespace commands
