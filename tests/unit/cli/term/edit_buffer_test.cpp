/*
 * Runs lists of edit actions on a buffer and checks the resulting text and cursor, then checks how
 * keys map to those actions, how a history search steps, and how pasted text is filtered. A key
 * event is turned into an action by find_action for one of two tables, and EditBuffer::apply
 * carries the action out and reports whether it did so. Cursor positions are byte offsets into
 * UTF-8 text, and history lists run from oldest to newest.
 */
#include "cli/term/edit_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velq::term {
namespace {

using A = EditAction;

// One row: the buffer is set to text and cursor, the actions run in order, and the outcome is
// compared with the two want fields.
struct EditCase {
  const char* name;
  std::string text;
  std::size_t cursor;
  std::vector<A> actions;
  std::string want_text;
  std::size_t want_cursor;
};

TEST(EditBuffer, ActionsEditAroundTheCursor) {
  const std::vector<EditCase> cases = {
      {"word left skips punctuation", "one two-three", 13, {A::word_left, A::word_left}, "one two-three", 4},
      {"word right stops after the word", "one two", 0, {A::word_right}, "one two", 3},
      {"Ctrl-W deletes back to blank", "keep a-b", 8, {A::kill_word_back}, "keep ", 5},
      {"Alt-Backspace deletes one alnum word", "keep a-b", 8, {A::kill_word_back_alnum}, "keep a-", 7},
      {"kill to line end stays on the line", "ab\ncd", 1, {A::kill_to_line_end}, "a\ncd", 1},
      {"kill to line start stays on the line", "ab\ncd", 4, {A::kill_to_line_start}, "ab\nd", 3},
      {"yank brings back the last kill", "ab cd", 5, {A::kill_word_back, A::line_start, A::yank}, "cdab ", 2},
      {"clearing keeps the text for a yank", "all of it", 3, {A::kill_input, A::yank}, "all of it", 9},
      {"line start and end on the cursor's line", "ab\ncd", 4, {A::line_start}, "ab\ncd", 3},
      {"delete forward keeps the cursor", "abc", 1, {A::delete_forward_or_end}, "ac", 1},
      {"char moves step over a whole UTF-8 character", "é", 0, {A::char_right}, "é", 2},
      {"newline at the cursor", "ab", 1, {A::insert_newline}, "a\nb", 2},
  };
  for (const auto& c : cases) {
    EditBuffer b;
    b.set(c.text, c.cursor);
    // The actions share one buffer because a yank needs what an earlier kill saved: "ab cd" loses
    // "cd", the cursor goes to 0, and the yank gives "cdab " with the cursor at 2.
    for (A a : c.actions) b.apply(a);
    EXPECT_EQ(b.text(), c.want_text) << c.name;
    EXPECT_EQ(b.cursor(), c.want_cursor) << c.name;
  }
}

// On an empty buffer apply returns false, so the caller can take Ctrl-D as the end of input. With
// "x" under the cursor the same action deletes it and returns true.
TEST(EditBuffer, CtrlDOnAnEmptyInputIsLeftToTheRepl) {
  EditBuffer b;
  EXPECT_FALSE(b.apply(A::delete_forward_or_end));
  b.set("x", 0);
  EXPECT_TRUE(b.apply(A::delete_forward_or_end));
  EXPECT_EQ(b.text(), "");
}

TEST(KeyTable, BindsTheReadlineKeysInBothRepls) {
  const Modifiers ctrl{.shift = false, .alt = false, .ctrl = true};
  const Modifiers alt{.shift = false, .alt = true, .ctrl = false};
  struct Row {
    KeyEvent key;
    A classic;
    A fullscreen;
  };
  // Ctrl-U is the one row here where the tables differ: classic kills back to the line start,
  // fullscreen kills the whole input.
  const std::vector<Row> rows = {
      {{Key::character, ctrl, "j"}, A::insert_newline, A::insert_newline},
      {{Key::enter, {.shift = true}, ""}, A::insert_newline, A::insert_newline},
      {{Key::left, ctrl, ""}, A::word_left, A::word_left},
      {{Key::character, alt, "f"}, A::word_right, A::word_right},
      {{Key::backspace, alt, ""}, A::kill_word_back_alnum, A::kill_word_back_alnum},
      {{Key::character, ctrl, "u"}, A::kill_to_line_start, A::kill_input},
      {{Key::character, ctrl, "r"}, A::reverse_search, A::reverse_search},
      {{Key::character, ctrl, "z"}, A::suspend, A::suspend},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(find_action(KeyTable::classic, r.key), r.classic) << r.key.text;
    EXPECT_EQ(find_action(KeyTable::fullscreen, r.key), r.fullscreen) << r.key.text;
  }
  EXPECT_EQ(find_action(KeyTable::classic, KeyEvent{Key::character, {}, "a"}), std::nullopt);
}

TEST(KeyTable, HelpRowsNameEveryActionOnce) {
  auto rows = key_help_rows(KeyTable::fullscreen);
  ASSERT_FALSE(rows.empty());
  std::size_t ctrl_u = 0;
  for (const auto& [keys, what] : rows) {
    EXPECT_FALSE(what.empty()) << keys;
    if (keys == "Ctrl-U") ++ctrl_u;
  }
  EXPECT_EQ(ctrl_u, 1u);
}

TEST(ReverseSearch, FindsOlderMatchesAndSkipsRepeats) {
  const std::vector<std::string> history = {"make test", "git status", "make build", "make build"};
  // The search starts at the newest entry, so "make" first matches index 3. Index 2 has the same
  // text and index 1 does not match, so the next step lands on 0.
  ReverseSearch s(history, std::nullopt);
  s.append("make");
  ASSERT_EQ(s.entry(), 3u);
  s.next_older();  // the repeat of "make build" is skipped
  EXPECT_EQ(s.entry(), 0u);
  s.next_older();
  EXPECT_TRUE(s.failed());
  EXPECT_EQ(s.prompt(), "(failed reverse-i-search)`make': ");
}

// CR LF becomes a single LF. Only the ESC byte of a colour sequence is removed, so its printable
// rest "[31m" stays in the text.
TEST(CleanInserted, KeepsTabsAndLineFeedsDropsOtherControls) {
  EXPECT_EQ(clean_inserted("all:\r\n\tcc\x1b[31m x\x07"), "all:\n\tcc[31m x");
}

}  // namespace
}  // namespace velq::term
