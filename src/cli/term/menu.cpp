/*
 * Runs a list menu as a state machine that takes one key at a time and returns its rows as text,
 * so it needs no terminal of its own. The filter text decides which item indices are in shown_,
 * and the cursor counts rows of shown_, not items. The terminal loop draws the menu, optionally
 * waits out the type-ahead guard, then feeds decoded keys to it and redraws after each batch until
 * it is answered.
 */
#include "cli/term/menu.h"

#include <algorithm>

#include "cli/term/handover.h"
#include "cli/term/input_guard.h"
#include "support/text.h"

namespace velq::term {

std::vector<std::size_t> fuzzy_filter(const std::vector<std::string>& items, std::string_view query) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Takes the earliest match for each query character in turn: "mcp" matches "main.cpp", but
    // "cm" does not, as no m follows the c.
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
  // Set after refilter(), which resets the cursor; the query is still empty, so item and row
  // indices agree. An index out of range falls back to the first item.
  cursor_ = spec_.preselected < spec_.items.size() ? spec_.preselected : 0;
  moved_ = !spec_.nothing_preselected;
}

void Menu::refilter() {
  shown_ = fuzzy_filter(spec_.items, query_);
  cursor_ = 0;
}

Menu::Step Menu::on_key(const KeyEvent& k) {
  const bool plain_char = k.key == Key::character && !k.mods.ctrl && !k.mods.alt;
  if (k.key == Key::enter) {
    // Checked before moved_, so Enter on an empty list cancels even when nothing was highlighted.
    if (shown_.empty()) return Step::Cancelled;
    if (!moved_) return Step::Pending;
    chosen_ = shown_[cursor_];
    return Step::Chosen;
  }
  if (k.is_ctrl('c')) {
    interrupted_ = true;
    return Step::Cancelled;
  }
  if (k.key == Key::escape || k.is_ctrl('d')) return Step::Cancelled;
  // Shortcuts come before q, k and j, so a shortcut on one of those letters wins.
  if (!spec_.filter && plain_char) {
    for (const auto& [text, index] : shortcuts_) {
      if (k.text == text && index < spec_.items.size()) {
        chosen_ = index;
        return Step::Chosen;
      }
    }
  }
  if (!spec_.filter && plain_char && k.text == "q") return Step::Cancelled;
  bool up = k.key == Key::up || (!spec_.filter && plain_char && k.text == "k");
  bool down = k.key == Key::down || (!spec_.filter && plain_char && k.text == "j");
  if ((up || down) && !moved_) {
    // The first move highlights an end of the list.
    moved_ = true;
    // Up starts at the last row (5 rows give 4), Down at the first; an empty list gives 0 instead
    // of wrapping below zero.
    cursor_ = up ? shown_.size() - (shown_.empty() ? 0 : 1) : 0;
  } else if (up) {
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
  // Scrolls just enough to keep the cursor on the last visible row: cursor 14 gives 14 + 1 - 12 =
  // 3, so rows 3 to 14 show.
  std::size_t first = cursor_ >= kVisibleRows ? cursor_ + 1 - kVisibleRows : 0;
  std::size_t last = std::min(shown_.size(), first + kVisibleRows);
  for (std::size_t row = first; row < last; ++row) {
    const auto& item = spec_.items[shown_[row]];
    out.push_back(row == cursor_ && moved_ ? "\x1b[1m❯ " + item + "\x1b[0m" : "  " + item);
  }
  if (shown_.empty()) out.emplace_back("  \x1b[2m(no matches)\x1b[0m");
  return out;
}

std::expected<std::optional<std::size_t>, std::string> select_on_terminal(MenuSpec spec, const DialogueKeys& dialogue) {
  Handover handover;
  auto& io = stdio_terminal();
  // Declared after the handover, so it is destroyed first and the handover ends last.
  RawModeGuard raw(io);
  if (!raw.active()) return std::unexpected(std::string("the terminal cannot be put in raw mode"));
  Menu menu(std::move(spec));
  menu.set_shortcuts(dialogue.shortcuts);
  std::size_t drawn = 0;
  bool kept_note = false;
  auto draw = [&] {
    std::string out;
    // Returns to the first row of the previous drawing; clearing from there removes leftover rows
    // when the filter shortens the list.
    if (drawn > 0) out += "\x1b[" + std::to_string(drawn) + "A";
    out += "\r\x1b[J";
    auto rows = menu.lines();
    if (kept_note) rows.emplace_back(kKeptTypeAheadNote);
    for (const auto& row : rows) out += row + "\n";
    drawn = rows.size();
    io.write(out);
  };
  draw();
  if (dialogue.guard) {
    auto held = hold_back_type_ahead(io, std::chrono::steady_clock::now());
    if (held.ctrl_c) interrupt_owners();
    if (held.ctrl_c || held.escape) return std::optional<std::size_t>{};
    if (held.kept) {
      kept_note = true;
      draw();
    }
  }
  // Keys are decoded here rather than one at a time, so that a second
  // Ctrl-C read together with the first still counts.
  KeyDecoder decoder;
  for (;;) {
    std::optional<std::chrono::milliseconds> wait;
    // A bounded wait lets a lone Esc resolve: an empty read flushes what the decoder holds.
    if (decoder.has_pending()) wait = kEscapeTimeout;
    auto r = io.read(wait);
    if (r.error) return std::unexpected(*r.error);
    if (r.eof) return std::optional<std::size_t>{};
    auto keys = r.bytes.empty() ? decoder.flush_pending() : decoder.feed(r.bytes);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      switch (menu.on_key(keys[i])) {
        case Menu::Step::Chosen: return menu.chosen();
        case Menu::Step::Cancelled:
          if (menu.interrupted()) {
            interrupt_owners();
            for (std::size_t j = i + 1; j < keys.size(); ++j)
              if (keys[j].is_ctrl('c')) interrupt_owners();
          }
          return std::optional<std::size_t>{};
        case Menu::Step::Pending: break;
      }
    }
    draw();
  }
}

}  // namespace velq::term
