/*
 * Drives the line editor through a scripted terminal and checks both the outcome of each read and
 * the screen it leaves. Input chunks go in through FakeTerminal, read_line turns them into a
 * submitted line or an exit, and the bytes written are replayed on a Screen where the layout
 * matters. Tests of the framed prompt print the frame first and then read, because the editor
 * draws inside it. Further tests cover command and file completion, image paste, the frame itself
 * and the parsing of the queue mode.
 */
#include "cli/term/input.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <unistd.h>

#include "cli/term/input_chrome.h"
#include "cli/term/input_queue.h"
#include "support/text.h"
#include "fake_terminal.h"

namespace velq::input {
namespace {

using term::testing::FakeTerminal;
using term::testing::Screen;
using namespace std::chrono_literals;

// Two commands share the prefix "/h", so that Tab has something to cycle through, and /history has
// no description, so its list row is the bare name.
const CommandList kCommands = {{"/help", "Show help"}, {"/history", ""}, {"/model", "Switch model"}};

// A clock that moves on by `step` at every reading.
Clock stepping_clock(std::chrono::milliseconds step) {
  // The time is held through a shared pointer so that copies of the returned clock advance one
  // common time. Every reading adds a step, so the distance between two key presses depends on how
  // often the editor reads the clock and not on real time.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  return [t, step] {
    *t += step;
    return *t;
  };
}

// History entries are pushed oldest first, and each input string arrives as one read, so splitting
// a string in two tests a key sequence cut by a read.
struct InputEditCase {
  std::string name;
  std::vector<std::string> history;
  std::vector<std::string> input;
  ReadOutcome expected;
};

class EditorTable : public ::testing::TestWithParam<InputEditCase> {};

TEST_P(EditorTable, KeysGiveLine) {
  const auto& c = GetParam();
  FakeTerminal io(c.input);
  // With 100 ms per reading, two Ctrl-C presses in a row fall inside the 800 ms window, so the
  // cases that expect no exit must have another reason for it.
  LineEditor editor("❯ ", kCommands, {.terminal = &io, .clock = stepping_clock(100ms), .clipboard = {}, .registry = {}});
  for (const auto& h : c.history) editor.push_history(h);
  auto got = editor.read_line();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, c.expected);
  // Raw mode must be off again by the time read_line returns, or the caller would go on with a
  // terminal that no longer handles keys in the usual way.
  EXPECT_FALSE(io.in_raw) << "raw mode left on";
}

