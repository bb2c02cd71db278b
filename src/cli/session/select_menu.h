// The type-to-filter selection menu of the terminal (cli/term/menu.h):
// typed text narrows the items to those containing it as a subsequence
// (ASCII case ignored), arrow keys move, Enter chooses, Esc or Ctrl-C
// cancels. Printable keys, "q" included, always go to the filter.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/term/menu.h"

namespace velq {

// The index (into `items`) of the chosen item; none when cancelled or when
// the filter leaves nothing to choose; an error text when the terminal
// cannot be used.
std::expected<std::optional<std::size_t>, std::string> fuzzy_select_menu_on_terminal(
    const std::string& prompt, const std::vector<std::string>& items, std::size_t preselected);

using term::fuzzy_filter;

}  // namespace velq
