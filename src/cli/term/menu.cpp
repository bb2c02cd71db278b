#include "cli/term/menu.h"

#include <algorithm>

#include "cli/term/handover.h"
#include "support/text.h"

namespace velq::term {

std::vector<std::size_t> fuzzy_filter(const std::vector<std::string>& items, std::string_view query) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::size_t q = 0;
    for (char c : items[i]) {
      if (q == query.size()) break;
      if (support::text::to_ascii_lower(c) == support::text::to_ascii_lower(query[q])) ++q;
    }
    if (q == query.size()) kept.push_back(i);
  }
  return kept;
}

Menu::Menu(MenuSpec spec) : spec_(std::move(spec)) {
  refilter();
  cursor_ = spec_.preselected < spec_.items.size() ? spec_.preselected : 0;
}

void Menu::refilter() {
  shown_ = fuzzy_filter(spec_.items, query_);
  cursor_ = 0;
}

Menu::Step Menu::on_key(const KeyEvent& k) {
  const bool plain_char = k.key == Key::character && !k.mods.ctrl && !k.mods.alt;
  if (k.key == Key::enter) {
    if (shown_.empty()) return Step::Cancelled;
    chosen_ = shown_[cursor_];
    return Step::Chosen;
  }
  if (k.key == Key::escape || k.is_ctrl('c') || k.is_ctrl('d')) return Step::Cancelled;
  if (!spec_.filter && plain_char && k.text == "q") return Step::Cancelled;
  bool up = k.key == Key::up || (!spec_.filter && plain_char && k.text == "k");
  bool down = k.key == Key::down || (!spec_.filter && plain_char && k.text == "j");
  if (up) {
    if (cursor_ > 0) --cursor_;
  } else if (down) {
    if (cursor_ + 1 < shown_.size()) ++cursor_;
  } else if (spec_.filter && k.key == Key::backspace) {
    // One whole character of the filter.
    while (!query_.empty() && (static_cast<unsigned char>(query_.back()) & 0xC0) == 0x80) query_.pop_back();
    if (!query_.empty()) query_.pop_back();
    refilter();
  } else if (spec_.filter && (plain_char || k.key == Key::paste)) {
    for (char c : k.text)
      if (static_cast<unsigned char>(c) >= 0x20) query_.push_back(c);
    refilter();
  }
  return Step::Pending;
}

std::vector<std::string> Menu::lines() const {
  std::vector<std::string> out{spec_.prompt};
  if (spec_.filter) out.push_back("> " + query_);
  std::size_t first = cursor_ >= kVisibleRows ? cursor_ + 1 - kVisibleRows : 0;
  std::size_t last = std::min(shown_.size(), first + kVisibleRows);
  for (std::size_t row = first; row < last; ++row) {
    const auto& item = spec_.items[shown_[row]];
    out.push_back(row == cursor_ ? "\x1b[1m❯ " + item + "\x1b[0m" : "  " + item);
  }
  if (shown_.empty()) out.emplace_back("  \x1b[2m(no matches)\x1b[0m");
  return out;
}

std::expected<std::optional<std::size_t>, std::string> select_on_terminal(MenuSpec spec) {
  Handover handover;
  auto& io = stdio_terminal();
  RawModeGuard raw(io);
  if (!raw.active()) return std::unexpected(std::string("the terminal cannot be put in raw mode"));
  Menu menu(std::move(spec));
  std::size_t drawn = 0;
  auto draw = [&] {
    std::string out;
    if (drawn > 0) out += "\x1b[" + std::to_string(drawn) + "A";
    out += "\r\x1b[J";
    auto rows = menu.lines();
    for (const auto& row : rows) out += row + "\n";
    drawn = rows.size();
    io.write(out);
  };
  draw();
  KeyReader keys(io);
  for (;;) {
    auto key = keys.next();
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::optional<std::size_t>{};
    switch (menu.on_key(**key)) {
      case Menu::Step::Chosen: return menu.chosen();
      case Menu::Step::Cancelled: return std::optional<std::size_t>{};
      case Menu::Step::Pending: draw(); break;
    }
  }
}

}  // namespace velq::term