// Some inputs are split into adjacent literals because a hex escape takes in every hex digit after
// it: "\x12" followed directly by "a" would be read as one number. An ESC followed by the silence
// chunk times out and so counts as the Esc key, whereas an ESC followed by more bytes in the same
// read starts a sequence. As an example of cursor placement, searching "a x a" for "a" puts the
// cursor at offset 4; Left moves it to 3, and Z gives "a xZ a".
INSTANTIATE_TEST_SUITE_P(
    Keys, EditorTable,
    ::testing::Values(
        InputEditCase{"plain", {}, {"abc\r"}, Submit{"abc"}},
        InputEditCase{"untrimmed", {}, {"  hello  \r"}, Submit{"  hello  "}},
        InputEditCase{"blank_enter_ignored", {}, {"   \r", "x\r"}, Submit{"   x"}},
        InputEditCase{"ctrl_j_newline", {}, {"a\nb\r"}, Submit{"a\nb"}},
        InputEditCase{"shift_enter_csi_u", {}, {"a\x1b[13;2ub\r"}, Submit{"a\nb"}},
        InputEditCase{"shift_enter_modify_other_keys", {}, {"a\x1b[27;2;13~b\r"}, Submit{"a\nb"}},
        InputEditCase{"backspace_utf8", {}, {"aé", "\x7f", "z\r"}, Submit{"az"}},
        InputEditCase{"utf8_split_across_reads", {}, {"\xc3", "\xa9\r"}, Submit{"é"}},
        InputEditCase{"left_insert", {}, {"ac\x1b[Db\r"}, Submit{"abc"}},
        InputEditCase{"ctrl_a_ctrl_e", {}, {"bc\x01", "a\x05", "d\r"}, Submit{"abcd"}},
        InputEditCase{"ctrl_u_ctrl_k", {}, {"abc\x1b[D\x0b", "\x15", "x\r"}, Submit{"x"}},
        InputEditCase{"ctrl_w", {}, {"one two\x17three\r"}, Submit{"one three"}},
        InputEditCase{"alt_b_moves_a_word_back",
                      {},
                      {"ab\x1b"
                       "bc\r"},
                      Submit{"cab"}},
        InputEditCase{"alt_backspace_deletes_a_word",
                      {},
                      {"ab cd\x1b\x7f"
                       "x\r"},
                      Submit{"ab x"}},
        InputEditCase{"lone_esc_clears_and_ctrl_y_yanks",
                      {},
                      {"a\x1b", std::string(FakeTerminal::kSilence), "b\x19\r"},
                      Submit{"ba"}},
        InputEditCase{"up_newest", {"a", "b"}, {"\x1b[A\r"}, Submit{"b"}},
        InputEditCase{"up_stays_at_oldest", {"a", "b"}, {"\x1b[A\x1b[A\x1b[A\r"}, Submit{"a"}},
        InputEditCase{"up_in_text_goes_home_first", {"a", "b"}, {"dr\x1b[D\x1b[AX\r"}, Submit{"Xdr"}},
        InputEditCase{"down_restores_stash", {"a", "b"}, {"dr\x1b[A\x1b[A\x1b[A\x1b[B\x1b[B\r"}, Submit{"dr"}},
        InputEditCase{"down_in_text_goes_end", {}, {"ab\x01\x1b[Bc\r"}, Submit{"abc"}},
        InputEditCase{"ss3_arrows", {"old"}, {"\x1bOA\r"}, Submit{"old"}},
        InputEditCase{"tab_first_candidate", {}, {"/he\t\r"}, Submit{"/help"}},
        InputEditCase{"tab_cycles", {}, {"/h\t\t\r"}, Submit{"/history"}},
        InputEditCase{"tab_cycles_back_to_typed", {}, {"/h\t\t\t\r"}, Submit{"/h"}},
        InputEditCase{"tab_no_match", {}, {"/zz\t\r"}, Submit{"/zz"}},
        InputEditCase{"tab_not_slash", {}, {"he\t\r"}, Submit{"he"}},
        InputEditCase{"paste_keeps_newlines_drops_escapes",
                      {},
                      {"\x1b[200~one\r\ntwo\x1b[31m\x1b[201~\r"},
                      Submit{"one\ntwo[31m"}},
        InputEditCase{"paste_split_marker", {}, {"\x1b[200~ab\x1b[20", "1~\r"}, Submit{"ab"}},
        InputEditCase{"ctrl_c_on_text_discards_it", {}, {"abc\x03", "xyz\r"}, Submit{"xyz"}},
        // Typed ahead in one read with the text before it: still a Ctrl-C on
        // a non-empty line, so a second one 100 ms later does not exit.
        InputEditCase{"ctrl_c_after_text_in_same_read", {}, {"abc\x03", "\x03", "x\r"}, Submit{"x"}},
        InputEditCase{"ctrl_c_twice_within_800ms", {}, {"\x03", "\x03"}, Exit{}},
        InputEditCase{"ctrl_d_on_empty", {}, {"\x04"}, Exit{}},
        InputEditCase{"ctrl_d_on_text_deletes", {}, {"ab\x01\x04\r"}, Submit{"b"}},
        InputEditCase{"input_ends_on_blank", {}, {"  "}, Exit{}},
        // Completion keys while the candidates are listed.
        InputEditCase{"shift_tab_cycles_back", {}, {"/h\t\t\x1b[Z\r"}, Submit{"/help"}},
        InputEditCase{"shift_tab_from_first_gives_typed", {}, {"/h\t\x1b[Z\r"}, Submit{"/h"}},
        InputEditCase{
            "esc_restores_typed_text", {}, {"/h\t\t\x1b", std::string(FakeTerminal::kSilence), "\r"}, Submit{"/h"}},
        InputEditCase{"ctrl_g_restores_typed_text", {}, {"/h\t\x07\r"}, Submit{"/h"}},
        InputEditCase{"other_key_keeps_candidate", {}, {"/h\t\t x\r"}, Submit{"/history x"}},
        InputEditCase{
            "esc_without_list_clears", {}, {"/he\t\x1b", std::string(FakeTerminal::kSilence), "x\r"}, Submit{"x"}},
        // Reverse incremental search.
        InputEditCase{"ctrl_r_newest_match", {"git status", "ls", "git push"}, {"\x12git\r"}, Submit{"git push"}},
        InputEditCase{
            "ctrl_r_again_older_match", {"git status", "ls", "git push"}, {"\x12git\x12\r"}, Submit{"git status"}},
        InputEditCase{"ctrl_r_typing_narrows", {"git status", "ls", "git push"}, {"\x12git s\r"}, Submit{"git status"}},
        InputEditCase{"ctrl_r_substring", {"make test", "ls"}, {"\x12tes\r"}, Submit{"make test"}},
        InputEditCase{"ctrl_r_cursor_at_match",
                      {"a x a"},
                      {"\x12"
                       "a\x1b[DZ\r"},
                      Submit{"a xZ a"}},
        InputEditCase{"ctrl_r_earlier_in_same_entry",
                      {"a x a"},
                      {"\x12"
                       "a\x12\x1b[DZ\r"},
                      Submit{"Za x a"}},
        InputEditCase{"ctrl_r_skips_identical_entries",
                      {"make b", "make a", "ls", "make a"},
                      {"\x12make\x12\r"},
                      Submit{"make b"}},
        InputEditCase{"ctrl_r_failed_keeps_last_match",
                      {"alpha"},
                      {"\x12"
                       "alz\r"},
                      Submit{"alpha"}},
        InputEditCase{"ctrl_r_at_oldest_fails_and_stays", {"git a", "git b"}, {"\x12git\x12\x12\r"}, Submit{"git a"}},
        InputEditCase{"ctrl_r_backspace_widens_again",
                      {"abc", "abd"},
                      {"\x12"
                       "abc\x7f\r"},
                      Submit{"abc"}},
        InputEditCase{"ctrl_g_cancels_keeps_buffer", {"old"}, {"draft\x12ol\x07!\r"}, Submit{"draft!"}},
        InputEditCase{"esc_cancels_keeps_buffer",
                      {"old"},
                      {"draft\x12ol\x1b", std::string(FakeTerminal::kSilence), "\r"},
                      Submit{"draft"}},
        InputEditCase{"ctrl_r_then_edit_the_match",
                      {"echo hi"},
                      {"\x12"
                       "echo\x05!\r"},
                      Submit{"echo hi!"}},
        InputEditCase{
            "ctrl_r_empty_reuses_last_search", {"hi there", "x"}, {"\x12hi\x07\x12\x12\r"}, Submit{"hi there"}},
        InputEditCase{"ctrl_r_no_match_enter_on_blank_ignored", {}, {"\x12zz\r", "q\r"}, Submit{"q"}},
        InputEditCase{"ctrl_r_match_then_down_browses_newer",
                      {"a1", "b", "a2"},
                      {"\x12"
                       "a1\x1b[B\x1b[B\r"},
                      Submit{"b"}},
        InputEditCase{"ctrl_r_paste_extends_search",
                      {"deploy prod", "ls"},
                      {"\x12\x1b[200~prod\x1b[201~\r"},
                      Submit{"deploy prod"}},
        // Ctrl-C during a search discards it as a non-empty line: a second
        // Ctrl-C 100 ms later only shows the hint.
        InputEditCase{"ctrl_c_in_search_discards_it", {}, {"\x12zz\x03", "\x03", "x\r"}, Submit{"x"}}),
    [](const auto& info) { return info.param.name; });

