/*
 * Turns the text of a slash command into the report an ACP client gets, or into an error. The
 * prompt is parsed first, then the session is leased, and the command is tried in a fixed order:
 * status, model, the shared table's rows, and last the text for an unsupported command. Commands
 * that cannot be run are answered with ordinary text, while an unknown session or a failed report
 * comes back as an AcpError.
 */
#include "cli/acp/acp_slash.h"

#include <fmt/format.h>

#include "cli/admin/status.h"
#include "commands/slash_command.h"
#include "commands/slash_command_table.h"
#include "runtime/session/compact.h"
#include "runtime/session/usage.h"
#include "support/start_directory.h"

namespace velq::acp {

namespace fs = std::filesystem;
using commands::SlashCommand;

std::string unknown_slash_command_text(std::string_view prompt) {
  return fmt::format("Unknown slash command: `{}`. Type `/help` for available commands.", prompt);
}

std::string unsupported_slash_command_text(std::string_view prompt) {
  // The name ends at the first ASCII whitespace, so "/foo bar" is shown as `/foo`. With no
  // whitespace `end` is npos and the whole prompt is shown.
  const auto end = prompt.find_first_of(" \t\n\r\f\v");
  return fmt::format("`{}` is not supported in ACP mode. Available: {}", prompt.substr(0, end), kAcpSlashCommands);
}

std::vector<runtime::acp_sdk_server::AvailableCommand> acp_available_commands() {
  std::vector<runtime::acp_sdk_server::AvailableCommand> listed;
  for (const commands::SlashCommandSpec* spec : commands::slash_commands_for(commands::kSlashAcp)) {
    runtime::acp_sdk_server::AvailableCommand command{std::string(spec->name), std::string(spec->summary),
                                                      std::nullopt};
    if (spec->argument_hint) command.hint = std::string(*spec->argument_hint);
    listed.push_back(std::move(command));
  }
  return listed;
}

std::expected<std::string, AcpError> acp_slash_command_text(AcpCliAgent& agent, const std::string& session_id,
                                                            std::string_view prompt) {
  auto parsed = SlashCommand::parse(prompt);
  // A failed parse and a parse that yields no command get the same answer. It counts as a success
  // and is given before any session is leased.
  if (!parsed || !*parsed) return unknown_slash_command_text(prompt);
  const SlashCommand& command = **parsed;
  // Held for the command: a turn of the same session waits, others go on.
  std::optional<AcpSessionLease> leased = agent.lease(session_id);
  // Null when no session could be leased, so each branch below has to decide whether it can go on
  // without one.
  AcpCliSession* session = leased ? leased->session.get() : nullptr;
  auto unknown = [&] { return std::unexpected(AcpError::invalid_params("unknown sessionId: " + session_id)); };

  // The reports describe the session's own repository and settings; an id
  // that names no session gets the start directory.
  const fs::path directory = session != nullptr ? session->cwd : support::start_directory();

  if (command.get_if<SlashCommand::Status>()) {
    if (session == nullptr) return unknown();
    const auto& engine = session->runtime.engine();
    auto usage = runtime::usage::UsageTracker::from_session(engine.session());
    auto context = cli::status::status_context_for(directory, session->session_path);
    if (!context) return std::unexpected(AcpError::internal(context.error()));
    // The message count and token estimate come from the session itself, the turns and token
    // totals from the tracker built from it above. The lease keeps both views on the same
    // conversation.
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
  // Looked up after status and model, so those two are answered above even if the table has rows
  // for them.
  if (const auto* row = find_shared_slash_command(command, FrontEnd::Acp)) {
    if (row->reads_conversation && session == nullptr) return unknown();
    // An id that names no session reads no conversation.
    static const runtime::session::Session kNoConversation;
    const auto& conversation = session != nullptr ? session->runtime.engine().session() : kNoConversation;
    auto report = row->handler(SlashScope{FrontEnd::Acp, conversation, directory}, command);
    if (!report) return std::unexpected(AcpError::internal(std::move(report.error())));
    return std::move(report->text);
  }
  // Reached by a command that parses but has no branch above and no shared row for ACP.
  return unsupported_slash_command_text(prompt);
}

}  // namespace velq::acp
