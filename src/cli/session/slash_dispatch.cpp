// The REPL's slash-command dispatch: one parsed command carried out on the
// live session, and the completion list offered at the prompt.
#include <string>
#include <vector>

#include "cli/render/reports.h"
#include "cli/session/live_cli.h"
#include "cli/session/repl_loop.h"
#include "cli/session/resume.h"
#include "commands/slash_command_help.h"
#include "commands/slash_command_table.h"

namespace velq {

std::vector<std::pair<std::string, std::string>> repl_completion_candidates() {
  // Later rows replace earlier descriptions of the same name.
  std::vector<std::pair<std::string, std::string>> list;
  auto put = [&](std::string_view name, std::string_view summary) {
    if (is_unimplemented_slash_command(name)) return;
    std::string command = "/" + std::string(name);
    for (auto& entry : list) {
      if (entry.first == command) {
        entry.second = std::string(summary);
        return;
      }
    }
    list.emplace_back(std::move(command), std::string(summary));
  };
  for (const auto& spec : commands::SLASH_COMMAND_SPECS) {
    put(spec.name, spec.summary);
    for (auto alias : spec.aliases) put(alias, spec.summary);
  }
  return list;
}

std::expected<bool, std::string> LiveCli::handle_repl_command(const commands::SlashCommand& command) {
  using Cmd = commands::SlashCommand;
  if (command.get_if<Cmd::Help>()) {
    std::vector<std::string_view> hidden(kUnimplementedSlashCommands.begin(), kUnimplementedSlashCommands.end());
    out_println(commands::render_slash_command_help_filtered(hidden));
    return false;
  }
  if (command.get_if<Cmd::Cost>() || command.get_if<Cmd::Stats>()) {
    out_println(cli::format::format_cost_report(runtime_.engine().usage_tracker().cumulative()));
    return false;
  }
  if (auto handled = handle_session_slash(command)) return std::move(*handled);
  if (const auto* m = command.get_if<Cmd::Model>()) return set_model(m->model);
  if (const auto* p = command.get_if<Cmd::Permissions>()) return set_permissions(p->mode);
  if (const auto* a = command.get_if<Cmd::Auth>()) return set_auth(a->mode);
  if (const auto* unknown = command.get_if<Cmd::Unknown>()) {
    std::string message = "Unknown slash command: /" + unknown->name;
    auto suggestions = commands::suggest_slash_commands(unknown->name, 3);
    if (!suggestions.empty()) {
      message += "\n  Did you mean     ";
      for (std::size_t i = 0; i < suggestions.size(); ++i) message += (i ? ", " : "") + suggestions[i];
    }
    return std::unexpected(message);
  }
  return std::unexpected(std::string(command.slash_name()) + " is not yet implemented in this build of velq");
}

}  // namespace velq