// Keys that arrive in one read with the Enter, Ctrl-C or Ctrl-D that ends a
// line (type-ahead, a paste without bracketed paste) belong to the next read.
TEST(LineEditor, KeysInTheSameReadAfterTheEndOfALineAreKept) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<ReadOutcome> outcomes;
  };
  // The first case delivers everything in a single read, so the second and third lines can only
  // come from bytes the editor held back. Its last line is "two" because Up recalls the line
  // submitted just before it.
  const std::vector<Case> cases = {
      {"two lines and a history recall", {"one\rtwo\r\x1b[A\r"}, {Submit{"one"}, Submit{"two"}, Submit{"two"}}},
      {"an escape sequence cut by the read", {"a\r\x1b[", "A\r"}, {Submit{"a"}, Submit{"a"}}},
      {"each Ctrl-C byte counts", {"\x03\x03"}, {Exit{}}},
      {"text after a Ctrl-C", {"abc\x03xyz\r"}, {Submit{"xyz"}}},
      {"Ctrl-D after a line", {"a\r\x04"}, {Submit{"a"}, Exit{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTerminal io(c.chunks);
    // One editor serves all outcomes of a case, since both the bytes held back and the history
    // belong to it.
    LineEditor editor("❯ ", {}, {.terminal = &io, .clock = stepping_clock(100ms), .clipboard = {}, .registry = {}});
    for (const auto& expected : c.outcomes) {
      auto got = editor.read_line();
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, expected);
    }
  }
}

TEST(LineEditor, LinesTypedBeforeTheReadHaveTheirEnterBack) {
  // Typed while a command ran: the terminal's own mode turned each Enter
  // into a line feed. Typed in raw mode, a line feed (Ctrl-J) still breaks
  // the line.
  FakeTerminal io({"x\ny\r"});
  // These bytes are handed over when raw mode is entered and not through read. Their two line
  // feeds end two lines, while the line feed in the scripted chunk above stays inside its line.
  io.waiting = "/stauts\n/permissions read-only\n";
  LineEditor editor("❯ ", {}, {.terminal = &io, .clock = stepping_clock(100ms), .clipboard = {}, .registry = {}});
  for (const auto& expected :
       std::vector<ReadOutcome>{Submit{"/stauts"}, Submit{"/permissions read-only"}, Submit{"x\ny"}}) {
    auto got = editor.read_line();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, expected);
  }
}

TEST(LineEditor, CtrlCTwiceFarApartShowsHintAgain) {
  FakeTerminal io({"\x03", "\x03", "\x03"});
  // A step of 801 ms lies just past the window, so each press counts as a first one and prints the
  // hint anew. The read then ends only because the input does.
  LineEditor editor("❯ ", {}, {.terminal = &io, .clock = stepping_clock(801ms), .clipboard = {},
                               .registry = {}});
  auto got = editor.read_line();  // input ends after three far-apart presses
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ReadOutcome{Exit{}});
  std::size_t hints = 0;
  for (auto p = io.output.find("Press Ctrl-C again to exit"); p != std::string::npos;
       p = io.output.find("Press Ctrl-C again to exit", p + 1)) {
    ++hints;
  }
  EXPECT_EQ(hints, 3u);
}

TEST(LineEditor, CtrlCExactly800msStillExits) {
  FakeTerminal io({"\x03", "\x03"});
  // The window includes its upper bound: a distance of exactly 800 ms still exits. This relies on
  // one clock reading per press, as a further reading would push the second press out of the
  // window.
  LineEditor editor("❯ ", {}, {.terminal = &io, .clock = stepping_clock(800ms), .clipboard = {}, .registry = {}});
  auto got = editor.read_line();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ReadOutcome{Exit{}});
  // Equal first and last positions mean the hint is not printed twice, so the press that exits
  // does not repeat it.
  EXPECT_EQ(io.output.find("Press Ctrl-C again"), io.output.rfind("Press Ctrl-C again"));
}

