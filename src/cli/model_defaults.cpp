/*
 * Finds the model and permission mode that apply in a directory when the command line chooses
 * none, and expands model aliases. The forms without a directory pass the start directory to their
 * _for forms. For both choices the environment is asked first and the settings second; the
 * permission mode then has a fixed default, while the model lookup may return nothing. A default
 * model found this way goes through resolve_model_alias_with_config_for, which tries velloq.json,
 * the settings' aliases and the built-in ones.
 */
#include "cli/model_defaults.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "api/providers/registry.h"
#include "cli/args.h"
#include "runtime/config/config.h"
#include "runtime/config/permission_mode.h"
#include "support/env_text.h"
#include "support/start_directory.h"
#include "support/text.h"

namespace velq::cli::args {
namespace {

namespace fs = std::filesystem;
using runtime::config::ConfigLoader;

// Drops the loading error, so to the callers settings that fail to load look like settings that
// choose nothing, and they move on to their next source.
std::optional<runtime::config::RuntimeConfig> settings_for(const fs::path& dir) {
  auto loaded = ConfigLoader::default_for(dir).load();
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

}  // namespace

runtime::config::VelloqConfig load_velloq_config_for_cwd(const fs::path& dir) {
  auto config = ConfigLoader::default_for(dir).load_velloq_config();
  return config ? std::move(*config) : runtime::config::VelloqConfig{};
}

runtime::config::VelloqConfig load_velloq_config_for_current_dir() {
  return load_velloq_config_for_cwd(support::start_directory());
}

std::expected<runtime::config::VelloqConfig, std::string> require_velloq_config_for_cwd(const fs::path& dir) {
  auto config = ConfigLoader::default_for(dir).load_velloq_config();
  if (!config) return std::unexpected(config.error().display());
  return std::move(*config);
}

bool velloq_accepts_model(const runtime::config::VelloqConfig& config, const std::string& trimmed) {
  // With a "proxy" group configured every name is accepted, whether or not resolve_model knows it.
  return api::providers::registry::resolve_model(config, trimmed) != nullptr ||
         config.providers_by_mode.count("proxy") > 0;
}

std::string resolve_model_alias_with_config(const std::string& name) {
  return resolve_model_alias_with_config_for(support::start_directory(), name);
}

std::string resolve_model_alias_with_config_for(const fs::path& dir, const std::string& name) {
  std::string trimmed(support::text::trim_unicode_ws(name));
  auto config = load_velloq_config_for_cwd(dir);
  // The name is lowercased for this lookup, which therefore relies on the keys of models being
  // lower case.
  auto it = config.models.find(support::text::to_ascii_lower(trimmed));
  if (it != config.models.end()) {
    // A configured key settles the matter here, before the settings are read. For key "foo", the
    // input " Foo " gives the entry's alias, or "Foo" as typed when that alias is blank.
    return support::text::trim_unicode_ws(it->second.alias).empty() ? trimmed : it->second.alias;
  }
  if (!trimmed.empty()) {
    if (auto settings = settings_for(dir)) {
      const auto& aliases = settings->feature_config().aliases;
      // Settings aliases are looked up as typed, without lowercasing. The target goes through the
      // built-in aliases only, not back through this function, so a settings alias that names
      // another settings alias is not followed and cannot loop.
      if (auto alias = aliases.find(trimmed); alias != aliases.end()) return resolve_model_alias(alias->second);
    }
  }
  // An alias velloq.json gives a model ("haiku") names that model, before
  // the built-in aliases, which may name one the file does not configure.
  for (const auto& [key, entry] : config.models) {
    // Case is ignored but the typed spelling is returned: "Haiku" stays "Haiku" when an entry's
    // alias is "haiku".
    if (support::text::eq_ignore_ascii_case(support::text::trim_unicode_ws(entry.alias), trimmed)) return trimmed;
  }
  return resolve_model_alias(trimmed);
}

std::optional<std::string> config_model_for(const fs::path& dir) {
  auto settings = settings_for(dir);
  if (!settings) return std::nullopt;
  return settings->model();
}

runtime::permissions::PermissionMode default_permission_mode() {
  return default_permission_mode_for(support::start_directory());
}

runtime::permissions::PermissionMode default_permission_mode_for(const fs::path& dir) {
  using runtime::permissions::PermissionMode;
  if (auto value = support::env_text("VELLOQ_PERMISSION_MODE")) {
    std::string_view trimmed = support::text::trim_unicode_ws(*value);
    // A value that is no mode was refused at the entry; blank means unset.
    if (auto mode = runtime::config::parse_permission_mode_label(trimmed)) return *mode;
  }
  if (auto settings = settings_for(dir)) {
    if (settings->permission_mode()) return *settings->permission_mode();
  }
  return kDefaultPermissionMode;
}

std::optional<std::string> permission_mode_variable_error() {
  auto value = support::env_text("VELLOQ_PERMISSION_MODE");
  if (!value) {
    // An empty answer from env_text does not by itself mean unset, so getenv decides. A variable
    // that is set is converted lossily, which lets the check go on and the error quote it.
    if (std::getenv("VELLOQ_PERMISSION_MODE") == nullptr) return std::nullopt;
    value = support::text::to_utf8_lossy(std::getenv("VELLOQ_PERMISSION_MODE"));
  }
  std::string_view trimmed = support::text::trim_unicode_ws(*value);
  if (trimmed.empty() || runtime::config::parse_permission_mode_label(trimmed)) return std::nullopt;
  // Falling back to another mode would run wider than the user meant.
  return fmt::format(
      "unsupported VELLOQ_PERMISSION_MODE '{}'. Use read-only, workspace-write or danger-full-access (or plan, "
      "default, auto, acceptEdits, dontAsk).",
      *value);
}

std::optional<DefaultModel> lookup_default_model() { return lookup_default_model_for(support::start_directory()); }

std::optional<DefaultModel> lookup_default_model_for(const fs::path& dir) {
  if (auto value = support::env_text("ANTHROPIC_MODEL")) {
    std::string trimmed(support::text::trim_unicode_ws(*value));
    // A blank variable counts as unset and leaves the choice to the settings.
    if (!trimmed.empty()) {
      return DefaultModel{resolve_model_alias_with_config_for(dir, trimmed), trimmed, DefaultModelSource::Environment};
    }
  }
  if (auto model = config_model_for(dir)) {
    // raw keeps the settings' own wording beside the resolved name.
    return DefaultModel{resolve_model_alias_with_config_for(dir, *model), *model, DefaultModelSource::Settings};
  }
  return std::nullopt;
}

std::string resolve_repl_model(const std::string& model) {
  return resolve_repl_model_for(support::start_directory(), model);
}

std::string resolve_repl_model_for(const fs::path& dir, const std::string& model) {
  // The test is on the text alone, so kDefaultModel gives way to a configured default even if it
  // was typed. Any other name returns unchanged, with no alias expanded here, whereas the
  // configured default comes back already resolved.
  if (model != kDefaultModel) return model;
  if (auto configured = lookup_default_model_for(dir)) return configured->model;
  return model;
}

}  // namespace velq::cli::args
