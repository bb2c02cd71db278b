#include "runtime/config/config.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "runtime/config/config_validate.h"
#include "runtime/config/settings_file.h"
#include "runtime/session/fs_backend.h"

namespace runtime::config {

using runtime::json::JsonValue;

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path default_config_home_with(const EnvLookup& env) {
  if (auto home = env("VELLOQ_CONFIG_HOME")) return std::filesystem::path(*home);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".orvane" / "velloq";
  if (auto home = env("USERPROFILE")) return std::filesystem::path(*home) / ".orvane" / "velloq";
  return std::filesystem::path(".orvane") / "velloq";
}

std::filesystem::path default_config_home() { return default_config_home_with(process_env); }

void deep_merge_objects(JsonValue::Object& target, const JsonValue::Object& source) {
  for (const auto& [key, value] : source) {
    auto it = target.find(key);
    if (it != target.end() && it->second.as_object() != nullptr && value.as_object() != nullptr) {
      deep_merge_objects(*it->second.as_object(), *value.as_object());
    } else {
      target.insert_or_assign(key, value);
    }
  }
}

RuntimeConfig::RuntimeConfig(JsonValue::Object merged, std::vector<ConfigEntry> loaded_entries,
                             RuntimeFeatureConfig feature_config)
    : merged_(std::move(merged)),
      loaded_entries_(std::move(loaded_entries)),
      feature_config_(std::move(feature_config)) {}

const JsonValue* RuntimeConfig::get(std::string_view key) const {
  auto it = merged_.find(key);
  return it == merged_.end() ? nullptr : &it->second;
}

JsonValue RuntimeConfig::as_json() const { return JsonValue(merged_); }

ConfigLoader::ConfigLoader(std::filesystem::path cwd, std::filesystem::path config_home)
    : cwd_(std::move(cwd)), config_home_(std::move(config_home)) {}

ConfigLoader ConfigLoader::default_for(std::filesystem::path cwd) {
  return ConfigLoader(std::move(cwd), default_config_home());
}

ConfigLoader ConfigLoader::default_for_with(std::filesystem::path cwd, const EnvLookup& env) {
  return ConfigLoader(std::move(cwd), default_config_home_with(env));
}

std::vector<ConfigEntry> ConfigLoader::discover() const {
  const std::filesystem::path project = cwd_ / ".orvane" / "velloq";
  return {
      {ConfigSource::User, config_home_ / "velq.json"},
      {ConfigSource::User, config_home_ / "settings.json"},
      {ConfigSource::Project, cwd_ / ".velq.json"},
      {ConfigSource::Project, project / "settings.json"},
      {ConfigSource::Local, project / "settings.local.json"},
  };
}

std::expected<RuntimeConfig, ConfigError> ConfigLoader::load() const { return load_with(std::cerr); }

std::expected<RuntimeConfig, ConfigError> ConfigLoader::load_with(std::ostream& warnings) const {
  JsonValue::Object merged;
  McpServerMap servers;
  std::vector<config_validate::ConfigDiagnostic> collected;
  std::vector<ConfigEntry> loaded;

  for (const ConfigEntry& entry : discover()) {
    if (auto message = config_validate::check_unsupported_format(entry.path)) {
      return std::unexpected(ConfigError::parse(std::move(*message)));
    }
    auto file = read_settings_file(entry.path);
    if (!file) return std::unexpected(std::move(file.error()));
    if (!*file) continue;
    config_validate::ValidationResult result =
        config_validate::validate_config_file((*file)->object, (*file)->text, entry.path);
    if (!result.errors.empty()) {
      return std::unexpected(ConfigError::parse(result.errors.front().display()));
    }
    std::move(result.warnings.begin(), result.warnings.end(), std::back_inserter(collected));
    if (auto mcp = merge_mcp_servers(servers, entry.source, (*file)->object, entry.path); !mcp) {
      return std::unexpected(std::move(mcp.error()));
    }
    deep_merge_objects(merged, (*file)->object);
    loaded.push_back(entry);
  }

  // .mcp.json only fills in names the settings files leave free; a broken
  // file is skipped without a word.
  const std::filesystem::path mcp_json = cwd_ / ".mcp.json";
  std::error_code ec;
  if (std::filesystem::is_regular_file(mcp_json, ec)) {
    if (auto extra = load_plugin_mcp_servers(mcp_json)) {
      for (auto& [name, scoped] : *extra) {
        if (servers.contains(name)) continue;
        scoped.scope = ConfigSource::Project;
        servers.emplace(name, std::move(scoped));
      }
    }
  }

  for (const auto& warning : collected) warnings << "warning: " << warning.display() << '\n';

  auto feature = read_feature_config(merged, std::move(servers));
  if (!feature) return std::unexpected(std::move(feature.error()));
  return RuntimeConfig(std::move(merged), std::move(loaded), std::move(*feature));
}

std::expected<VelloqConfig, ConfigError> ConfigLoader::load_velloq_config() const {
  runtime::fs_backend::StdFsBackend fs;
  return load_velloq_config_with(fs);
}

std::expected<VelloqConfig, ConfigError> ConfigLoader::load_velloq_config_with(
    const runtime::fs_backend::FsBackend& fs) const {
  return load_velloq_config_at_with(config_home_.string(), fs);
}

JsonValue config_entry_report(const ConfigEntry& entry, const std::vector<ConfigEntry>& loaded) {
  bool is_loaded = false;
  for (const ConfigEntry& other : loaded) {
    if (other.path == entry.path) is_loaded = true;
  }
  JsonValue::Object row;
  row.emplace("path", JsonValue(entry.path.string()));
  row.emplace("source", JsonValue(std::string(report_label(entry.source))));
  row.emplace("loaded", JsonValue(is_loaded));
  return JsonValue(std::move(row));
}

}  // namespace runtime::config