TEST(LineEditor, HistoryRecordsSubmittedLinesWithoutRepeats) {
  FakeTerminal io({"a\r", "a\r", "b\r", "   \x04"});
  LineEditor editor("> ", {}, {.terminal = &io, .clock = {}, .clipboard = {}, .registry = {}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(editor.read_line().has_value());
  // "a" was submitted twice in a row but is recorded once.
  EXPECT_EQ(editor.history(), (std::vector<std::string>{"a", "b"}));
  editor.push_history("   ");
  editor.push_history("  hello  ");
  // Spaces around a line are kept in the history, not trimmed.
  EXPECT_EQ(editor.history().back(), "  hello  ");
  for (int i = 0; i < 150; ++i) editor.push_history("line " + std::to_string(i));
  EXPECT_EQ(editor.history().size(), kMaxHistory);
  // Of the 150 lines pushed, 50 to 149 remain, which makes the limit 100; the oldest entries are
  // the ones dropped.
  EXPECT_EQ(editor.history().front(), "line 50");
}

TEST(LineEditor, PipedInput) {
  // The first chunk holds two lines, one ended by CR LF and one by LF, and the last line has no
  // line end at all. Each must come back as a line of its own without its line end, and only the
  // read after them reports the exit.
  FakeTerminal io({"abc\r\nsecond\n", "tail"}, 80, /*tty=*/false);
  LineEditor editor("❯ ", {}, {.terminal = &io, .clock = {}, .clipboard = {}, .registry = {}});
  EXPECT_EQ(*editor.read_line(), ReadOutcome{Submit{"abc"}});
  EXPECT_EQ(*editor.read_line(), ReadOutcome{Submit{"second"}});
  EXPECT_EQ(*editor.read_line(), ReadOutcome{Submit{"tail"}});
  EXPECT_EQ(*editor.read_line(), ReadOutcome{Exit{}});
  // Without a terminal the editor leaves the terminal mode alone and records no history.
  EXPECT_EQ(io.raw_entered, 0);
  EXPECT_TRUE(editor.history().empty());
}

TEST(LineEditor, WriteFailureIsAnError) {
  // The keys differ in how they would end a line, yet the outcome is the same, because drawing the
  // prompt already fails and the editor gives up before its first read.
  for (const auto& keys : std::vector<std::string>{"\x03", "abc\r", "\x04"}) {
    FakeTerminal io({keys});
    io.fail_writes = true;
    LineEditor editor("❯ ", {}, {.terminal = &io, .clock = {}, .clipboard = {}, .registry = {}});
    auto got = editor.read_line();
    ASSERT_FALSE(got.has_value()) << keys;
    EXPECT_EQ(got.error().kind, runtime::file_ops::IoErrorKind::other);
    EXPECT_EQ(io.read_marks.size(), 0u) << "read after the prompt could not be drawn: " << keys;
  }
}

TEST(LineEditorScreen, PromptBetweenRulesAndHintBelow) {
  // The first Ctrl-C discards "hi" and the second falls on an empty line, which brings up the
  // hint. The clock moves a full second per reading, so the two cannot count as a quick double
  // press.
  FakeTerminal io({"hi", "\x03", "\x03", std::string(FakeTerminal::kSilence)}, 80);
  Screen screen(80);
  input_chrome::print_before_prompt_with(io, "workspace-write");
  LineEditor editor("❯ ", {}, {.terminal = &io, .clock = stepping_clock(1s), .clipboard = {}, .registry = {}});
  (void)editor.read_line();  // ends with the input
  // Leave out the erase that the end of input writes.
  screen.feed(io.output.substr(0, io.output.rfind("\x1b[J")));
  auto rows = screen.rows();
  ASSERT_GE(rows.size(), 4u);
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "─";
  EXPECT_EQ(rows[0], rule);
  EXPECT_EQ(rows[1], "❯");  // the line was discarded, a fresh prompt stands
  EXPECT_EQ(rows[2], rule);
  EXPECT_EQ(rows[3], "  Press Ctrl-C again to exit");  // the dim hint over the mode line
}

std::string rule_of(std::size_t width) {
  std::string rule;
  for (std::size_t i = 0; i < width; ++i) rule += "─";
  return rule;
}

// The screen as it stood while the editor waited for its `k`-th read, that
// is after the chunks before it were handled.
std::vector<std::string> screen_at(const FakeTerminal& io, std::size_t k, std::size_t width) {
  Screen screen(width);
  // Reads are counted from 0, so mark 0 shows the first prompt and mark 1 the screen after the
  // first chunk. The checked access throws if the editor made fewer reads than the test expects.
  screen.feed(io.output.substr(0, io.read_marks.at(k)));
  return screen.rows();
}

const std::string kModeLine = "  ⏵ workspace write mode · /help for commands · /permissions to change";

TEST(LineEditorScreen, MultiLineInputPushesFrameDown) {
  // Four backspaces remove "def" and the line feed, which brings the input back to one row. The
  // first Ctrl-C then discards "abc", and the second shows the hint that is still there when "x"
  // and "y" are typed.
  FakeTerminal io({"abc\ndef", "\x7f\x7f\x7f\x7f", "\x03", "\x03", "x\ny"}, 80);
  input_chrome::print_before_prompt_with(io, "workspace-write");
  LineEditor editor("❯ ", {}, {.terminal = &io, .clock = stepping_clock(1s), .clipboard = {}, .registry = {}});
  (void)editor.read_line();
  const auto rule = rule_of(80);
  EXPECT_EQ(screen_at(io, 1, 80), (std::vector<std::string>{rule, "❯ abc", "def", rule, kModeLine}));
  // Back to one row: the frame follows the input up, nothing left below.
  EXPECT_EQ(screen_at(io, 2, 80), (std::vector<std::string>{rule, "❯ abc", rule, kModeLine}));
  // The hint of a Ctrl-C on the empty line moves with the frame too.
  auto rows = screen_at(io, 5, 80);
  EXPECT_EQ(rows, (std::vector<std::string>{rule, "❯ x", "y", rule, "  Press Ctrl-C again to exit"}));
}

TEST(LineEditorScreen, CompletionListUnderInputWithSelection) {
  // The four Tabs select /help, /history, the typed text and /help again. The ESC becomes the Esc
  // key only after the silence that follows it, so its effect is visible at read 6 and not at read
  // 5.
  FakeTerminal io({"/h\t", "\t", "\t", "\t", "\x1b", std::string(FakeTerminal::kSilence), "\t", "x", "\r"}, 80);
  input_chrome::print_before_prompt_with(io, "workspace-write");
  LineEditor editor("❯ ", kCommands, {.terminal = &io, .clock = {}, .clipboard = {}, .registry = {}});
  auto got = editor.read_line();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ReadOutcome{Submit{"/helpx"}});
  const auto rule = rule_of(80);
  const std::string help = "/help                    — Show help";
  EXPECT_EQ(screen_at(io, 1, 80),
            (std::vector<std::string>{rule, "❯ /help", "> " + help, "  /history", rule, kModeLine}));
  EXPECT_EQ(screen_at(io, 2, 80),
            (std::vector<std::string>{rule, "❯ /history", "  " + help, "> /history", rule, kModeLine}));
  // Past the last candidate the typed text is back and nothing is marked.
  EXPECT_EQ(screen_at(io, 3, 80), (std::vector<std::string>{rule, "❯ /h", "  " + help, "  /history", rule, kModeLine}));
  // Esc after Tab put "/help" back in: the typed text returns, the list goes.
  EXPECT_EQ(screen_at(io, 6, 80), (std::vector<std::string>{rule, "❯ /h", rule, kModeLine}));
  // A key other than Tab keeps the candidate and closes the list.
  EXPECT_EQ(screen_at(io, 8, 80), (std::vector<std::string>{rule, "❯ /helpx", rule, kModeLine}));
  // Accepting leaves the line and the frame for the caller to erase.
  Screen screen(80);
  screen.feed(io.output);
  EXPECT_EQ(screen.rows(), (std::vector<std::string>{rule, "❯ /helpx", rule, kModeLine}));
  // Row 2 is the lower rule, so the cursor is left directly below the accepted line.
  EXPECT_EQ(screen.cursor_row(), 2u);
}

TEST(LineEditorScreen, LongCompletionListScrollsWithSelection) {
  CommandList many;
  // Fifteen numbered commands and /cz make 16 candidates, more than the ten the list shows at a
  // time.
  for (int i = 0; i < 15; ++i) many.emplace_back(fmt::format("/c{:02}", i), "");
  many.emplace_back("/cz", "bad \x1b[31mred\x1b[0m\ttext");  // must not reach the terminal as escapes
  std::vector<std::string> chunks{"/c\t"};
  for (int i = 0; i < 11; ++i) chunks.push_back("\t");
  for (int i = 0; i < 4; ++i) chunks.push_back("\t");
  FakeTerminal io(chunks, 40);
  LineEditor editor("> ", many, {.terminal = &io, .clock = {}, .clipboard = {}, .registry = {}});
  (void)editor.read_line();
  auto first = screen_at(io, 1, 40);
  // No frame was printed here, so the twelve rows are the input, ten candidates and the position
  // line.
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first[1], "> /c00");
  EXPECT_EQ(first[10], "  /c09");
  EXPECT_EQ(first[11], "  (1-10 of 16)");
  auto later = screen_at(io, 12, 40);  // the twelfth candidate is selected
  ASSERT_EQ(later.size(), 12u);
  EXPECT_EQ(later[0], "> /c11");
  // The window moves only as far as the selection needs: with the twelfth candidate chosen it
  // covers 3 to 12, and the selection stands in its last row.
  EXPECT_EQ(later[1], "  /c02");
  EXPECT_EQ(later[10], "> /c11");
  EXPECT_EQ(later[11], "  (3-12 of 16)");
  auto last = screen_at(io, 16, 40);
  ASSERT_EQ(last.size(), 12u);
  // The ESC byte is shown as a question mark, and the description is cut with an ellipsis so that
  // the row stays inside the 40 columns.
  EXPECT_EQ(last[10], "> /cz                      — bad ?[31m…");
  EXPECT_EQ(io.output.find("\x1b[31m"), std::string::npos);
}

