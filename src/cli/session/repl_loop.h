// The line-editor REPL: one prompt line at a time on the main thread. Each
// line leaves, runs a slash command or becomes one turn; a failure inside a
// line is printed in red and the loop goes on. Leaving (also on a double
// Ctrl-C during a turn) saves the session.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/session/session_controller.h"
#include "cli/session/slash_dispatch.h"

namespace velq {

// Where the loop's lines come from: one line without its line feed, none at
// end of input, or an error text.
using ReadLine = std::function<std::expected<std::optional<std::string>, std::string>()>;

// Lines from standard input, each after the "❯ " prompt.
ReadLine stdin_line_reader();

// A line whose first word names a skill, as the skill's prompt; none for
// every other line (also when the lookup fails).
using BareSkillResolver =
    std::function<std::optional<std::string>(const std::filesystem::path& cwd, const std::string& line)>;

// The loop's seams besides its input.
struct ReplLoopHooks {
  // Gets the completion list rebuilt before each read; unset: ignored.
  std::function<void(CompletionList)> set_completions;
  // Unset: no line is taken for a skill name.
  BareSkillResolver resolve_bare_skill;
};

// Errors only when a read fails or the final save fails.
std::expected<void, std::string> run_repl_loop(std::unique_ptr<SessionController> live);
std::expected<void, std::string> run_repl_loop_with(SessionController& live, const ReadLine& read_line,
                                                    const ReplLoopHooks& hooks = {});

// The replay of a resumed conversation: what fills the terminal (80 columns
// and 24 rows when its size cannot be read), the newest messages; empty for
// a conversation without messages.
std::string conversation_replay(const SessionController& live);

// The prompts Up and Ctrl-R recall at the start of a REPL, oldest first:
// those typed in this workspace's sessions, then, for a resumed session
// that recorded none, its user messages.
std::vector<std::string> recalled_prompts(const SessionController& live);

// What a trimmed line asks for.
enum class LineKind { Exit, Slash, Prompt };
LineKind classify_repl_line(const std::string& trimmed);

// The REPL's completion list: every slash command and alias carried out here.
std::vector<std::pair<std::string, std::string>> repl_completion_candidates();

}  // namespace velq
