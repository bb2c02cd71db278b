// The frame around the classic prompt: a dim rule above and below the input
// line and a dim line with the permission mode under the lower rule.
#pragma once

#include <string>
#include <string_view>

#include "cli/term/terminal.h"

namespace velq::input_chrome {

// The bytes print_before_prompt writes for a terminal `width` columns wide.
std::string render_before_prompt(std::string_view mode, std::size_t width);

// Draws the frame on `io` and leaves the cursor on the empty prompt line.
// Write errors are ignored.
void print_before_prompt_with(term::TerminalIo& io, std::string_view mode);
void print_before_prompt(std::string_view mode);

}  // namespace velq::input_chrome