TEST(LineEditorScreen, ReverseSearchPrompt) {
  // The screen after chunk n is the one at read n: "dr" at 1, the opened search at 2, "git" at 3,
  // the failing "z" at 4, its removal at 5, the older match at 6 and the cancelled search at 7.
  FakeTerminal io({"dr", "\x12", "git", "z", "\x7f", "\x12", "\x07", "\r"}, 80);
  input_chrome::print_before_prompt_with(io, "workspace-write");
  LineEditor editor("❯ ", {}, {.terminal = &io, .clock = {}, .clipboard = {}, .registry = {}});
  editor.push_history("git status");
  editor.push_history("ls");
  editor.push_history("git push");
  auto got = editor.read_line();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ReadOutcome{Submit{"dr"}});
  const auto rule = rule_of(80);
  // Besides returning the input row, this checks that the search prompt leaves the frame at four
  // rows with the lower rule in its place.
  auto row = [&](std::size_t k) {
    auto rows = screen_at(io, k, 80);
    EXPECT_EQ(rows.size(), 4u) << k;
    EXPECT_EQ(rows.at(2), rule) << k;
    return rows.at(1);
  };
  EXPECT_EQ(row(2), "(reverse-i-search)`': dr");
  EXPECT_EQ(row(3), "(reverse-i-search)`git': git push");
  EXPECT_EQ(row(4), "(failed reverse-i-search)`gitz': git push");
  EXPECT_EQ(row(5), "(reverse-i-search)`git': git push");
  EXPECT_EQ(row(6), "(reverse-i-search)`git': git status");
  EXPECT_EQ(row(7), "❯ dr");  // Ctrl-G: the buffer as it was
  Screen screen(80);
  screen.feed(io.output.substr(0, io.read_marks.at(3)));
  // The prompt is plain ASCII, so its byte length is also its width, and "git" begins the matched
  // entry. The cursor therefore stands right after the prompt.
  EXPECT_EQ(screen.cursor_col(), std::string("(reverse-i-search)`git': ").size());  // at the match
}

