// The block shown under a finished tool call: a green or red "⏺" marker, the
// tool's name or action, and a bounded view of what it returned (at most 15
// output lines for shell-style blocks, 10 file lines for reads, 15 lines and
// 4000 characters otherwise). Every cut ends in a dim notice that the full
// output is kept in the session.
//
// The output is the exact text the tool returned to the model (usually its
// JSON output record). It is neutralized before it is shown
// (cli/render/neutralize.h): escape sequences a tool printed appear as
// visible text, never as terminal commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/render/markdown.h"

namespace velq::cli::format {

// What the result block depends on besides its arguments.
struct ResultContext {
  // Columns of the terminal; nullopt when they cannot be read (74 usable
  // columns are assumed then, as on an 80-column terminal).
  std::optional<std::size_t> terminal_columns;
  // The variables a read result's highlighter chooses its colours from.
  render::RenderEnvironment render_env;

  // Standard output's terminal and this process's variables.
  static ResultContext from_process();
};

// The column count of the terminal on standard output, when it has one.
std::optional<std::size_t> terminal_columns();

// The result block, without a trailing line feed.
std::string format_tool_result(std::string_view tool_name, std::string_view output, bool failed);
std::string format_tool_result_with(std::string_view tool_name, std::string_view output, bool failed,
                                    const ResultContext& context);

// The output proper and the hook feedback the hook runner appended after a
// blank line ("Hook feedback:" or "Hook feedback (error):" and what follows).
std::pair<std::string, std::optional<std::string>> split_hook_feedback(std::string_view output);

// The header, then up to 15 non-blank lines of stdout and stderr, each cut to
// the terminal's width.
std::string render_stdout_stderr_block(std::string header, std::string_view stdout_text,
                                       std::string_view stderr_text, std::optional<std::size_t> terminal_columns);

// "@@ -c,a +c,b @@", dim context lines file[context_start .. c-1), the old
// lines in red, the new ones in green, and up to three context lines after.
std::string render_diff_window(const std::vector<std::string>& old_lines, const std::vector<std::string>& new_lines,
                               const std::vector<std::string>& file_lines, std::size_t context_start,
                               std::size_t line_number);

// Appends "<colour><glyph> line" for each line; with nine or more, the first
// seven and a dim "… +N more lines".
void push_body_lines(std::vector<std::string>& out, const std::vector<std::string>& lines, char glyph,
                     std::string_view colour);

// The REPL tool's block from its parsed (neutralized) output.
std::string format_repl_result(std::string_view marker, const nlohmann::json& output,
                               std::optional<std::size_t> terminal_columns);

}  // namespace velq::cli::format
