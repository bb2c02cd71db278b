#include "cli/session/repl_loop.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "cli/render/reports.h"
#include "cli/session/abort_monitor.h"
#include "cli/session/banner.h"
#include "cli/session/coordinator_notifications.h"
#include "cli/session/plugin_stage.h"
#include "cli/session/resume.h"
#include "cli/session/session_handlers.h"
#include "cli/session/turn.h"
#include "cli/term/input.h"
#include "cli/term/input_chrome.h"
#include "cli/term/input_guard.h"
#include "cli/term/stdin_lines.h"
#include "commands/skills_command.h"
#include "support/start_directory.h"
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
    // The shared reader: a permission or plan prompt of the turn takes its
    // answer from the lines this one has read ahead.
    auto line = term::read_stdin_line();
    if (!line) return std::unexpected(std::string("failed to read input"));
    if (!*line) write_stdout("\n");
    return line;
  };
}

std::string conversation_replay(const SessionController& live) {
  const auto& messages = live.runtime().engine().session().messages;
  if (messages.empty()) return {};
  std::size_t width = 80;
  std::size_t rows = 24;
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
    if (ws.ws_col > 0) width = ws.ws_col;
    if (ws.ws_row > 0) rows = ws.ws_row;
  }
  render::TerminalRenderer renderer;
  return cli::format::render_messages_tail(messages, width, rows, renderer,
                                           cli::format::ResultContext::from_process());
}

std::vector<std::string> recalled_prompts(const SessionController& live) {
  std::vector<std::string> out;
  auto add = [&](std::string text) {
    if (support::text::trim_unicode_ws(text).empty()) return;
    if (!out.empty() && out.back() == text) return;
    out.push_back(std::move(text));
  };
  if (auto store = runtime::session::SessionStore::from_cwd(support::start_directory())) {
    for (auto& entry : store->recent_prompts(input::kMaxHistory)) add(std::move(entry.text));
  }
  const auto& session = live.runtime().engine().session();
  if (!session.prompt_history.empty()) return out;
  for (const auto& message : session.messages) {
    if (message.role != runtime::session::MessageRole::User) continue;
    std::string joined;
    for (const auto& block : message.blocks) {
      if (const auto* text = std::get_if<runtime::session::TextBlock>(&block)) {
        if (!joined.empty()) joined += "\n";
        joined += text->text;
      }
    }
    add(std::move(joined));
  }
  return out;
}

bool terminal_is_dumb() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string_view(term) == "dumb";
}

bool reads_as_path(std::string_view trimmed) {
  if (!trimmed.starts_with('/')) return false;
  const std::string_view word = trimmed.substr(0, trimmed.find_first_of(" \t\n"));
  if (word.size() > 1 && word.find('/', 1) != std::string_view::npos) return true;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(word), ec);
}

LineKind classify_repl_line(const std::string& trimmed) {
  if (trimmed == "/exit" || trimmed == "/quit") return LineKind::Exit;
  if (!trimmed.empty() && trimmed.front() == '/') return LineKind::Slash;
  return LineKind::Prompt;
}

std::expected<void, std::string> run_repl_loop_with(SessionController& live, const ReadLine& read_line,
                                                    const ReplLoopHooks& hooks) {
  live.set_plan_review(true);
  CommandContext commands;
  write_stdout(startup_banner(live) + "\n");
  // A resumed session shows its conversation first.
  if (auto replay = conversation_replay(live); !replay.empty()) write_stdout(replay + "\n");
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (hooks.set_completions) {
      // A list that cannot be built leaves this read without completions.
      auto list = repl_completion_candidates(live);
      hooks.set_completions(list ? std::move(*list) : CompletionList{});
    }
    auto line = read_line();
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    write_stdout("\x1b[J");
    std::string trimmed(support::text::trim_unicode_ws(**line));
    auto kind = classify_repl_line(trimmed);
    if (kind == LineKind::Exit) break;
    auto parsed = commands::SlashCommand::parse(trimmed);
    // No command of that name, and the line reads as a path: a prompt.
    if ((!parsed || (*parsed && (*parsed)->get_if<commands::SlashCommand::Unknown>())) && reads_as_path(trimmed))
      parsed = std::optional<commands::SlashCommand>();
    if (!parsed) {
      print_red_error(parsed.error().message);
      continue;
    }
    if (*parsed) {
      auto changed = handle_repl_command(live, commands, **parsed);
      if (!changed) {
        print_red_error(changed.error());
      } else if (*changed) {
        if (auto saved = live.persist_session(); !saved) print_red_error(saved.error());
      }
      // A command's turn (a skill) may end in the request to leave.
      if (live.exit_requested()) break;
      continue;
    }
    std::optional<std::string> skill_prompt;
    if (hooks.resolve_bare_skill) {
      const std::filesystem::path& cwd = support::start_directory();
      skill_prompt = hooks.resolve_bare_skill(cwd, trimmed);
    }
    // The history keeps what was typed, also for a skill name.
    record_prompt_history(live, commands, trimmed);
    if (auto turn = run_turn(live, skill_prompt ? *skill_prompt : trimmed); !turn) print_red_error(turn.error());
    if (live.exit_requested()) break;
  }
  if (auto saved = live.save_if_changed(); !saved) return saved;
  live.record_session_end(std::chrono::steady_clock::now() - started);
  return {};
}

