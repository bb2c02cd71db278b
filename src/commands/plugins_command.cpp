/*
 * Runs the plugin subcommands and turns their outcome into text reports or JSON rows.
 * handle_plugins_slash_command picks a branch by verb, finds the plugin a word refers to, lets the
 * manager functions make the change, and passes the result to the report builders. The word is
 * looked up in two ways: enable and disable search the plugins that load, while uninstall and
 * update search the registry records, so a plugin that no longer loads can still be named there.
 * Install and update read the installed set again after the change, so their reports show the new
 * state along with load warnings. No state is kept here between calls.
 */
#include "commands/plugins_command.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_text.h"
#include "support/text.h"

namespace commands {

namespace {

using plugins::PluginError;
using plugins::PluginSummary;

// Returns a reference into `s`, so the summary must outlive the result.
const std::string& displayed_name(const PluginSummary& s) {
  return s.metadata.display_name ? *s.metadata.display_name : s.metadata.name;
}

std::string lines(const std::vector<std::string>& parts) { return support::text::join(parts, "\n"); }

// The lines under "Warnings:" for plugins that failed to load.
void append_warnings(std::vector<std::string>& out, const std::vector<plugins::PluginLoadFailure>& failures) {
  // Returning early keeps the blank line and the heading out of a report that has no failures.
  if (failures.empty()) return;
  out.push_back("");
  out.push_back("Warnings:");
  for (const auto& f : failures) {
    out.push_back(fmt::format("  ⚠️  Failed to load {} plugin from `{}`", plugins::kind_word(f.kind), f.plugin_root.string()));
    // A failure may carry no error; its text is then left empty rather than dereferenced.
    out.push_back(fmt::format("      Error: {}", f.error ? f.error->text() : ""));
  }
}

// The installed plugins after an install or update, read once: the summary of
// `id` when it loads, and the load failures of the others. A broken neighbour
// must not turn a finished install into an error.
struct InstalledState {
  // Stays empty when the plugin did not load or the report could not be read; the reports then use
  // fallback words.
  std::optional<PluginSummary> summary;
  std::vector<plugins::PluginLoadFailure> failures;
};

// A report that cannot be read gives an empty state, not an error, because the change on disk has
// already succeeded by the time this runs.
InstalledState installed_state(const plugins::PluginManager& manager, const std::string& id) {
  InstalledState state;
  auto report = manager.installed_plugin_registry_report();
  if (!report) return state;
  for (const auto& p : report->registry.plugins())
    if (p.definition.metadata().id == id) state.summary = p.summary();
  state.failures = std::move(report->failures);
  return state;
}

// The finished report is the first entry, so the warnings land below it; without failures the text
// is the whole result.
std::string with_warnings(std::string text, const std::vector<plugins::PluginLoadFailure>& failures) {
  std::vector<std::string> out{std::move(text)};
  append_warnings(out, failures);
  return lines(out);
}

// `enabled` is passed separately because `s` was read before the change and its own flag still
// holds the earlier state.
std::string state_report(const PluginSummary& s, bool enabled) {
  const char* word = enabled ? "enabled" : "disabled";
  return lines({"Plugins", detail::report_row("Result", fmt::format("{} {}", word, s.metadata.id)),
                detail::report_row("Name", displayed_name(s)), detail::report_row("Version", s.metadata.version),
                detail::report_row("Status", word)});
}

}  // namespace

// An empty summary list does not end the report: when every plugin failed to load, the "No plugins
// installed." line is followed by the warnings that explain it.
std::string render_plugins_report_with_failures(const std::vector<PluginSummary>& summaries,
                                                const std::vector<plugins::PluginLoadFailure>& failures) {
  std::vector<std::string> out{"Plugins"};
  if (summaries.empty()) out.push_back("  No plugins installed.");
  for (const PluginSummary& s : summaries) {
    // The widths pad but never cut. With name "lint" and version "1.2", the name gets 16 spaces
    // and the version 7, so the status starts at offset 35; a longer name pushes the rest of its
    // row right.
    out.push_back(fmt::format("  {:<20} v{:<10} {}", displayed_name(s), s.metadata.version,
                              s.enabled ? "enabled" : "disabled"));
  }
  append_warnings(out, failures);
  return lines(out);
}

// Without a summary, the name row falls back to the id and the version to "unknown".
std::string render_plugin_install_report(const std::string& plugin_id, const std::optional<PluginSummary>& summary) {
  return lines({"Plugins", detail::report_row("Result", "installed " + plugin_id),
                detail::report_row("Name", summary ? displayed_name(*summary) : plugin_id),
                detail::report_row("Version", summary ? summary->metadata.version : "unknown"),
                detail::report_row("Status", summary && summary->enabled ? "enabled" : "disabled")});
}

std::string render_marketplace_report(const plugins::MarketplaceManifest& manifest) {
  std::vector<std::string> out{"Plugins (available)", detail::report_row("Source", manifest.path.string())};
  if (manifest.plugins.empty()) {
    out.push_back("  No Velloq plugins listed in marketplace manifest.");
    return lines(out);
  }
  out.push_back("");
  for (const auto& e : manifest.plugins) {
    out.push_back(fmt::format("  {:<20} v{:<10} {}", e.name, e.version, e.description));
    // 23 spaces are the two of indent, the 20 of the name column and the one after it, so the
    // source starts under the "v" of the version.
    if (e.source) out.push_back(std::string(23, ' ') + *e.source);
  }
  return lines(out);
}

std::string render_marketplace_error(const plugins::MarketplaceDiscoveryError& error) {
  return lines({"Plugins", detail::report_row("Status", "error"), detail::report_row("Path", error.path.string()),
                detail::report_row("Error", error.message)});
}

// Matches the id or the manifest name exactly and needs a single hit. With "fmt@a" and "fmt@b"
// both named "fmt", the target "fmt" keeps two and fails as ambiguous, while "fmt@a" keeps one.
std::expected<PluginSummary, PluginError> resolve_plugin_target(const plugins::PluginManager& manager,
                                                                const std::string& target) {
  // The installed plugins that load are the candidates.
  auto report = manager.installed_plugin_registry_report();
  if (!report) return std::unexpected(std::move(report.error()));
  std::vector<PluginSummary> kept;
  for (const auto& p : report->registry.plugins()) {
    const auto& meta = p.definition.metadata();
    if (meta.id == target || meta.name == target) kept.push_back(p.summary());
  }
  if (kept.empty())
    return std::unexpected(PluginError::not_found(fmt::format("plugin `{}` is not installed or discoverable", target)));
  if (kept.size() > 1) {
    return std::unexpected(
        PluginError::invalid_manifest(fmt::format("plugin name `{}` is ambiguous; use the full plugin id", target)));
  }
  return kept.front();
}

// Works on the registry records, without needing the plugin to load. A word that matches nothing
// comes back unchanged, so success here does not mean the plugin exists; that is left to the
// uninstall or update call that receives it.
std::expected<std::string, PluginError> installed_plugin_id(const plugins::PluginManager& manager,
                                                            const std::string& target) {
  auto registry = manager.load_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  // An exact id wins at once, even if another record has that same text as its name.
  if (registry->plugins.contains(target)) return target;
  std::vector<std::string> ids;
  for (const auto& [id, record] : registry->plugins)
    if (record.name == target) ids.push_back(id);
  if (ids.size() > 1) {
    return std::unexpected(PluginError::invalid_manifest(fmt::format(
        "plugin name `{}` is ambiguous ({}); use the full plugin id", target, support::text::join(ids, ", "))));
  }
  return ids.empty() ? target : ids.front();
}

// Mirrors the verbs of handle_plugins_slash_command, so a verb added there must be added here too.
// No action counts as "list", and a target given to list, available or help is ignored.
bool plugins_action_is_usage_error(const std::optional<std::string>& action,
                                   const std::optional<std::string>& target) {
  const std::string verb = action.value_or("list");
  if (verb == "list" || verb == "available" || verb == "help") return false;
  for (const char* needs_target : {"add", "install", "enable", "disable", "remove", "uninstall", "update"}) {
    // "install" without a target gives true, "install" with "./x" gives false; whether the target
    // is valid is not checked here.
    if (verb == needs_target) return !target;
  }
  return true;
}

// An error return means a plugin operation or registry read failed. Usage texts, the
// unknown-action text and marketplace errors come back as ordinary results. The second result
// field is true just on the branches that changed a plugin; list alone fills the third.
std::expected<PluginsCommandResult, PluginError> handle_plugins_slash_command(
    const std::optional<std::string>& action, const std::optional<std::string>& target,
    plugins::PluginManager& manager, const std::filesystem::path& cwd) {
  const std::string verb = action.value_or("list");
  if (verb == "list") {
    auto report = manager.installed_plugin_registry_report();
    if (!report) return std::unexpected(std::move(report.error()));
    auto listed = report->summaries();
    // The message must be rendered before `listed` is moved into the result below.
    std::string message = render_plugins_report_with_failures(listed, report->failures);
    return PluginsCommandResult{std::move(message), false, std::move(listed)};
  }
  auto usage = [](const char* text) { return PluginsCommandResult{text, false}; };
  if (verb == "add" || verb == "install") {
    if (!target) return usage("Usage: /plugins install <path>");
    auto installed = plugins::install_plugin(manager, *target);
    if (!installed) return std::unexpected(std::move(installed.error()));
    // The target is a path or URL, so the lookup uses the id the install returned.
    auto state = installed_state(manager, installed->plugin_id);
    return PluginsCommandResult{
        with_warnings(render_plugin_install_report(installed->plugin_id, state.summary), state.failures), true};
  }
  if (verb == "enable" || verb == "disable") {
    const bool enable = verb == "enable";
    if (!target) return usage(enable ? "Usage: /plugins enable <name>" : "Usage: /plugins disable <name>");
    // Resolving first turns a name into the full id and fails before anything changes if the
    // plugin does not load or the name is ambiguous.
    auto resolved = resolve_plugin_target(manager, *target);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto done = enable ? plugins::enable_plugin(manager, resolved->metadata.id)
                       : plugins::disable_plugin(manager, resolved->metadata.id);
    if (!done) return std::unexpected(std::move(done.error()));
    return PluginsCommandResult{state_report(*resolved, enable), true};
  }
  if (verb == "remove" || verb == "uninstall") {
    if (!target) return usage("Usage: /plugins uninstall <name>");
    auto id = installed_plugin_id(manager, *target);
    if (!id) return std::unexpected(std::move(id.error()));
    if (auto removed = plugins::uninstall_plugin(manager, *id); !removed)
      return std::unexpected(std::move(removed.error()));
    return PluginsCommandResult{lines({"Plugins", detail::report_row("Result", "uninstalled " + *id)}), true};
  }
  if (verb == "update") {
    if (!target) return usage("Usage: /plugins update <name>");
    auto id = installed_plugin_id(manager, *target);
    if (!id) return std::unexpected(std::move(id.error()));
    auto updated = plugins::update_plugin(manager, *id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    // Read after the update so the name and status are those of the updated plugin. The two
    // versions come from the update result, so they are shown even when the plugin no longer loads
    // and its status reads "unknown".
    auto state = installed_state(manager, updated->plugin_id);
    const auto& summary = state.summary;
    std::string text =
        lines({"Plugins", detail::report_row("Result", "updated " + updated->plugin_id),
               detail::report_row("Name", summary ? summary->metadata.name : updated->plugin_id),
               detail::report_row("Old version", updated->old_version),
               detail::report_row("New version", updated->new_version),
               detail::report_row("Status", summary ? (summary->enabled ? "enabled" : "disabled") : "unknown")});
    return PluginsCommandResult{with_warnings(std::move(text), state.failures), true};
  }
  if (verb == "help") {
    return PluginsCommandResult{
        lines({"Plugins", detail::report_row("Usage", "velq plugins [list|available|install|enable|disable|update|"),
               detail::report_row("", "uninstall|help] [TARGET]"),
               detail::report_row("Slash command", "/plugins, /plugin (the same actions)"),
               detail::report_row("install", "a plugin directory, a file:// URL or a git URL"),
               detail::report_row("TARGET", "the plugin's name as list shows it, or its id"),
               detail::report_row("", "(NAME@SOURCE) when two plugins share the name")}),
        false};
  }
  if (verb == "available") {
    auto found = plugins::discover_marketplace_manifest(cwd);
    // Discovery has three outcomes: an error, success with no manifest, and a manifest. Both
    // checks must come before the double dereference at the end of the branch.
    if (!found) return PluginsCommandResult{render_marketplace_error(found.error()), false};
    if (!*found) {
      return PluginsCommandResult{
          "Plugins\n  No marketplace manifest found.\n  Hint             Create .orvane/velloq/plugins/marketplace.json "
          "to list available Velloq plugins.",
          false};
    }
    return PluginsCommandResult{render_marketplace_report(**found), false};
  }
  return PluginsCommandResult{
      fmt::format("Unknown /plugins action '{}'. Use list, available, add, install, enable, disable, remove, "
                  "uninstall, update, or help.",
                  verb),
      false};
}

// "display_name" and "root" are left out when unset rather than written as null, so readers must
// test for the key.
nlohmann::json installed_plugin_json(const PluginSummary& s) {
  nlohmann::json row = {{"id", s.metadata.id},
                        {"name", s.metadata.name},
                        {"version", s.metadata.version},
                        {"description", s.metadata.description},
                        {"kind", std::string(plugins::kind_word(s.metadata.kind))},
                        {"source", s.metadata.source},
                        {"enabled", s.enabled}};
  if (s.metadata.display_name) row["display_name"] = *s.metadata.display_name;
  // A native path can hold bytes that are not UTF-8, and nlohmann::json throws by default when it
  // dumps such a string, hence the lossy conversion.
  if (s.metadata.root) row["root"] = support::text::to_utf8_lossy(s.metadata.root->native());
  return row;
}

nlohmann::json installed_plugins_json(const std::vector<plugins::PluginSummary>& listed) {
  // Created explicitly as an array so that an empty list gives [] and not null.
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& summary : listed) rows.push_back(installed_plugin_json(summary));
  return rows;
}

}  // namespace commands
