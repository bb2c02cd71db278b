// The filter of the terminal's type-to-filter selection menu
// (cli/term/menu.h), for the session commands that choose from a list:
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

using term::fuzzy_filter;

}  // namespace velq
