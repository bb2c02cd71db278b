// The local status, sandbox and version reports: where velq stands in this
// directory (model and where it came from, permission mode, token usage,
// workspace and git facts, session, settings and instruction files,
// sandbox), the sandbox status the settings resolve to, and the build's
// version. Each has a text form (aligned rows, no trailing line feed) and a
// JSON form (objects with their keys in byte order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cli/admin/git.h"
#include "cli/admin/lifecycle.h"
#include "runtime/config/permission_mode.h"
#include "runtime/config/sandbox_status.h"
#include "runtime/session/session.h"

namespace velq::cli::status {

// Where the reported model came from.
enum class ModelSource { Flag, Env, Config, Default };

// "flag", "env", "config", "default".
std::string_view label(ModelSource source);

struct ModelProvenance {
  std::string resolved;            // after alias resolution
  std::optional<std::string> raw;  // as the user wrote it
  ModelSource source = ModelSource::Default;

  bool operator==(const ModelProvenance&) const = default;
};

// The model an unconfigured session starts with.
inline constexpr std::string_view kDefaultModel = "claude-opus-4-6";

// Usage figures the caller supplies; the `status` subcommand passes zeros.
struct StatusUsage {
  std::size_t message_count = 0;
  std::uint32_t turns = 0;
  runtime::session::MessageUsage latest;
  runtime::session::MessageUsage cumulative;
  std::size_t estimated_tokens = 0;
};

// The facts of one status report.
struct StatusContext {
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> session_path;
  std::optional<std::filesystem::path> project_root;
  std::optional<std::string> git_branch;
  git::GitWorkspaceSummary git_summary;
  lifecycle::SessionLifecycleSummary session_lifecycle;
  std::size_t loaded_config_files = 0;     // 0 when loading failed
  std::size_t discovered_config_files = 0;  // candidates, existing or not
  std::size_t memory_file_count = 0;
  runtime::sandbox::SandboxStatus sandbox_status;
  // Present exactly when the settings failed to load: the report is degraded.
  std::optional<std::string> config_load_error;

  bool degraded() const { return config_load_error.has_value(); }
};

// Gathers the facts for the current directory. A settings load failure is
// recorded in the context; an unreadable directory or a failing instruction
// file discovery is the error.
std::expected<StatusContext, std::string> status_context(const std::optional<std::filesystem::path>& session_path);
// The same for `directory` (an ACP session's) instead of the start directory.
std::expected<StatusContext, std::string> status_context_for(const std::filesystem::path& directory,
                                                             const std::optional<std::filesystem::path>& session_path);

std::string format_status_report(std::string_view model, const StatusUsage& usage, std::string_view permission_mode,
                                 const StatusContext& context,
                                 const std::optional<ModelProvenance>& provenance = std::nullopt);
nlohmann::json status_json_value(const std::optional<std::string>& model, const StatusUsage& usage,
                                 std::string_view permission_mode, const StatusContext& context,
                                 const std::optional<ModelProvenance>& provenance = std::nullopt);

// {"kind": "sandbox", ...}, thirteen keys besides "kind".
nlohmann::json sandbox_json_value(const runtime::sandbox::SandboxStatus& status);

// The "Velloq" block with version, commit, target and build date.
std::string render_version_text();
// {"kind": "version", "message", "version", "git_sha", "target", "build_date", "executable_path"}.
nlohmann::json version_json_value();

// The model settings or the environment name, when any (the command line's
// default-model lookup, which lives above this library).
using DefaultModelLookup = std::function<std::optional<ModelProvenance>()>;

// `velq status`: `model` is the id the command line resolved and
// `model_flag` the text of an explicit model option, if any; without the
// option the model comes from `lookup_default_model`, else the default.
std::expected<void, std::string> print_status_snapshot(std::string_view model,
                                                       const std::optional<std::string>& model_flag,
                                                       runtime::permissions::PermissionMode permission_mode,
                                                       bool json_output,
                                                       const DefaultModelLookup& lookup_default_model);
// The same for `directory` instead of the start directory.
std::expected<void, std::string> print_status_snapshot_for(const std::filesystem::path& directory,
                                                           std::string_view model,
                                                           const std::optional<std::string>& model_flag,
                                                           runtime::permissions::PermissionMode permission_mode,
                                                           bool json_output,
                                                           const DefaultModelLookup& lookup_default_model);
// `velq sandbox`, and the same for `directory`.
std::expected<void, std::string> print_sandbox_status_snapshot(bool json_output);
std::expected<void, std::string> print_sandbox_status_snapshot_for(const std::filesystem::path& directory,
                                                                   bool json_output);
// `velq version`.
std::expected<void, std::string> print_version(bool json_output);

}  // namespace velq::cli::status
