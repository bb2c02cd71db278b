// The frame around the classic prompt: a dim rule above and below the input
// line and a dim line with the permission mode under the lower rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/term/terminal.h"

namespace velq::input_chrome {

// The dim rule drawn above and below the prompt line, `width` columns long.
std::string frame_rule(std::size_t width);

// The bytes print_before_prompt writes for a terminal `width` columns wide.
std::string render_before_prompt(std::string_view mode, std::size_t width);

// Draws the frame on `io` and leaves the cursor on the empty prompt line.
// Write errors are ignored.
void print_before_prompt_with(term::TerminalIo& io, std::string_view mode);
void print_before_prompt(std::string_view mode);

// The rows the last print_before_prompt_with on `io` left under the prompt
// line (the lower rule, then the mode line), handed out once: the line editor
// takes them when it starts reading so that it can keep them under an input
// that grows or shrinks and under its completion list. Empty when no frame
// was drawn on `io` since the last call.
std::vector<std::string> take_rows_below_prompt(const term::TerminalIo& io);

}  // namespace velq::input_chrome
