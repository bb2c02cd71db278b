// The editing core both REPLs share: one edit buffer (text, cursor and the
// text last killed), the actions a key asks of it, each REPL's key table as
// data, and the reverse search over a prompt history. The line editor and
// the full-screen view differ only in their tables and in how they draw.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/term/terminal.h"

namespace velq::term {

enum class EditAction {
  insert_newline,
  line_start,
  line_end,
  char_left,
  char_right,
  word_left,
  word_right,
  delete_back,
  // Deletes the character under the cursor; on an empty input the REPL ends
  // the session instead.
  delete_forward_or_end,
  delete_forward,
  kill_word_back,        // back to white space (Ctrl-W)
  kill_word_back_alnum,  // back over one word of letters and digits (Alt-Backspace)
  kill_word_forward,
  kill_to_line_end,
  kill_to_line_start,
  kill_input,  // the whole input, kept for a yank
  yank,
  reverse_search,
  suspend,
};

// One row of the key table: the key (a character key names its character
// in `text`), the action, its row in /help (none when another row of the
// same action names it already), and the REPL it belongs to.
struct KeyBinding {
  enum class Only { both, classic, fullscreen };
  Key key = Key::character;
  Modifiers mods{};
  std::string_view text;
  EditAction action = EditAction::insert_newline;
  std::string_view keys = {};
  std::string_view help = {};
  Only only = Only::both;
};

// The key table of the line editor or of the full-screen view.
enum class KeyTable { classic, fullscreen };

// The action `key` is bound to in `table`.
std::optional<EditAction> find_action(KeyTable table, const KeyEvent& key);

// The (keys, description) rows of /help for a table, in table order.
std::vector<std::pair<std::string, std::string>> key_help_rows(KeyTable table);

class EditBuffer {
 public:
  const std::string& text() const { return text_; }
  std::size_t cursor() const { return cursor_; }
  bool empty() const { return text_.empty(); }
  const std::string& killed() const { return killed_; }

  // Replaces the text; the cursor goes to `cursor` (clamped), by default to
  // the end. The killed text stays.
  void set(std::string text, std::optional<std::size_t> cursor = std::nullopt);
  void clear() { set({}); }
  void set_cursor(std::size_t at);
  void insert(std::string_view s);
  // Carries out an editing action; false for those the buffer has no part
  // in (reverse search, suspend) and for delete_forward_or_end on an empty
  // buffer, which the REPL handles.
  bool apply(EditAction action);

 private:
  void kill(std::size_t from, std::size_t to);
  std::string text_;
  std::size_t cursor_ = 0;
  std::string killed_;
};

// The text of a paste or a typed key as it may enter the buffer: line ends
// become line feeds, tabs stay, other control characters go, and invalid
// UTF-8 becomes U+FFFD.
std::string clean_inserted(std::string_view in);

// Reverse incremental search over a history, oldest entry first, as
// readline's: each character narrows the query, next_older() goes to the
// next older match, and the match is (entry, byte offset).
class ReverseSearch {
 public:
  // `origin`: the entry being browsed when the search began, if any.
  ReverseSearch(const std::vector<std::string>& history, std::optional<std::size_t> origin)
      : history_(&history), origin_(origin) {}

  const std::string& query() const { return query_; }
  bool failed() const { return failed_; }
  std::optional<std::size_t> entry() const { return entry_; }
  std::size_t pos() const { return pos_; }

  void append(std::string_view s);
  void erase_last();
  // Starts from an earlier search's text when none was typed.
  void set_query(std::string q);
  void next_older();
  // The prompt shown while searching.
  std::string prompt() const;

 private:
  void search_here();
  const std::vector<std::string>* history_;
  std::optional<std::size_t> origin_;
  std::string query_;
  std::optional<std::size_t> entry_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Stops the process as a Ctrl-Z at a cooked terminal would; returns once
// the shell has continued it. The caller puts the terminal back first and
// redraws after.
void suspend_process();

}  // namespace velq::term