TEST(LineEditorScreen, AcceptedSearchShowsNormalPrompt) {
  FakeTerminal io({"\x12pus", "\r"}, 80);
  LineEditor editor("❯ ", {}, {.terminal = &io, .clock = {}, .clipboard = {}, .registry = {}});
  editor.push_history("git push");
  EXPECT_EQ(*editor.read_line(), ReadOutcome{Submit{"git push"}});
  Screen screen(80);
  screen.feed(io.output);
  // The search prompt is longer than the normal one, so accepting must redraw the whole row;
  // leftovers of the longer text would show here.
  EXPECT_EQ(screen.rows(), std::vector<std::string>{"❯ git push"});
}

TEST(LineEditorScreen, HistoryWithControlBytesIsShownSafely) {
  FakeTerminal io({"\x1b[A"}, 80);
  LineEditor editor("❯ ", {}, {.terminal = &io, .clock = {}, .clipboard = {}, .registry = {}});
  // Written out as they are, these sequences would set the window title and clear the screen.
  editor.push_history("say \x1b]0;title\x07\x1b[2J done");
  auto got = editor.read_line();  // the input ends: the line is accepted as it is
  ASSERT_TRUE(got.has_value());
  // Only the drawing replaces control bytes. The submitted line still holds the history entry byte
  // for byte.
  EXPECT_EQ(*got, ReadOutcome{Submit{"say \x1b]0;title\x07\x1b[2J done"}});
  EXPECT_EQ(io.output.find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(io.output.find("\x1b[2J"), std::string::npos);
}

// The mode line is wider than 30 columns, and the prompt must still end up on the row between the
// two rules.
TEST(LineEditorScreen, NarrowTerminalPromptStillBetweenRules) {
  FakeTerminal io({"x"}, 30);
  Screen screen(30);
  input_chrome::print_before_prompt_with(io, "workspace-write");
  LineEditor editor("❯ ", {}, {.terminal = &io, .clock = {}, .clipboard = {}, .registry = {}});
  (void)editor.read_line();
  screen.feed(io.output);
  auto rows = screen.rows();
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[1], "❯ x");
  EXPECT_TRUE(rows[2].starts_with("───")) << rows[2];
}

TEST(LineEditorScreen, CtrlCOnMultiLineInputErasesAllOfIt) {
  // The cursor is on the third input row when Ctrl-C arrives, so erasing has to begin two rows
  // further up, at the row with the prompt.
  FakeTerminal io({"abc\ndef\nghi", "\x03", std::string(FakeTerminal::kSilence)}, 40);
  Screen screen(40);
  LineEditor editor("❯ ", {}, {.terminal = &io, .clock = {}, .clipboard = {}, .registry = {}});
  (void)editor.read_line();
  screen.feed(io.output.substr(0, io.output.rfind("\x1b[J")));
  EXPECT_EQ(screen.rows(), std::vector<std::string>{"❯"});
}

TEST(LineEditorScreen, WrappedEditsLeaveNoDebris) {
  // 10 columns: the prompt and 15 characters fill two rows; deleting back
  // must clear the second row again.
  FakeTerminal io({"abcdefghijklmno", "\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f", "\x01X"}, 10);
  Screen screen(10);
  LineEditor editor("> ", {}, {.terminal = &io, .clock = {}, .clipboard = {}, .registry = {}});
  (void)editor.read_line();
  screen.feed(io.output);
  auto rows = screen.rows();
  ASSERT_EQ(rows.size(), 1u) << io.output;
  // Eight backspaces leave "abcdefg" of the fifteen letters, and Ctrl-A followed by X puts the X
  // in front of them.
  EXPECT_EQ(rows[0], "> Xabcdefg");
}

