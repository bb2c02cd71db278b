// The selection menu of the REPLs: a list with one highlighted item, moved
// with the arrow keys and chosen with Enter; Esc or Ctrl-C cancels. A filter
// menu narrows the items to those that contain the typed text as a
// subsequence (ASCII case ignored), and every printable key, "q" included,
// goes to the filter; a plain menu also moves with k and j and cancels on q.
//
// One state machine, drawn two ways: on the terminal by the line REPL
// (select_on_terminal) and in the live area by the full-screen interface.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/term/terminal.h"

namespace velq::term {

// The indices of the items that contain `query` as a subsequence, ASCII case
// ignored, in their original order. An empty query keeps every item.
std::vector<std::size_t> fuzzy_filter(const std::vector<std::string>& items, std::string_view query);

struct MenuSpec {
  std::string prompt;
  std::vector<std::string> items;
  std::size_t preselected = 0;
  bool filter = false;
  // Nothing highlighted until an arrow key (or k, j) moves to an item, and
  // Enter before that does nothing: for questions whose answer must be a
  // deliberate choice (the permission question), never a default.
  bool nothing_preselected = false;
};

class Menu {
 public:
  explicit Menu(MenuSpec spec);

  enum class Step { Pending, Chosen, Cancelled };
  // Applies one key. Enter on a filter that matches nothing cancels.
  Step on_key(const KeyEvent& key);
  // After Chosen: the index into the items.
  std::optional<std::size_t> chosen() const { return chosen_; }
  // After Cancelled: the cancelling key was Ctrl-C.
  bool interrupted() const { return interrupted_; }
  // Plain menus: a character key that chooses an item at once ("y" and "n"
  // at the permission question).
  void set_shortcuts(std::vector<std::pair<std::string, std::size_t>> shortcuts) { shortcuts_ = std::move(shortcuts); }

  // The rows to draw, without line feeds: the prompt, the filter line
  // "> TEXT" (filter menus), then at most kVisibleRows items around the
  // highlighted one ("❯ " in bold before it, two spaces before the others),
  // or "(no matches)" in dim.
  std::vector<std::string> lines() const;
  const std::string& query() const { return query_; }

  static constexpr std::size_t kVisibleRows = 12;

 private:
  void refilter();
  MenuSpec spec_;
  std::string query_;
  std::vector<std::size_t> shown_;
  std::size_t cursor_ = 0;  // into shown_
  bool moved_ = true;       // the cursor highlights an item
  std::optional<std::size_t> chosen_;
  bool interrupted_ = false;
  std::vector<std::pair<std::string, std::size_t>> shortcuts_;
};

// How a menu that a turn raises (not one the user asked for with a command)
// takes its keys: keys typed before it was drawn and within the guard after
// are type-ahead for the next prompt (cli/term/input_guard.h), and the
// shortcuts choose at once.
struct DialogueKeys {
  bool guard = false;
  std::vector<std::pair<std::string, std::size_t>> shortcuts;
};

// Shows the menu below the cursor and reads keys until it is answered; the
// keyboard is taken through a Handover. The chosen index, none when
// cancelled or at end of input, an error text when the terminal cannot be
// used. Ctrl-C cancels it and interrupts the keyboard's owners (the turn's
// watcher cancels the turn).
std::expected<std::optional<std::size_t>, std::string> select_on_terminal(MenuSpec spec,
                                                                           const DialogueKeys& dialogue = {});

}  // namespace velq::term
