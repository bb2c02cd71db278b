/*
 * Flattens registered plugins into plain records that own their data, and renders the enabled ones
 * as a prompt section. from_registered copies metadata and counts and sends the capability paths
 * through resolve_capability_path. The renderer reads only the copied counts and flags, so
 * plugin-supplied text does not reach the prompt.
 */
#include "plugins/load_outcome.h"

#include <fmt/format.h>

#include "plugins/registry.h"
#include "support/text.h"

namespace plugins {

LoadedPlugin LoadedPlugin::from_registered(const RegisteredPlugin& registered) {
  const Plugin& plugin = registered.definition.plugin();
  const PluginMetadata& meta = plugin.metadata();
  const PluginCapabilityMetadata& caps = plugin.capabilities();
  LoadedPlugin out;
  out.summary = registered.summary();
  out.id = meta.id;
  out.source = meta.source;
  out.kind = meta.kind;
  out.root = meta.root;
  // A display name that is present but empty still wins; only an absent interface or an absent
  // field falls back to the manifest name.
  out.display_name = caps.interface && caps.interface->display_name ? *caps.interface->display_name : meta.name;
  out.description =
      caps.interface && caps.interface->short_description ? *caps.interface->short_description : meta.description;
  out.tool_count = plugin.tools().size();
  out.pre_tool_use_hook_count = plugin.hooks().pre_tool_use.size();
  out.post_tool_use_hook_count = plugin.hooks().post_tool_use.size();
  out.post_tool_use_failure_hook_count = plugin.hooks().post_tool_use_failure.size();
  out.has_skills = caps.skills.has_value();
  out.has_mcp_servers = caps.mcp_servers.has_value();
  out.has_apps = caps.apps.has_value();
  // An unset capability gives an empty list here, in step with the has_ flags above.
  out.skill_paths = resolve_capability_path(meta.root, caps.skills);
  out.mcp_server_paths = resolve_capability_path(meta.root, caps.mcp_servers);
  out.app_paths = resolve_capability_path(meta.root, caps.apps);
  out.capabilities = caps;
  return out;
}

// A failure that carries no error object gets an empty text.
PluginLoadError PluginLoadError::from_failure(const PluginLoadFailure& failure) {
  return PluginLoadError{failure.plugin_root, failure.kind, failure.source,
                         failure.error ? failure.error->text() : std::string()};
}

std::vector<std::filesystem::path> resolve_capability_path(const std::optional<std::filesystem::path>& root,
                                                           const std::optional<std::string>& value) {
  if (!value) return {};
  std::filesystem::path path(*value);
  // Root /p with value skills gives /p/skills, while /x/skills stays as it is whatever the root.
  if (path.is_absolute() || !root) return {path};
  return {*root / path};
}

std::optional<std::string> render_plugin_capabilities_section(const std::vector<LoadedPlugin>& plugins) {
  std::vector<std::string> lines{
      "# Available Velloq plugins",
      "The following entries summarize enabled Velloq plugin capabilities. Plugin manifest names, ids, and "
      "descriptions are intentionally omitted because manifest metadata is untrusted."};
  // Counts enabled plugins, not list positions: with the second of three disabled, the lines are
  // numbered 1 and 2.
  std::size_t position = 0;
  for (const LoadedPlugin& plugin : plugins) {
    if (!plugin.summary.enabled) continue;
    ++position;
    std::vector<std::string> parts;
    if (plugin.tool_count != 0)
      parts.push_back(fmt::format("{} tool{}", plugin.tool_count, plugin.tool_count == 1 ? "" : "s"));
    // The three hook kinds are reported as one sum, so counts of 1, 0 and 2 read as 3 hooks.
    const std::size_t hooks =
        plugin.pre_tool_use_hook_count + plugin.post_tool_use_hook_count + plugin.post_tool_use_failure_hook_count;
    if (hooks != 0) parts.push_back(fmt::format("{} hook{}", hooks, hooks == 1 ? "" : "s"));
    if (plugin.has_skills) parts.push_back("skills");
    if (plugin.has_mcp_servers) parts.push_back("MCP servers");
    if (plugin.has_apps) parts.push_back("apps");
    std::string detail = parts.empty() ? "" : "; provides " + support::text::join(parts, ", ");
    lines.push_back(fmt::format(" - Plugin {}{}", position, detail));
  }
  // Tests position rather than lines, which holds two heading lines from the start.
  if (position == 0) return std::nullopt;
  return support::text::join(lines, "\n");
}

}  // namespace plugins
