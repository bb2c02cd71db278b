/*
 * Feeds raw terminal bytes to the type-ahead scanner and checks what it keeps as text, what it
 * counts as Esc or Ctrl-C, and what it drops. The scanner carries an unfinished sequence from one
 * feed to the next, and flush settles what is left. Kept text can then be parked in a store shared
 * by free functions.
 */
#include "cli/term/input_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_terminal.h"

namespace velq::term {
namespace {

TEST(TypeAheadScanner, KeepsTextAndReadsSequencesWhole) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;  // then a flush
    int escapes, ctrl_c;
    std::string kept;
  };
  for (const auto& c : std::vector<Case>{
           {"text_and_enter", {"also fix\r"}, 0, 0, "also fix\r"},
           {"arrow_whole", {"\x1b[A"}, 0, 0, ""},
           {"arrow_split_across_reads", {"a\x1b", "[", "1;5C", "b"}, 0, 0, "ab"},
           {"ss3_arrow", {"\x1bOA"}, 0, 0, ""},
           {"lone_esc", {"\x1b"}, 1, 0, ""},
           {"esc_esc", {"\x1b\x1b[B"}, 1, 0, ""},
           {"alt_key", {"\x1bx"}, 0, 0, ""},
           {"ctrl_c_among_text", {"x\x03y"}, 0, 1, "xy"},
           {"other_controls_dropped", {"\x04\x01q\x7f\t"}, 0, 0, "q\x7f\t"},
           {"paste_text_kept", {"\x1b[200~hi", " there\x1b[201~"}, 0, 0, "hi there"},
           {"utf8_kept", {"é✓"}, 0, 0, "é✓"},
       }) {
    TypeAheadScanner scanner;
    TypeAheadScanner::Result total;
    // Results are summed over the reads and the final flush, so a case expects the same totals
    // wherever its input is split.
    auto add = [&](const TypeAheadScanner::Result& r) {
      total.escapes += r.escapes;
      total.ctrl_c += r.ctrl_c;
      total.kept += r.kept;
    };
    for (const auto& read : c.reads) add(scanner.feed(read));
    add(scanner.flush());
    EXPECT_EQ(total.escapes, c.escapes) << c.name;
    EXPECT_EQ(total.ctrl_c, c.ctrl_c) << c.name;
    EXPECT_EQ(total.kept, c.kept) << c.name;
    EXPECT_FALSE(scanner.has_pending()) << c.name;
  }
}

// An ESC at the end of a read may begin an arrow key, so it is held and not yet counted; "[D" then
// completes it.
TEST(TypeAheadScanner, HoldsAnEscUntilWhatFollows) {
  TypeAheadScanner scanner;
  auto first = scanner.feed("ok\x1b");
  EXPECT_EQ(first.kept, "ok");
  EXPECT_EQ(first.escapes, 0);
  EXPECT_TRUE(scanner.has_pending());
  auto rest = scanner.feed("[D");
  EXPECT_EQ(rest.escapes, 0);
  EXPECT_FALSE(scanner.has_pending());
}

// The store outlives a single test, so it is emptied before the first keep.
TEST(TypeAhead, StoreKeepsOrderAndEmptiesOnTake) {
  (void)take_type_ahead();
  keep_type_ahead("one ");
  keep_type_ahead("two");
  EXPECT_EQ(take_type_ahead(), "one two");
  EXPECT_EQ(take_type_ahead(), "");
}

}  // namespace
}  // namespace velq::term
