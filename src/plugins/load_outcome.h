// The load outcome: the read-only view of a session's plugins that reports,
// skills and MCP read without touching the registry, and the system-prompt
// section that tells the model what enabled plugins provide (numbered, never
// named: manifest text is untrusted).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plugins/manifest.h"
#include "plugins/records.h"

namespace plugins {

struct RegisteredPlugin;

struct LoadedPlugin {
  std::string id;
  std::string display_name;  // the interface's display name, else the manifest name
  std::string description;   // the interface's short description, else the manifest description
  PluginKind kind = PluginKind::External;
  std::string source;
  std::optional<std::filesystem::path> root;
  PluginSummary summary;
  std::size_t tool_count = 0;
  std::size_t pre_tool_use_hook_count = 0;
  std::size_t post_tool_use_hook_count = 0;
  std::size_t post_tool_use_failure_hook_count = 0;
  bool has_skills = false;
  bool has_mcp_servers = false;
  bool has_apps = false;
  std::vector<std::filesystem::path> skill_paths;
  std::vector<std::filesystem::path> mcp_server_paths;
  std::vector<std::filesystem::path> app_paths;
  PluginCapabilityMetadata capabilities;

  static LoadedPlugin from_registered(const RegisteredPlugin& plugin);
};

struct PluginLoadError {
  std::filesystem::path plugin_root;
  PluginKind kind = PluginKind::External;
  std::string source;
  std::string error;  // the failure's text

  static PluginLoadError from_failure(const PluginLoadFailure& failure);
  bool operator==(const PluginLoadError&) const = default;
};

struct PluginLoadOutcome {
  std::vector<LoadedPlugin> plugins;  // enabled plugins, registry order
  std::vector<PluginLoadError> load_errors;
};

// None: empty list. Absolute: itself. Relative: joined to the root (no
// normalisation), or itself without a root.
std::vector<std::filesystem::path> resolve_capability_path(const std::optional<std::filesystem::path>& root,
                                                           const std::optional<std::string>& value);

// "# Available Velloq plugins", the notice, one " - Plugin N[; provides ...]"
// line per enabled plugin; none when no plugin is enabled.
std::optional<std::string> render_plugin_capabilities_section(const std::vector<LoadedPlugin>& plugins);

}  // namespace plugins