std::expected<void, std::string> run_repl_loop(std::unique_ptr<SessionController> live) {
  ReplLoopHooks hooks;
  // The skill folders of the plugins the session's runtime loaded take part.
  hooks.resolve_bare_skill = [session = live.get()](const std::filesystem::path& cwd, const std::string& line) {
    return commands::try_resolve_bare_skill_prompt_with_plugins(
        cwd, line, skill_plugins(session->runtime().plugin_load_outcome()));
  };
  // A background agent's end shows above the prompt while a line is read,
  // and at once while a turn runs.
  struct Notices {
    std::mutex mu;
    bool reading = false;
    std::vector<std::string> lines;
  };
  auto notices = std::make_shared<Notices>();
  AgentEndLines agent_ends([notices](std::string line) {
    std::lock_guard lock(notices->mu);
    if (notices->reading) {
      notices->lines.push_back(std::move(line));
    } else {
      write_stdout("\r\x1b[2K" + line + "\n");
    }
  });
  // A terminal that cannot move its cursor (TERM=dumb) gets plain lines.
  if (::isatty(STDIN_FILENO) != 1 || terminal_is_dumb()) return run_repl_loop_with(*live, stdin_line_reader(), hooks);
  input::EditorDeps deps;
  deps.notices = [notices] {
    std::lock_guard lock(notices->mu);
    return std::exchange(notices->lines, {});
  };
  input::LineEditor editor("❯ ", {}, std::move(deps));
  for (const auto& prompt : recalled_prompts(*live)) editor.push_history(prompt);
  hooks.set_completions = [&](CompletionList list) { editor.set_completions(std::move(list)); };
  const auto& session_live = *live;
  const auto& last_ctrl_c = *live->last_ctrl_c();
  auto seen_cancel = last_ctrl_c.load();
  ReadLine reader = [&]() -> std::expected<std::optional<std::string>, std::string> {
    // The turn just cancelled by a Ctrl-C (at a dialogue, say) ended before
    // the second press of a double Ctrl-C: that press reaches the prompt.
    if (auto last = last_ctrl_c.load(); last != seen_cancel) {
      seen_cancel = last;
      auto ago = std::chrono::milliseconds(cancel::process_uptime_ms() - std::min(last, cancel::process_uptime_ms()));
      editor.note_interrupt(std::chrono::steady_clock::now() - ago);
    }
    // Keys typed while the answer streamed were not echoed: say they wait
    // in the prompt.
    if (term::has_type_ahead()) {
      std::fputs(term::kTypedDuringTurnNote.data(), stdout);
      std::fputs("\n", stdout);
      std::fflush(stdout);
    }
    input_chrome::print_before_prompt(runtime::permissions::to_string(session_live.config().permission_mode));
    {
      std::lock_guard lock(notices->mu);
      notices->reading = true;
    }
    auto outcome = editor.read_line();
    {
      std::lock_guard lock(notices->mu);
      notices->reading = false;
    }
    if (!outcome) return std::unexpected(outcome.error().message);
    if (const auto* submit = std::get_if<input::Submit>(&*outcome)) return submit->line;
    return std::nullopt;
  };
  return run_repl_loop_with(*live, reader, hooks);
}

}  // namespace velq
