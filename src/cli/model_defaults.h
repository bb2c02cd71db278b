#pragma once

// Which model a command line means and which permission mode applies when
// none is given. Each call reads the configuration files again; every
// function but require_velloq_config_for_cwd swallows loading failures.
// The forms without a directory read the start directory's settings; the
// _for forms those of `dir` (an ACP session's, a cron entry's).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/config/permission_mode.h"
#include "runtime/config/velloq_config.h"

namespace velq::cli::args {

runtime::config::VelloqConfig load_velloq_config_for_cwd(const std::filesystem::path& dir);
runtime::config::VelloqConfig load_velloq_config_for_current_dir();
// The loaded file, or the loading error's display text ("missing velloq.json: expected at ...").
std::expected<runtime::config::VelloqConfig, std::string> require_velloq_config_for_cwd(
    const std::filesystem::path& dir);

// Whether the model check accepts `trimmed` through velloq.json: a known model
// or a "proxy" provider group.
bool velloq_accepts_model(const runtime::config::VelloqConfig& config, const std::string& trimmed);

std::string resolve_model_alias_with_config(const std::string& name);
std::string resolve_model_alias_with_config_for(const std::filesystem::path& dir, const std::string& name);
std::optional<std::string> config_model_for(const std::filesystem::path& dir);
// Where no option, VELLOQ_PERMISSION_MODE or setting chooses one.
inline constexpr runtime::permissions::PermissionMode kDefaultPermissionMode =
    runtime::permissions::PermissionMode::WorkspaceWrite;
// The option's absence: VELLOQ_PERMISSION_MODE (a mode label of the
// settings), else the settings of `dir`, else kDefaultPermissionMode.
runtime::permissions::PermissionMode default_permission_mode();
runtime::permissions::PermissionMode default_permission_mode_for(const std::filesystem::path& dir);
// The usage error of a VELLOQ_PERMISSION_MODE that names no mode; none when
// it is unset, blank or a mode.
std::optional<std::string> permission_mode_variable_error();

enum class DefaultModelSource { Environment, Settings };
struct DefaultModel {
  std::string model;
  std::string raw;
  DefaultModelSource source;
};
std::optional<DefaultModel> lookup_default_model();
std::optional<DefaultModel> lookup_default_model_for(const std::filesystem::path& dir);

// The model an interactive session, a one-shot prompt or a resumed session
// starts with: the configured default replaces exactly "claude-opus-4-6".
std::string resolve_repl_model(const std::string& model);
std::string resolve_repl_model_for(const std::filesystem::path& dir, const std::string& model);

}  // namespace velq::cli::args
