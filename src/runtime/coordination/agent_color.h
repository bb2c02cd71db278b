// The colour an agent is shown in, derived from a text (its agent id), so
// the same agent keeps its colour in every view and every process.
#pragma once

#include <optional>
#include <string_view>

namespace runtime::agent_color {

// One of "red", "blue", "green", "yellow", "purple", "orange", "pink",
// "cyan": h = h * 31 + byte over the UTF-8 bytes in signed 32-bit
// wrap-around, then the lowest three bits of |h| (the most negative value
// is its own absolute value). None for the empty text.
std::optional<std::string_view> assign_agent_color(std::string_view text);

}  // namespace runtime::agent_color
