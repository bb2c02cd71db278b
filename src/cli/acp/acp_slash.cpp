#include "cli/acp/acp_slash.h"

#include <fmt/format.h>

#include "cli/admin/config_report.h"
#include "cli/admin/doctor.h"
#include "cli/admin/help.h"
#include "cli/admin/status.h"
#include "commands/slash_command.h"
#include "commands/slash_command_table.h"
#include "runtime/session/compact.h"
#include "runtime/session/usage.h"
#include "support/git.h"
#include "support/process.h"
#include "support/start_directory.h"
#include "support/text.h"

namespace velq::acp {

namespace fs = std::filesystem;
using commands::SlashCommand;

std::string unknown_slash_command_text(std::string_view prompt) {
  return fmt::format("Unknown slash command: `{}`. Type `/help` for available commands.", prompt);
}

std::string unsupported_slash_command_text(std::string_view prompt) {
  const auto end = prompt.find_first_of(" \t\n\r\f\v");
  return fmt::format("`{}` is not supported in ACP mode. Available: {}", prompt.substr(0, end), kAcpSlashCommands);
}

std::string format_acp_diff(std::string_view staged, std::string_view unstaged) {
  if (staged.empty() && unstaged.empty()) return "No changes detected.";
  std::string text;
  if (!staged.empty()) text += fmt::format("**Staged:**\n```diff\n{}```\n\n", staged);
  if (!unstaged.empty()) text += fmt::format("**Unstaged:**\n```diff\n{}```", unstaged);
  return text;
}

namespace {

std::expected<std::string, std::string> git_diff(const fs::path& directory, const std::vector<std::string>& args) {
  auto command = support::git::command(directory, args);
  auto ran = support::process::run(command);
  if (!ran) return std::unexpected(ran.error().message);
  return support::text::to_utf8_lossy(ran->stdout_bytes);
}

}  // namespace

std::expected<std::string, std::string> render_acp_diff(const fs::path& directory) {
  auto staged = git_diff(directory, {"diff", "--cached", "--no-color"});
  if (!staged) return std::unexpected(staged.error());
  auto unstaged = git_diff(directory, {"diff", "--no-color"});
  if (!unstaged) return std::unexpected(unstaged.error());
  return format_acp_diff(*staged, *unstaged);
}

std::expected<std::string, AcpError> acp_slash_command_text(AcpCliAgent& agent, const std::string& session_id,
                                                            std::string_view prompt) {
  auto parsed = SlashCommand::parse(prompt);
  if (!parsed || !*parsed) return unknown_slash_command_text(prompt);
  const SlashCommand& command = **parsed;
  // Held for the command: a turn of the same session waits, others go on.
  std::optional<AcpSessionLease> leased = agent.lease(session_id);
  AcpCliSession* session = leased ? leased->session.get() : nullptr;
  auto unknown = [&] { return std::unexpected(AcpError::invalid_params("unknown sessionId: " + session_id)); };

  // The reports describe the session's own repository and settings; an id
  // that names no session gets the start directory.
  const fs::path directory = session != nullptr ? session->cwd : support::start_directory();

  if (command.get_if<SlashCommand::Help>()) return cli::help::render_repl_help(commands::UNIMPLEMENTED_SLASH_COMMANDS);
  if (command.get_if<SlashCommand::Status>()) {
    if (session == nullptr) return unknown();
    const auto& engine = session->runtime.engine();
    auto usage = runtime::usage::UsageTracker::from_session(engine.session());
    auto context = cli::status::status_context_for(directory, session->session_path);
    if (!context) return std::unexpected(AcpError::internal(context.error()));
    cli::status::StatusUsage figures;
    figures.message_count = engine.session().messages.size();
    figures.turns = usage.turns();
    figures.latest = usage.latest_turn();
    figures.cumulative = usage.cumulative();
    figures.estimated_tokens = runtime::compact::estimate_session_tokens(engine.session());
    // The mode the session's runtime enforces, which session/setPermissionMode
    // may have changed.
    return cli::status::format_status_report(
        agent.model(), figures, runtime::permissions::to_string(engine.permission_policy().active_mode()), *context);
  }
  if (const auto* model = command.get_if<SlashCommand::Model>()) {
    if (session == nullptr) return unknown();
    return agent.handle_acp_model_switch_locked(*session, model->model);
  }
  if (command.get_if<SlashCommand::Cost>()) {
    if (session == nullptr) return unknown();
    auto usage = runtime::usage::UsageTracker::from_session(session->runtime.engine().session());
    const auto& total = usage.cumulative();
    return fmt::format("Token usage: {} input, {} output, {} cache-create, {} cache-read", total.input_tokens,
                       total.output_tokens, total.cache_creation_input_tokens, total.cache_read_input_tokens);
  }
  if (const auto* config = command.get_if<SlashCommand::Config>()) {
    auto report = cli::help::render_config_report_for(directory, config->section);
    if (!report) return std::unexpected(AcpError::internal(report.error()));
    return *report;
  }
  if (command.get_if<SlashCommand::ConfigSet>()) return std::string("/config set is only available in interactive REPL mode");
  if (command.get_if<SlashCommand::Diff>()) {
    auto diff = render_acp_diff(directory);
    if (!diff) return std::unexpected(AcpError::internal(diff.error()));
    return *diff;
  }
  if (command.get_if<SlashCommand::Doctor>()) {
    auto report = cli::doctor::render_doctor_report_for(directory);
    if (!report) return std::unexpected(AcpError::internal(report.error()));
    return report->render();
  }
  return unsupported_slash_command_text(prompt);
}

}  // namespace velq::acp
