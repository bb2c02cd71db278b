// The plugin manager: the install root and the installed-plugin registry
// file (installed.json), the bundled-plugin sync, discovery of the installed
// and extra-directory plugins, and the registry reports built from them.
// It caches nothing: every report reads the disk afresh.
//
// Removal is guarded: only a path that canonicalises to a direct child of
// the canonical install root (not the root itself, not ".tmp") is ever
// removed; any other removal is skipped with a warning.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugins/registry.h"
#include "runtime/config/feature_config.h"

namespace plugins {

using PluginManagerConfig = runtime::config::PluginManagerConfig;

struct LocalPathSource {
  std::filesystem::path path;
  bool operator==(const LocalPathSource&) const = default;
};
struct GitUrlSource {
  std::string url;
  bool operator==(const GitUrlSource&) const = default;
};
using PluginInstallSource = std::variant<LocalPathSource, GitUrlSource>;

struct InstalledPluginRecord {
  PluginKind kind = PluginKind::External;
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::filesystem::path install_path;
  PluginInstallSource source;
  // Milliseconds since the Unix epoch; the clock's values fit 64 bits.
  std::uint64_t installed_at_unix_ms = 0;
  std::uint64_t updated_at_unix_ms = 0;

  bool operator==(const InstalledPluginRecord&) const = default;
};

struct InstalledPluginRegistry {
  std::map<std::string, InstalledPluginRecord> plugins;  // by id, byte order
  bool operator==(const InstalledPluginRegistry&) const = default;
};

// The file's text form: records in id order, members in their fixed order,
// two-space indentation, no final newline. Json "path contains invalid UTF-8
// characters" for an install path that is not UTF-8.
std::expected<std::string, PluginError> render_installed_registry(const InstalledPluginRegistry& registry);
// Blank text is an empty registry; anything else must be the file format
// exactly (Json error otherwise).
std::expected<InstalledPluginRegistry, PluginError> parse_installed_registry(std::string_view text);

// "/", ":", "@" and "\" become "-".
std::string sanitize_plugin_id(std::string_view id);
// Recursive copy; files (links followed) keep their permission bits.
std::expected<void, PluginError> copy_dir_all(const std::filesystem::path& source,
                                              const std::filesystem::path& target);
std::string describe_install_source(const PluginInstallSource& source);
std::uint64_t unix_time_ms();

// The one built-in plugin, "example-builtin@builtin", off by default.
std::vector<PluginDefinition> builtin_plugins();
// Directories directly under `root` that hold a manifest, in path order; a
// missing root gives none.
std::expected<std::vector<std::filesystem::path>, PluginError> discover_plugin_dirs(const std::filesystem::path& root);
// The bundled root compiled in (src/plugins/bundled of the source tree).
std::filesystem::path default_bundled_root();

struct PluginDiscovery {
  std::vector<PluginDefinition> plugins;
  std::vector<PluginLoadFailure> failures;
};

// Where warnings go ("warning: " is added by the sink); stderr by default.
using WarningSink = std::function<void(const std::string& text)>;

class PluginManager {
 public:
  explicit PluginManager(PluginManagerConfig config, WarningSink warn = {});

  const PluginManagerConfig& config() const { return config_; }
  std::filesystem::path install_root() const;
  std::filesystem::path registry_path() const;
  std::filesystem::path bundled_root() const;

  std::expected<InstalledPluginRegistry, PluginError> load_registry() const;
  // Written atomically (temporary sibling, fsync, rename).
  std::expected<void, PluginError> store_registry(const InstalledPluginRegistry& registry) const;

  std::expected<void, PluginError> sync_bundled_plugins() const;
  std::expected<PluginDiscovery, PluginError> discover_installed_plugins_with_failures() const;
  PluginRegistryReport build_registry_report(PluginDiscovery discovery) const;
  // Built-in, installed and extra-directory plugins.
  std::expected<PluginRegistryReport, PluginError> plugin_registry_report() const;
  // The full report for a session: an unreadable registry file or bundled
  // root is a warning (built-in and extra-directory plugins still load).
  std::expected<PluginRegistryReport, PluginError> session_registry_report() const;
  std::expected<PluginRegistryReport, PluginError> installed_plugin_registry_report() const;
  std::expected<std::vector<PluginSummary>, PluginError> list_installed_plugins() const;

  // Records an enabled state in memory (none forgets it), so later reports of
  // this manager see what an install, enable, disable or uninstall wrote.
  void set_enabled(const std::string& plugin_id, std::optional<bool> state);

  // Whether `path` canonicalises to a direct child of the canonical install
  // root (not the root, not ".tmp"): the only places velq removes or replaces.
  bool is_removable_install_dir(const std::filesystem::path& path) const;

  // Removes `path` recursively when it canonicalises to a direct child of
  // the canonical install root; anything else is left with a warning.
  // Returns whether it removed something.
  std::expected<bool, PluginError> remove_installed_dir(const std::filesystem::path& path) const;

 private:
  bool enabled_state(const PluginMetadata& metadata) const;
  std::expected<void, PluginError> scan_external_dirs(std::vector<PluginDefinition>& plugins,
                                                      std::vector<PluginLoadFailure>& failures) const;

  PluginManagerConfig config_;
  WarningSink warn_;
};

}  // namespace plugins
