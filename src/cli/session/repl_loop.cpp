#include "cli/session/repl_loop.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/render/reports.h"
#include "cli/session/resume.h"
#include "cli/term/input.h"
#include "cli/term/input_chrome.h"
#include "commands/slash_command_help.h"
#include "commands/slash_command_table.h"
#include "support/text.h"

namespace velq {

namespace {

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

ReadLine stdin_line_reader() {
  return []() -> std::expected<std::optional<std::string>, std::string> {
    write_stdout("❯ ");
    std::string line;
    if (!std::getline(std::cin, line)) {
      if (std::cin.bad()) return std::unexpected(std::string("failed to read input"));
      write_stdout("\n");
      return std::nullopt;
    }
    return line;
  };
}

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

LineKind classify_repl_line(const std::string& trimmed) {
  if (trimmed == "/exit" || trimmed == "/quit") return LineKind::Exit;
  if (!trimmed.empty() && trimmed.front() == '/') return LineKind::Slash;
  return LineKind::Prompt;
}

std::expected<void, std::string> run_repl_loop_with(LiveCli& live, const ReadLine& read_line) {
  live.set_plan_review(true);
  write_stdout(live.startup_banner() + "\n");
  // A resumed session shows its conversation first.
  const auto& messages = live.runtime().engine().session().messages;
  if (!messages.empty()) {
    std::size_t width = 80;
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
    render::TerminalRenderer renderer;
    auto replay = cli::format::render_messages(messages, width, renderer);
    if (!replay.empty()) write_stdout(replay + "\n");
  }
  for (;;) {
    auto line = read_line();
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    write_stdout("\x1b[J");
    std::string trimmed(support::text::trim_unicode_ws(**line));
    auto kind = classify_repl_line(trimmed);
    if (kind == LineKind::Exit) break;
    auto parsed = commands::SlashCommand::parse(trimmed);
    if (!parsed) {
      print_red_error(parsed.error().message);
      continue;
    }
    if (*parsed) {
      auto changed = live.handle_repl_command(**parsed);
      if (!changed) {
        print_red_error(changed.error());
      } else if (*changed) {
        if (auto saved = live.persist_session(); !saved) print_red_error(saved.error());
      }
      continue;
    }
    // Bare skill names become skill prompts once skills are loaded; until
    // then every other line is a prompt.
    live.record_prompt_history(trimmed);
    if (auto turn = live.run_turn(trimmed); !turn) print_red_error(turn.error());
  }
  return live.persist_session();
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
  if (const auto* clear = command.get_if<Cmd::Clear>()) {
    if (!clear->confirm) {
      out_println("clear: confirmation required; run /clear --confirm to start a fresh session.");
      return false;
    }
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    auto fresh = new_cli_session(ec ? std::filesystem::path() : cwd);
    fresh = std::move(fresh).with_persistence_path(session_.path);
    auto next = build_replacement_runtime(std::move(fresh), session_.id, config_);
    if (!next) return std::unexpected(next.error());
    if (auto r = replace_runtime(std::move(*next)); !r) return std::unexpected(r.error());
    out_println("Session cleared");
    return true;
  }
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

std::expected<void, std::string> run_repl_loop(std::unique_ptr<LiveCli> live) {
  if (::isatty(STDIN_FILENO) != 1) return run_repl_loop_with(*live, stdin_line_reader());
  input::LineEditor editor("❯ ", repl_completion_candidates());
  // Up recalls the prompts of a resumed conversation.
  for (const auto& message : live->runtime().engine().session().messages) {
    if (message.role != runtime::session::MessageRole::User) continue;
    std::string joined;
    for (const auto& block : message.blocks) {
      if (const auto* text = std::get_if<runtime::session::TextBlock>(&block)) {
        if (!joined.empty()) joined += "\n";
        joined += text->text;
      }
    }
    if (!support::text::trim_unicode_ws(joined).empty()) editor.push_history(joined);
  }
  const auto& session_live = *live;
  ReadLine reader = [&]() -> std::expected<std::optional<std::string>, std::string> {
    editor.set_completions(repl_completion_candidates());
    input_chrome::print_before_prompt(runtime::permissions::to_string(session_live.config().permission_mode));
    auto outcome = editor.read_line();
    if (!outcome) return std::unexpected(outcome.error().message);
    if (const auto* submit = std::get_if<input::Submit>(&*outcome)) return submit->line;
    return std::nullopt;
  };
  return run_repl_loop_with(*live, reader);
}

}  // namespace velq
