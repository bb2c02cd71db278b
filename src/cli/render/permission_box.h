// The framed box printed before the user is asked to approve a tool call:
// "⚠ Permission required", the tool, what it will do and the permission mode
// it needs. Every value is shown on its own row as one line: line breaks and
// control characters in a tool name, input or reason are made visible, so
// nothing a model writes can add, hide or rewrite a row.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velq::cli::format {

// The columns a box may take: the terminal's when standard output is one,
// else 80.
std::optional<std::size_t> box_columns();

// Ends without a line feed. The box is at most `columns` wide: a row too long
// for it goes on over further rows, broken at spaces, under its value.
std::string format_permission_prompt_box(std::string_view tool_name, std::string_view input,
                                         std::string_view current_mode, std::string_view required_mode,
                                         std::optional<std::string_view> reason,
                                         std::optional<std::size_t> columns = box_columns());

}  // namespace velq::cli::format
