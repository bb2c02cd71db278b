#pragma once

// What the user sees about slash commands: the grouped help text, one
// command's detail block (also the tail of every parse error), and ranked
// suggestions for a partial or mistyped name. All of it reads the static table
// and nothing else; every function is pure and safe on any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/slash_command_table.h"

namespace commands {

// At most `limit` suggestions, best first, each "/" + a row name (never the
// alias that matched). A row that both undo rows match is listed twice.
std::vector<std::string> suggest_slash_commands(std::string_view input, std::size_t limit);

// Edit distance counted in Unicode characters (insert, delete, substitute: 1).
std::size_t levenshtein_distance(std::string_view a, std::string_view b);

// The detail block of the first row whose name or alias equals `name`
// ignoring ASCII case; absent when no row matches. No final line break.
std::optional<std::string> render_slash_command_help_detail(std::string_view name);

// One help line: the usage padded to 66 columns, the summary, aliases and the
// resume mark.
std::string format_slash_command_help_line(const SlashCommandSpec& spec);
// The same with the usage padded to `usage_column`; a longer usage stands on
// a row of its own, the summary under it at the column.
std::string format_slash_command_help_line(const SlashCommandSpec& spec, std::size_t usage_column);

// The grouped help text, leaving out the rows whose name is in `excluded`
// (exact names; aliases are not compared). No trailing line break.
std::string render_slash_command_help_filtered(std::span<const std::string_view> excluded);
// The same with the usage column `format_slash_command_help_line` takes.
std::string render_slash_command_help_filtered(std::span<const std::string_view> excluded, std::size_t usage_column);
// "Slash commands" and one line per command `front_end` runs, in table
// order: its usage and summary (for a front end whose users type only these).
std::string render_slash_command_list(SlashFrontEnd front_end);

// The words before the first "help", "-h" or "--help" word (compared exactly);
// absent when there is none.
std::optional<std::vector<std::string>> help_path_from_args(std::string_view text);

// The keys sorted by bytes and joined with ", "; "<none>" for no keys.
std::string format_optional_keys(std::span<const std::string> keys);

}  // namespace commands
