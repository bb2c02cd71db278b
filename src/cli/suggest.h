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

// Whether `typed` is `name` with one slip of the keyboard: two neighbouring
// letters swapped, one letter left out or one typed twice or extra. A
// substituted letter does not count, so that ordinary words near a name
// ("unit", "logic") stay prompt text; `typed` has at least three letters.
bool is_one_slip_from(std::string_view typed, std::string_view name);

// The first of `names` that `typed` is one slip from.
std::optional<std::string> slip_suggestion(std::string_view typed, const std::vector<std::string_view>& names);

}  // namespace velq::cli::args
