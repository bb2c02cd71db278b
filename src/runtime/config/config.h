// The layered settings of a working directory: the config home, the five
// settings files in precedence order, their validation and deep merge, and
// the typed feature configuration read from the result. Nothing is cached:
// every load reads the files again.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/config/config_error.h"
#include "runtime/config/feature_config.h"
#include "runtime/config/mcp_config.h"
#include "runtime/config/trust.h"
#include "runtime/config/velloq_config.h"
#include "runtime/session/json_value.h"

namespace runtime::fs_backend {
class FsBackend;
}

namespace runtime::config_validate {
struct ConfigDiagnostic;
}

namespace runtime::config {

// Looks up one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// VELLOQ_CONFIG_HOME as it stands (set but empty gives the empty path), else
// HOME/.orvane/velloq, else USERPROFILE/.orvane/velloq, else the relative
// .orvane/velloq. Never fails.
std::filesystem::path default_config_home();
std::filesystem::path default_config_home_with(const EnvLookup& env);

struct ConfigEntry {
  ConfigSource source = ConfigSource::User;
  std::filesystem::path path;

  bool operator==(const ConfigEntry&) const = default;
};

// Merges `source` into `target`: objects merge key by key, any other value
// (arrays and null included) replaces what was there. No key is removed.
void deep_merge_objects(runtime::json::JsonValue::Object& target,
                        const runtime::json::JsonValue::Object& source);

// What the workspace's own settings files grant, and whether it is trusted
// to have it (trust.h). Untrusted, a load leaves those grants out.
struct WorkspaceTrustState {
  WorkspaceGrants grants;
  TrustDecision decision;

  // Grants were left out of the load.
  bool withheld() const { return !decision.trusted(); }
};

// The result of a load; a value that is not changed afterwards.
class RuntimeConfig {
 public:
  RuntimeConfig() = default;
  RuntimeConfig(runtime::json::JsonValue::Object merged, std::vector<ConfigEntry> loaded_entries,
                RuntimeFeatureConfig feature_config, WorkspaceTrustState trust = {},
                McpServerMap withheld_mcp_servers = {});

  // The merged value of one top-level key, or null when absent.
  const runtime::json::JsonValue* get(std::string_view key) const;
  // A copy of the merged object (empty when no file was loaded).
  runtime::json::JsonValue as_json() const;

  const runtime::json::JsonValue::Object& merged() const { return merged_; }
  // Every settings file that existed, in precedence order.
  const std::vector<ConfigEntry>& loaded_entries() const { return loaded_entries_; }
  const RuntimeFeatureConfig& feature_config() const { return feature_config_; }

  // Shorthands into the feature configuration.
  const RuntimeHookConfig& hooks() const { return feature_config_.hooks; }
  const RuntimePluginConfig& plugins() const { return feature_config_.plugins; }
  const McpServerMap& mcp_servers() const { return feature_config_.mcp_servers; }
  const std::optional<OAuthConfig>& oauth() const { return feature_config_.oauth; }
  const std::optional<std::string>& model() const { return feature_config_.model; }
  const std::optional<runtime::permissions::PermissionMode>& permission_mode() const {
    return feature_config_.permission_mode;
  }
  const runtime::sandbox::SandboxConfig& sandbox() const { return feature_config_.sandbox; }
  // The workspace trust decision this load applied.
  const WorkspaceTrustState& workspace_trust() const { return trust_; }
  // The servers of the workspace's own files that the trust gate left out
  // of mcp_servers() (empty in a trusted workspace): for the reports, which
  // list what is configured; nothing starts them.
  const McpServerMap& withheld_mcp_servers() const { return withheld_mcp_servers_; }

 private:
  runtime::json::JsonValue::Object merged_;
  std::vector<ConfigEntry> loaded_entries_;
  RuntimeFeatureConfig feature_config_;
  WorkspaceTrustState trust_;
  McpServerMap withheld_mcp_servers_;
};

class ConfigLoader {
 public:
  ConfigLoader(std::filesystem::path cwd, std::filesystem::path config_home);

  // The project root of the working directory (support::project_root_of)
  // with the default config home.
  static ConfigLoader default_for(std::filesystem::path cwd);
  static ConfigLoader default_for_with(std::filesystem::path cwd, const EnvLookup& env);

  const std::filesystem::path& cwd() const { return cwd_; }
  const std::filesystem::path& config_home() const { return config_home_; }

  // The five settings files in precedence order, whether they exist or not:
  // <home>/velq.json, <home>/settings.json (User); <cwd>/.velq.json,
  // <cwd>/.orvane/velloq/settings.json (Project);
  // <cwd>/.orvane/velloq/settings.local.json (Local).
  std::vector<ConfigEntry> discover() const;

  // Reads, validates and merges the settings files, adds the servers of
  // <cwd>/.mcp.json and reads the typed sections. Deprecation warnings go to
  // standard error as "warning: ..." lines once every file has been read,
  // each distinct line once per process however often the settings load.
  // In a workspace that is not trusted, the allow rules, permission mode,
  // hooks and MCP servers of the project and local files and .mcp.json are
  // left out (their deny and ask rules stay); a project file's
  // "trustedRoots" never counts.
  std::expected<RuntimeConfig, ConfigError> load() const;
  // The same, writing every warning line of this load to `warnings`.
  std::expected<RuntimeConfig, ConfigError> load_with(std::ostream& warnings) const;

  // The mode the user's own settings files name (none when they name none),
  // which the workspace's files may narrow, never widen.
  std::expected<std::optional<runtime::permissions::PermissionMode>, ConfigError> user_permission_mode() const;

  // The trust decision alone, for the interactive question before a load.
  std::expected<WorkspaceTrustState, ConfigError> workspace_trust() const;

  // velq's own write of this workspace's settings on the user's command
  // (`velq mcp add-json` and `remove`, the plan-mode tools, the Config
  // tool): runs `write`; when the workspace was trusted by a stored answer
  // before it, or had nothing to trust, the answer is stored again for what
  // the write leaves, so the next start does not ask about velq's own
  // change. A trusted root needs nothing, and an untrusted workspace stays
  // untrusted. Returns the write's result; a trust store that cannot be
  // written only means the next interactive start asks again.
  std::expected<void, std::string> write_keeping_trust(
      const std::function<std::expected<void, std::string>()>& write) const;

  // The provider and model file of this loader's config home.
  std::expected<VelloqConfig, ConfigError> load_velloq_config() const;
  std::expected<VelloqConfig, ConfigError> load_velloq_config_with(
      const runtime::fs_backend::FsBackend& fs) const;

 // The files as read, before the merge (config.cpp).
  struct Layers;

 private:
  std::expected<Layers, ConfigError> read_layers(std::vector<config_validate::ConfigDiagnostic>* warnings) const;

  std::filesystem::path cwd_;
  std::filesystem::path config_home_;
};

// The report row of one discovered file: {"loaded", "path", "source"}, where
// "loaded" tells whether the path is among `loaded`.
runtime::json::JsonValue config_entry_report(const ConfigEntry& entry,
                                             const std::vector<ConfigEntry>& loaded);

}  // namespace runtime::config