// The window narrows between two keys and the terminal rewraps what the
// editor drew (tmux, VTE and kitty do): the next draw starts from where the
// cursor went, so the input shows once, between rules as wide as the window,
// and what stood above the frame stays.
TEST(LineEditorScreen, RedrawAfterNarrowingShowsTheInputOnce) {
  // Computes the expected rows separately from the Screen, counting one cell per character.
  auto cut = [](const std::string& s, std::size_t width) {
    std::vector<std::string> rows(1);
    std::size_t cols = 0;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t len = std::max<std::size_t>(1, support::text::decode_utf8(std::string_view(s).substr(i)).length);
      // A new row is opened only when another character follows, so text that fills its last row
      // exactly does not gain an empty one.
      if (cols == width) {
        rows.emplace_back();
        cols = 0;
      }
      rows.back() += s.substr(i, len);
      ++cols;
      i += len;
    }
    return rows;
  };
  struct Case {
    std::vector<std::string> keys;  // before the resize, then after it
    std::size_t to;
    std::string line;
  };
  // "❯ " and 26 letters fill one row of 20 and 8 cells of the next.
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (const Case& c : std::vector<Case>{
           {{letters, "1"}, 10, letters + "1"},
           {{letters, "1"}, 13, letters + "1"},
           // The cursor in the first row, moved there before the resize.
           {{letters, "\x01", "1"}, 7, "1" + letters},
           // A row filled exactly: the cursor waits on a row of its own.
           {{letters.substr(0, 18), "1"}, 9, letters.substr(0, 18) + "1"},
       }) {
    SCOPED_TRACE(::testing::Message() << c.to << " " << c.line);
    FakeTerminal io({}, 20);
    for (const auto& k : c.keys) io.push(k);
    Screen screen(20);
    io.output = "$ velq\n";
    input_chrome::print_before_prompt_with(io, "workspace-write");
    // The resize happens while the editor waits for its last key: all earlier chunks have been
    // handled and drawn at the old width by then.
    const std::size_t resize_at = c.keys.size() - 1;
    io.before_read = [&](std::size_t k) {
      if (k != resize_at) return;
      // The order matters. What was drawn for 20 columns has to reach the screen before the
      // rewrap, and clearing the output keeps those bytes from being fed a second time at the end.
      screen.feed(io.output);
      io.output.clear();
      screen.reflow(c.to);
      io.set_columns(c.to);
    };
    LineEditor editor("❯ ", {}, {.terminal = &io, .clock = {}, .clipboard = {}, .registry = {}});
    auto got = editor.read_line();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, ReadOutcome{Submit{c.line}});
    screen.feed(io.output);
    std::vector<std::string> want{"$ velq", rule_of(c.to)};
    // Narrowed to 10 columns, the prompt, 26 letters and "1" take 29 cells and so give rows of 10,
    // 10 and 9.
    for (auto& row : cut("❯ " + c.line, c.to)) want.push_back(row);
    want.push_back(rule_of(c.to));
    auto rows = screen.rows();
    // There must be at least one row beyond the expected ones, because the start of the mode line
    // is compared there.
    ASSERT_GT(rows.size(), want.size()) << ::testing::PrintToString(rows);
    EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
    EXPECT_EQ(rows[want.size()], cut(kModeLine, c.to)[0]);
  }
}

TEST(LineEditorScreen, MultiLineInputCursorPlacement) {
  // Two Lefts from the end of "two" put the cursor on the "w", which is the character that the
  // Ctrl-D pushed below removes. The line is not empty, so the key deletes and does not exit.
  FakeTerminal io({"one\ntwo", "\x1b[D\x1b[D"}, 40);
  Screen screen(40);
  LineEditor editor("> ", {}, {.terminal = &io, .clock = {}, .clipboard = {}, .registry = {}});
  // Feed the screen before the input ends (the end accepts the line).
  io.push("\x04");  // delete under the cursor: "one\ntw" + "o" -> "one\ntwo" minus 'w'
  auto got = editor.read_line();
  screen.feed(io.output);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ReadOutcome{Submit{"one\nto"}});
  auto rows = screen.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "> one");
  EXPECT_EQ(rows[1], "to");
}

TEST(SlashCommandHelper, CompletesByPrefixWithDisplay) {
  SlashCommandHelper helper(kCommands);
  auto [start, got] = helper.complete("/h", 2);
  // The first member of the pair is the offset where the replacement goes in; a command name
  // replaces the line from its start.
  EXPECT_EQ(start, 0u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].replacement, "/help");
  EXPECT_EQ(got[0].display, "/help                    — Show help");
  EXPECT_EQ(got[1].display, "/history");
  EXPECT_TRUE(helper.complete("/h", 1).second.empty());  // cursor not at the end
  EXPECT_TRUE(helper.complete("/H", 2).second.empty());  // case-sensitive
  EXPECT_TRUE(helper.complete("", 0).second.empty());
}

TEST(SlashCommandHelper, FileNamesAfterExport) {
  auto dir = std::filesystem::temp_directory_path() / ("velq_term_fc_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  { std::ofstream(dir / "notes.md") << "x"; }
  SlashCommandHelper helper({});
  std::string line = "/export " + dir.string() + "/n";
  auto [start, got] = helper.complete(line, line.size());
  // Offset 8 is the length of "/export ", so only the path is replaced, and the candidate carries
  // the directory as well as the name.
  EXPECT_EQ(start, 8u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].replacement, dir.string() + "/notes.md");
  line = "/export " + dir.string() + "/";
  got = helper.complete(line, line.size()).second;
  // With nothing typed after the slash both entries are offered, the file first, and the directory
  // ends in a slash so that completion can go on inside it.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].replacement, dir.string() + "/sub/");
  std::filesystem::remove_all(dir);
}

TEST(NormalizeCompletions, DropsNonSlashAndRepeats) {
  // A name must start with a slash, and the first "/a" wins, so its description "x" is kept over
  // the later "z".
  EXPECT_EQ(normalize_completions({{"/a", "x"}, {"b", "y"}, {"/a", "z"}, {"", "e"}}),
            (CommandList{{"/a", "x"}}));
}

// Clipboard fakes for the image paste path.
class FakeClipboard final : public clipboard::Clipboard {
 public:
  // An empty text or an unset image is answered with an error, so a test chooses what the
  // clipboard offers just by filling in these fields.
  std::string text;
  std::optional<clipboard::ClipboardImage> image;
  std::expected<std::string, std::string> read_text() override {
    if (text.empty()) return std::unexpected(std::string("no text"));
    return text;
  }
  std::expected<clipboard::ClipboardImage, std::string> read_image() override {
    if (!image) return std::unexpected(std::string("no image"));
    return *image;
  }
};

