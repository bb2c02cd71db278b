// The line-editor REPL: one prompt line at a time on the main thread. Each
// line leaves, runs a slash command or becomes one turn; a failure inside a
// line is printed in red and the loop goes on. Leaving saves the session.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/session/live_cli.h"

namespace velq {

// Where the loop's lines come from: one line without its line feed, none at
// end of input, or an error text.
using ReadLine = std::function<std::expected<std::optional<std::string>, std::string>()>;

// Lines from standard input, each after the "❯ " prompt.
ReadLine stdin_line_reader();

// Errors only when a read fails or the final save fails.
std::expected<void, std::string> run_repl_loop(std::unique_ptr<LiveCli> live);
std::expected<void, std::string> run_repl_loop_with(LiveCli& live, const ReadLine& read_line);

// What a trimmed line asks for.
enum class LineKind { Exit, Slash, Prompt };
LineKind classify_repl_line(const std::string& trimmed);

// The REPL's completion list: every slash command and alias carried out here.
std::vector<std::pair<std::string, std::string>> repl_completion_candidates();

}  // namespace velq
