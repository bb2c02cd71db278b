#pragma once

// Slash-command suggestions and checks used by the command line, the REPL and
// resumed sessions. Pure functions over the static slash-command table.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velq::cli::args {

// Up to three "/name" candidates (names and aliases), best first.
std::vector<std::string> suggest_slash_commands(std::string_view input);

// "  Did you mean    /a, /b" (suggestions from column 20), or nothing for none.
std::optional<std::string> render_suggestion_line(const std::vector<std::string>& suggestions);

// The fixed note for names under the "oh-my-claudecode:" prefix, when `name`
// is longer than 16 bytes and has that prefix.
std::optional<std::string> compatibility_note_for(std::string_view name);

// "Unknown slash command: /NAME", suggestions, note, then the help line.
std::string format_unknown_slash_command(std::string_view name);

// Whether `word` (after leading white space) is "/" plus a known command name
// or alias (case-sensitive).
bool looks_like_slash_command_token(std::string_view word);

}  // namespace velq::cli::args
