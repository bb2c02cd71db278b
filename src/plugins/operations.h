// The plugin manager's changing operations: install from a local directory
// or a git repository, update from the recorded source, uninstall, enable
// and disable (kept in the user settings file), and the marketplace manifest.
//
// Nothing is lost when an install or update fails part-way: the new copy is
// made and validated in a staging directory under <install root>/.tmp, the
// old directory is moved aside, the new one renamed into place and only then
// is the old one removed; any failure puts the old directory back and leaves
// the record and the settings as they were.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plugins/manager.h"

namespace plugins {

struct InstallOutcome {
  std::string plugin_id;
  std::string version;
  std::filesystem::path install_path;
};

struct UpdateOutcome {
  std::string plugin_id;
  std::string old_version;
  std::string new_version;
  std::filesystem::path install_path;
};

// A git address: "http://", "https://" or "git@" (case-sensitive), or a last
// path component with the extension "git" in any case.
bool is_git_source(std::string_view source);

// The local path a "file://" URL names ("file:///p", "file://localhost/p",
// %XX decoded); none for other text and for a URL naming another host.
std::optional<std::filesystem::path> file_url_path(std::string_view source);

// Edits <config home>/settings.json: true/false set the state (nested
// plugins.enabled or flat enabledPlugins, whichever the file uses), none
// removes it. Written atomically with sorted keys.
std::expected<void, PluginError> write_enabled_state(const std::filesystem::path& config_home,
                                                     const std::string& plugin_id, std::optional<bool> state);

std::expected<InstallOutcome, PluginError> install_plugin(PluginManager& manager, const std::string& source);
std::expected<UpdateOutcome, PluginError> update_plugin(PluginManager& manager, const std::string& plugin_id);
std::expected<void, PluginError> uninstall_plugin(PluginManager& manager, const std::string& plugin_id);
std::expected<void, PluginError> enable_plugin(PluginManager& manager, const std::string& plugin_id);
std::expected<void, PluginError> disable_plugin(PluginManager& manager, const std::string& plugin_id);

struct MarketplaceEntry {
  std::string name;
  std::string version;
  std::string description;
  std::optional<std::string> source;
  std::vector<std::string> tags;
};

struct MarketplaceManifest {
  std::filesystem::path path;
  std::vector<MarketplaceEntry> plugins;
};

struct MarketplaceDiscoveryError {
  std::filesystem::path path;
  std::string message;
};

// The first of .orvane/velloq/plugins/marketplace.json and
// .agents/plugins/marketplace.json that exists; none when neither does.
std::expected<std::optional<MarketplaceManifest>, MarketplaceDiscoveryError> discover_marketplace_manifest(
    const std::filesystem::path& cwd);

}  // namespace plugins
