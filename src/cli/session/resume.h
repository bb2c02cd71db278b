// `velq --resume <reference> [slash command ...]`: restores a saved session
// of the current directory's store, then runs the given slash commands on it
// without a model client (stopping with status 2 at the first that cannot
// run), reports it in JSON, or continues it in the REPL.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/providers/auth_mode.h"
#include "cli/admin/cli_error.h"
#include "commands/slash_command.h"
#include "commands/slash_command_table.h"
#include "runtime/config/permission_mode.h"
#include "runtime/session/session.h"

namespace velq {

// Names that are recognised but not carried out.
inline constexpr const auto& kUnimplementedSlashCommands = commands::UNIMPLEMENTED_SLASH_COMMANDS;
using commands::is_unimplemented_slash_command;

// What the resume path needs of the command line's entry.
struct ResumeEnv {
  // The report's code of a failure, e.g. "session_not_found".
  std::function<std::string(const cli::CliError&)> error_kind_code;
  // The text before the first line feed, and the trimmed rest.
  std::function<std::pair<std::string, std::optional<std::string>>(const std::string&)> split_error_hint;
  std::function<std::string(const std::string&)> resolve_repl_model;
  std::function<std::string(std::string_view)> format_unknown_slash_command;
  std::function<std::string(const std::string&)> resolve_model_alias;
  // The permission mode a session gets when none is given (the environment,
  // then the settings); /status names it. Unset: the request's mode.
  std::function<runtime::permissions::PermissionMode()> default_permission_mode;
  // JSON output was asked for. Commands that change files (/mcp add-json,
  // remove) run only the handler of that form, so they act once.
  bool json_output = false;
};

struct ResumeRequest {
  std::string session_path;
  std::vector<std::string> commands;
  bool json = false;
  std::string model;
  runtime::permissions::PermissionMode permission_mode = runtime::permissions::PermissionMode::DangerFullAccess;
  std::optional<api::providers::AuthMode> auth;
  // One turn with this text in the resumed session instead of a REPL.
  std::optional<std::string> prompt;
};

// Returns the process's exit status (0, 1 or 2); prints everything itself.
int run_resume(const ResumeRequest& request, const ResumeEnv& env);

struct ResumeCommandOutcome {
  runtime::session::Session session;
  std::optional<std::string> message;
  std::optional<nlohmann::json> json;
};

std::expected<ResumeCommandOutcome, std::string> run_resume_command(const std::filesystem::path& session_file,
                                                                    const runtime::session::Session& session,
                                                                    const commands::SlashCommand& command,
                                                                    const ResumeEnv& env);

}  // namespace velq
