/*
 * Passes the prompt, items and preselected index to the terminal's menu and returns its result
 * unchanged.
 */
#include "cli/session/select_menu.h"

namespace velq {

std::expected<std::optional<std::size_t>, std::string> fuzzy_select_menu_on_terminal(
    const std::string& prompt, const std::vector<std::string>& items, std::size_t preselected) {
  return term::select_on_terminal({prompt, items, preselected, true});
}

}  // namespace velq