TEST(ImagePaste, StoresImageOnceAndFallsBackToText) {
  auto dir = std::filesystem::temp_directory_path() / ("velq_term_img_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto board = std::make_shared<FakeClipboard>();
  // The image is two pixels by one with four bytes per pixel. The length 8 must be given because
  // the data contains zero bytes, and the string would otherwise end at the first of them.
  board->image = clipboard::ClipboardImage{2, 1, std::string("\xff\x00\x00\xff\x00\xff\x00\xff", 8)};
  // Both pastes are empty between their markers, which is what makes the editor look for an image
  // on the clipboard. The same image comes twice, so the second paste must add neither an entry
  // nor a notice.
  FakeTerminal io({"\x1b[200~\x1b[201~", "\x1b[200~\x1b[201~", "ok\r"});
  input_chrome::print_before_prompt_with(io, "workspace-write");
  LineEditor editor("❯ ", {},
                    {.terminal = &io,
                     .clock = {},
                     .clipboard = [board]() -> std::expected<std::shared_ptr<clipboard::Clipboard>, std::string> {
                       return board;
                     },
                     .registry = [dir] { return runtime::image_registry::ImageRegistry::open_on_disk(dir); }});
  EXPECT_EQ(*editor.read_line(), ReadOutcome{Submit{"ok"}});
  EXPECT_EQ(editor.pasted_images()->images.size(), 1u);
  auto first = io.output.find("  \x1b[1m[Image #");
  // The search for a second notice starts past the first one, so a missing first notice has to
  // stop the test here.
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(io.output.find("[Image #", first + 10), std::string::npos) << "second paste printed again";
  auto hash = editor.pasted_images()->images.begin()->first;
  // The notice shows the first 12 characters of the key under which the image is stored.
  EXPECT_NE(io.output.find("[Image #" + hash.substr(0, 12) + "]\x1b[0m\n"), std::string::npos);
  EXPECT_EQ(editor.pasted_images()->images.begin()->second.second, "image/png");
  // The notice stands above the prompt, inside the frame.
  const auto rule = rule_of(80);
  EXPECT_EQ(screen_at(io, 2, 80),
            (std::vector<std::string>{rule, "  [Image #" + hash.substr(0, 12) + "]", "❯", rule, kModeLine}));

  // Text on the clipboard: the paste is ordinary text.
  board->text = "words";
  FakeTerminal io2({"\x1b[200~words\x1b[201~\r"});
  LineEditor editor2("❯ ", {}, {.terminal = &io2, .clock = {}, .clipboard = [board]() -> std::expected<std::shared_ptr<clipboard::Clipboard>, std::string> { return board; }, .registry = {}});
  EXPECT_EQ(*editor2.read_line(), ReadOutcome{Submit{"words"}});
  EXPECT_TRUE(editor2.pasted_images()->images.empty());
  std::filesystem::remove_all(dir);
}

TEST(ImagePaste, SystemClipboardMissingPastesText) {
  EXPECT_EQ(clipboard::open_system_clipboard().error(), "no clipboard");
  FakeTerminal io({"\x1b[200~plain\x1b[201~\r"});
  // No clipboard opener is given, and the pasted text still goes in as typed text would.
  LineEditor editor("❯ ", {}, {.terminal = &io, .clock = {}, .clipboard = {}, .registry = {}});
  EXPECT_EQ(*editor.read_line(), ReadOutcome{Submit{"plain"}});
}

TEST(InputChrome, FrameAt80Columns) {
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "─";
  std::string dim = "\x1b[2m" + rule + "\x1b[0m";
  // After the mode line the cursor goes up two rows, past the lower rule, to the blank row between
  // the rules and clears it. That is where the editor draws its prompt.
  EXPECT_EQ(input_chrome::render_before_prompt("workspace-write", 80),
            dim + "\n\n" + dim +
                "\n  \x1b[2m⏵ workspace write mode · /help for commands · /permissions to change\x1b[0m"
                "\x1b[2F\x1b[2K");
  struct ModeCase {
    std::string mode, expect;
  };
  for (const auto& m : std::vector<ModeCase>{{"read-only", "▷ read only mode"},
                                             {"danger-full-access", "⏵⏵ full access mode"},
                                             {"prompt", "▷ prompt mode"}}) {
    // Even at 10 columns, fewer than these labels need with the indent, the mode name is written
    // out in full.
    EXPECT_NE(input_chrome::render_before_prompt(m.mode, 10).find(m.expect), std::string::npos) << m.mode;
  }
}

TEST(QueueModeTest, FromValue) {
  using input_queue::QueueMode;
  struct Case {
    std::optional<std::string_view> raw;
    QueueMode expected;
  };
  // An unset value queues, while a set but blank one turns queueing off. Case and surrounding
  // blanks do not matter, and an unknown word or a byte that is not valid UTF-8 falls back to
  // Queue.
  for (const auto& c : std::vector<Case>{{std::nullopt, QueueMode::Queue},
                                         {"", QueueMode::Off},
                                         {"   ", QueueMode::Off},
                                         {" OFF ", QueueMode::Off},
                                         {"Interrupt", QueueMode::Interrupt},
                                         {"both", QueueMode::Both},
                                         {"queue", QueueMode::Queue},
                                         {"yes", QueueMode::Queue},
                                         {"\xff", QueueMode::Queue}}) {
    EXPECT_EQ(QueueMode::from_value(c.raw), c.expected) << (c.raw ? *c.raw : "<unset>");
  }
}

}  // namespace
}  // namespace velq::input
