/*
 * Tests for the interactive prompt, from single keys up to the whole loop. Most drive a ReplApp
 * through Rig: keys go in by on_key, commands and output arrive through channels that on_tick
 * reads, and results come back as input events, printed lines and rendered frames. Time is passed
 * in by hand, so guards and double presses are exact. The renderer tests replay written bytes on a
 * Screen model, and the loop tests run run_repl_ui_with on a scripted or silent terminal, once
 * with a second thread that takes the terminal away.
 */
#include "cli/term/repl_ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include "cli/term/handover.h"
#include "cli/term/input_guard.h"

#include "fake_terminal.h"

namespace velq::repl_ui {
namespace {

using term::Key;
using term::KeyEvent;
using term::testing::FakeTerminal;
using term::testing::Screen;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

KeyEvent ch(std::string c) { return {Key::character, {}, std::move(c)}; }
KeyEvent key(Key k, term::Modifiers m = {}) { return {k, m, ""}; }
KeyEvent ctrl(char c) { return {Key::character, {.shift = false, .alt = false, .ctrl = true}, std::string(1, c)}; }

// One app with the far ends of its channels. ctx is declared before app because app is built from
// it, and it stays reachable so a test can send commands and read events. Completion is a stub
// that offers /help and /hello by prefix.
struct Rig {
  ReplContext ctx{std::make_shared<InputEventChannel>(kInputEventCapacity), "workspace-write",
                  std::make_shared<OutputChannel>(kOutputCapacity), std::make_shared<CommandChannel>(kCommandCapacity),
                  SpinnerState{}};
  ReplApp app{ctx, [](std::string_view in, std::size_t) {
                std::vector<std::string> all{"/help", "/hello"};
                std::vector<std::string> out;
                for (auto& a : all)
                  if (a.starts_with(in)) out.push_back(a);
                return out;
              }};
  // The app sees this value as the time of each key and tick; it moves only when a test adds to
  // it.
  Clock::time_point now = Clock::time_point{} + 10s;

  void type(std::string_view s) {
    for (char c : s) app.on_key(ch(std::string(1, c)), now);
  }
  void press(const KeyEvent& k) { app.on_key(k, now); }
  // Drains the channel without blocking, so a second call returns only the events sent since the
  // first.
  std::vector<InputEvent> events() {
    std::vector<InputEvent> out;
    while (auto e = ctx.input_events->try_recv()) out.push_back(*e);
    return out;
  }
  // Shows the question and lets its guard pass, as a user who reads it.
  void show(QuestionPromptView q) {
    show_now(std::move(q));
    // Moves the clock by exactly the guard, so the next key counts as an answer. Tests that need
    // keys inside the guard call show_now instead.
    now += term::kDialogueGuard;
  }
  void show_now(QuestionPromptView q) {
    // The command only waits in the channel until the tick below takes it, so both steps are
    // needed before the question is visible.
    UiCommandSender(ctx.commands).send(UiCommand::show_question(std::move(q)));
    app.on_tick(now);
  }
};

// Two options cover both forms of a row: a recommended one without a description, and a plain one
// with a description. Index 0 of 2 is shown as "1/2".
QuestionPromptView deploy_question() {
  QuestionPromptView q;
  q.title = "Setup";
  q.prompt = "Deploy?";
  q.index = 0;
  q.total = 2;
  q.options = {{"Yes", "yes", std::nullopt, true}, {"No", "no", "skip it", false}};
  return q;
}

// Blanks around a command are ignored, and an input of blanks alone is not sent or cleared. Other
// text is sent exactly as typed: " hi " goes out with its blanks, while the history stores "hi".
TEST(ReplApp, EnterRules) {
  struct Case {
    std::string name, typed;
    std::vector<InputEvent> events;
    bool exit;
    std::string input_after;
  };
  for (const auto& c : std::vector<Case>{
           {"blank_keeps_input", "   ", {}, false, "   "},
           {"exit_with_blanks", "  /exit ", {InputEvent::exit()}, true, ""},
           {"quit", "/quit", {InputEvent::exit()}, true, ""},
           {"submit_untrimmed", " hi ", {InputEvent::submit(" hi ")}, false, ""},
       }) {
    Rig rig;
    rig.type(c.typed);
    rig.press(key(Key::enter));
    EXPECT_EQ(rig.events(), c.events) << c.name;
    EXPECT_EQ(rig.app.should_exit(), c.exit) << c.name;
    EXPECT_EQ(rig.app.input(), c.input_after) << c.name;
    auto printed = rig.app.take_printed();
    // Neither a blank line nor an exit command is echoed or remembered.
    if (c.events.empty() || c.exit) {
      EXPECT_TRUE(printed.empty()) << c.name;
      EXPECT_TRUE(rig.app.history().empty()) << c.name;
    } else {
      // Two blanks follow the arrow: one belongs to the prompt, the other is the first character
      // of the submitted text.
      EXPECT_EQ(printed, std::vector<std::string>{"\x1b[1m❯  hi \x1b[0m"}) << c.name;
      EXPECT_EQ(rig.app.history(), std::vector<std::string>{"hi"}) << c.name;
    }
  }
}

TEST(ReplApp, HistoryWithoutRepeatsAndBrowsing) {
  Rig rig;
  for (auto s : {"a", "a", "b"}) {
    rig.type(s);
    rig.press(key(Key::enter));
  }
  // The second "a" repeats the newest entry and is dropped.
  EXPECT_EQ(rig.app.history(), (std::vector<std::string>{"a", "b"}));
  rig.type("dr");
  std::vector<std::string> seen;
  for (Key k : {Key::up, Key::up, Key::up, Key::down, Key::down}) {
    rig.press(key(k));
    seen.push_back(rig.app.input());
  }
  // Three Ups give b, a and a again, because browsing stops at the oldest entry. Down then goes to
  // b, and one step past the newest brings back the unsent draft "dr".
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "a", "a", "b", "dr"}));
  EXPECT_FALSE(rig.app.history_index().has_value());
  // Down when not browsing leaves the draft alone.
  rig.press(key(Key::down));
  EXPECT_EQ(rig.app.input(), "dr");
  // Ctrl-U clears and ends browsing.
  rig.press(key(Key::up));
  rig.press(ctrl('u'));
  EXPECT_EQ(rig.app.input(), "");
  EXPECT_FALSE(rig.app.history_index().has_value());
}

// Answers are option numbers counted from 1, sent as text. Two Downs over two options still answer
// "2", so the selection stops at the end and does not wrap. Typed text takes precedence over the
// highlighted option when Enter is pressed.
TEST(ReplApp, QuestionAnswers) {
  struct Case {
    std::string name;
    std::vector<KeyEvent> keys;
    std::vector<InputEvent> events;
  };
  for (const auto& c : std::vector<Case>{
           {"down_twice_enter", {key(Key::down), key(Key::down), key(Key::enter)}, {InputEvent::answer("2")}},
           {"enter_first", {key(Key::enter)}, {InputEvent::answer("1")}},
           {"typed_wins",
            {ch("m"), ch("a"), ch("y"), ch("b"), ch("e"), key(Key::enter)},
            {InputEvent::answer("maybe")}},
           {"digit_two", {ch("2")}, {InputEvent::answer("2")}},
           {"digit_three_nothing", {ch("3")}, {}},
           {"digit_zero_nothing", {ch("0")}, {}},
           {"tab_nothing", {key(Key::tab)}, {}},
       }) {
    Rig rig;
    rig.show(deploy_question());
    for (const auto& k : c.keys) rig.press(k);
    EXPECT_EQ(rig.events(), c.events) << c.name;
    // An answer is neither a prompt nor output: it must not enter the history or be echoed above
    // the live area.
    EXPECT_TRUE(rig.app.history().empty()) << c.name;
    EXPECT_TRUE(rig.app.take_printed().empty()) << c.name;
  }
  // One option: digits are typed. No options: only typed text answers.
  Rig one;
  auto q = deploy_question();
  // With a single option a digit becomes input text, so "1" waits there and sends nothing by
  // itself.
  q.options.resize(1);
  one.show(q);
  one.press(ch("1"));
  EXPECT_EQ(one.app.input(), "1");
  EXPECT_TRUE(one.events().empty());
  Rig none;
  q.options.clear();
  none.show(q);
  // With no options there is nothing highlighted to fall back on, so Enter on empty input sends no
  // event.
  none.press(key(Key::enter));
  EXPECT_TRUE(none.events().empty());
  none.type("x");
  none.press(key(Key::enter));
  EXPECT_EQ(none.events(), std::vector<InputEvent>{InputEvent::answer("x")});
}

// Uses show_now, so the clock stands still and the keys below arrive inside the guard. The two
// options matter: after the guard a lone "1" would answer at once.
TEST(ReplApp, KeysAsTheQuestionAppearsAreTypeAhead) {
  Rig rig;
  rig.type("also fix item ");
  rig.show_now(deploy_question());
  // The unfinished line leaves the visible input but is kept as type-ahead, to be restored when
  // the question goes.
  EXPECT_EQ(rig.app.input(), "");
  EXPECT_EQ(rig.app.type_ahead(), "also fix item ");
  // Within the guard the digit and Enter finish the follow-up line, which
  // is submitted as one; nothing answers the question.
  rig.type("1");
  rig.press(key(Key::enter));
  EXPECT_EQ(rig.events(), std::vector<InputEvent>{InputEvent::submit("also fix item 1")});
  // The submitted line went out as a prompt, so the question is still waiting for its answer.
  EXPECT_TRUE(rig.app.question().has_value());
  // The question says where those keys went.
  const auto noted = [&] {
    const auto f = rig.app.render(100);
    return std::any_of(f.lines.begin(), f.lines.end(),
                       [](const std::string& l) { return l.find("kept for the next prompt") != std::string::npos; });
  };
  EXPECT_TRUE(noted());
  // Starts a new type-ahead line after the first was submitted; it must survive the answer below.
  rig.type("and 2");
  // After the guard keys answer it; once it is gone the type-ahead is back.
  rig.now += term::kDialogueGuard;
  rig.press(ch("2"));
  EXPECT_EQ(rig.events(), std::vector<InputEvent>{InputEvent::answer("2")});
  UiCommandSender(rig.ctx.commands).clear_question();
  // Answering alone does not remove the question: the clear command does, once a tick has read it,
  // and that tick also puts the saved line back.
  rig.app.on_tick(rig.now);
  EXPECT_EQ(rig.app.input(), "and 2");
  EXPECT_FALSE(noted());
  // Esc acts at once: it is never type-ahead.
  rig.show_now(deploy_question());
  rig.press(key(Key::escape));
  EXPECT_EQ(rig.events(), std::vector<InputEvent>{InputEvent::interrupt()});
}

// With 15 options "1" may still become 10 to 15, so it waits in the input for another digit or
// Enter. "2" cannot start a longer valid number and answers at once. "16" is out of range: the 6
// is dropped and the 1 stays.
TEST(ReplApp, DigitsGatherIntoOptionNumbers) {
  QuestionPromptView many;
  many.prompt = "Pick";
  many.total = 1;
  for (int i = 1; i <= 15; ++i)
    many.options.push_back({std::string("O") + std::to_string(i), std::to_string(i), std::nullopt, false});
  struct Case {
    std::string name;
    std::vector<KeyEvent> keys;
    std::vector<InputEvent> events;
    std::string input_after;
  };
  for (const auto& c : std::vector<Case>{
           {"one_two_is_twelve", {ch("1"), ch("2")}, {InputEvent::answer("12")}, ""},
           {"two_answers_at_once", {ch("2")}, {InputEvent::answer("2")}, ""},
           {"one_waits_for_enter", {ch("1")}, {}, "1"},
           {"one_enter", {ch("1"), key(Key::enter)}, {InputEvent::answer("1")}, ""},
           {"sixteen_is_ignored", {ch("1"), ch("6")}, {}, "1"},
           {"zero_is_ignored", {ch("0")}, {}, ""},
           {"digits_after_text_are_text", {ch("x"), ch("1")}, {}, "x1"},
       }) {
    Rig rig;
    rig.show(many);
    for (const auto& k : c.keys) rig.press(k);
    EXPECT_EQ(rig.events(), c.events) << c.name;
    EXPECT_EQ(rig.app.input(), c.input_after) << c.name;
  }
}

// On 12 rows the frame may take at most 11. The title and prompt stay in place while the options
// scroll under them, with arrow rows marking the options hidden above or below.
TEST(ReplApp, TallQuestionScrollsItsOptions) {
  QuestionPromptView many;
  many.title = "Numbers";
  many.prompt = "Pick";
  many.total = 1;
  for (int i = 1; i <= 15; ++i)
    many.options.push_back({std::string("O") + std::to_string(i), std::to_string(i), std::nullopt, false});
  Rig rig;
  rig.show(many);
  rig.app.set_screen_rows(12);
  auto plain = [](const Frame& f) {
    std::vector<std::string> rows;
    for (const auto& l : f.lines) {
      std::string out;
      for (std::size_t i = 0; i < l.size(); ++i) {
        // Skips a colour sequence from the escape byte through its closing "m"; the loop's own
        // increment then steps past the "m".
        if (l[i] == '\x1b') {
          while (i < l.size() && l[i] != 'm') ++i;
          continue;
        }
        out += l[i];
      }
      rows.push_back(out);
    }
    return rows;
  };
  auto rows = plain(rig.app.render(60));
  EXPECT_LE(rows.size(), 11u);
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0], "[Numbers]");
  EXPECT_EQ(rows[1], "1/1  Pick");
  EXPECT_EQ(rows[2], "> 1. O1");
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& r) { return r.find("↓ ") != std::string::npos; }));
  // Fourteen Downs from the first option reach the fifteenth.
  for (int i = 0; i < 14; ++i) rig.press(key(Key::down));
  rows = plain(rig.app.render(60));
  EXPECT_EQ(rows[1], "1/1  Pick");
  EXPECT_NE(rows[2].find("↑ "), std::string::npos);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& r) { return r == "> 15. O15"; }));
  // Eight bytes, not eight characters: two blanks plus two arrows of three UTF-8 bytes each.
  EXPECT_EQ(rows.back().substr(0, 8), "  ⏵⏵");
  // The cursor stays on the input row.
  auto frame = rig.app.render(60);
  // cursor_row indexes the frame's lines, so it must still point at the answer row after the
  // options were cut.
  EXPECT_EQ(plain(frame)[frame.cursor_row], "❓ ");
}

TEST(ReplApp, FooterFollowsTheModeAndTheClockWaitsForAnswers) {
  Rig rig;
  UiCommandSender(rig.ctx.commands).send(UiCommand::set_permission_mode("danger-full-access"));
  rig.app.on_tick(rig.now);
  // The footer text comes from the mode command read by the tick, not from the "workspace-write"
  // given at construction.
  EXPECT_NE(rig.app.render(80).lines.back().find("⏵⏵ danger-full-access · /help"), std::string::npos);
  // The turn starts at the same instant the question arrives, so no working time passes before the
  // clock stops.
  rig.ctx.spinner.start_turn_at(rig.now, "Thinking...", std::nullopt, std::nullopt);
  rig.show(deploy_question());
  EXPECT_TRUE(rig.ctx.spinner.clock_paused());
  // While the question waits, the spinner is hidden as well as stopped.
  EXPECT_EQ(spinner_line(rig.ctx.spinner, 0, rig.now), "");
  rig.now += 5s;
  UiCommandSender(rig.ctx.commands).clear_question();
  rig.app.on_tick(rig.now);
  EXPECT_FALSE(rig.ctx.spinner.clock_paused());
  // The question came at once and all the time since was spent waiting.
  EXPECT_NE(spinner_line(rig.ctx.spinner, 0, rig.now).find("(0.0s)"), std::string::npos);
}

TEST(ReplApp, QuestionBlockAndClear) {
  Rig rig;
  rig.type("draft");
  rig.show(deploy_question());
  EXPECT_EQ(rig.app.input(), "");
  auto frame = rig.app.render(40);
  std::string cyan = "\x1b[38;5;14m";
  std::vector<std::string> want = {cyan + "[Setup]\x1b[0m", cyan + "1/2  Deploy?\x1b[0m",
                                   cyan + "> 1. Yes recommended\x1b[0m", cyan + "  2. No - skip it\x1b[0m"};
  ASSERT_GE(frame.lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(frame.lines.begin(), frame.lines.begin() + 4), want);
  // The answer row comes below the options and carries its own prompt sign.
  EXPECT_EQ(frame.lines[5], "❓ ");
  auto q = deploy_question();
  // A total of 0 is shown as 1, so the heading reads "1/1", not "1/0". With the title gone, the
  // prompt moves up to the first row.
  q.total = 0;
  q.title.reset();
  rig.show(q);
  EXPECT_EQ(rig.app.render(40).lines[0], cyan + "1/1  Deploy?\x1b[0m");
  // Moves the highlight off the first option, so the last check proves that clearing resets it to
  // 0.
  rig.press(key(Key::down));
  UiCommandSender(rig.ctx.commands).clear_question();
  rig.app.on_tick(rig.now);
  EXPECT_FALSE(rig.app.question().has_value());
  EXPECT_EQ(rig.app.selected_option(), 0u);
}

TEST(ReplApp, TabCyclesAndTypingForgets) {
  Rig rig;
  rig.type("/he");
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    rig.press(key(Key::tab));
    seen.push_back(rig.app.input());
  }
  // Tab replaces the input with each match in turn. The third press wraps to the first match,
  // still based on "/he" and not on the text now shown.
  EXPECT_EQ(seen, (std::vector<std::string>{"/help", "/hello", "/help"}));
  // An edit drops the list of matches and keeps the completed text as ordinary input.
  rig.type("x");
  EXPECT_TRUE(rig.app.completions().empty());
  EXPECT_EQ(rig.app.input(), "/helpx");
  rig.press(key(Key::tab, {.shift = false, .alt = false, .ctrl = true}));
  EXPECT_EQ(rig.app.input(), "/helpx");
}

// A second Ctrl-C less than 800 ms after the first exits. At exactly 800 ms it counts as a first
// press again: it interrupts once more and prints a second hint.
TEST(ReplApp, CtrlCDoublePress) {
  struct Case {
    std::chrono::milliseconds gap;
    std::vector<InputEvent> events;
    std::size_t hints;
  };
  for (const auto& c : std::vector<Case>{{500ms, {InputEvent::interrupt(), InputEvent::exit()}, 1},
                                         {799ms, {InputEvent::interrupt(), InputEvent::exit()}, 1},
                                         {800ms, {InputEvent::interrupt(), InputEvent::interrupt()}, 2}}) {
    Rig rig;
    rig.type("abc");
    rig.press(ctrl('c'));
    EXPECT_EQ(rig.app.input(), "");
    rig.now += c.gap;
    rig.press(ctrl('c'));
    EXPECT_EQ(rig.events(), c.events) << c.gap.count();
    EXPECT_EQ(rig.app.take_printed().size(), c.hints) << c.gap.count();
  }
  Rig rig;
  rig.type("x");
  rig.press(key(Key::escape));
  // Ctrl-D exits on a single press, without the confirmation that Ctrl-C asks for.
  rig.press(ctrl('d'));
  EXPECT_EQ(rig.events(), (std::vector<InputEvent>{InputEvent::interrupt(), InputEvent::exit()}));
  EXPECT_TRUE(rig.app.should_exit());
}

TEST(ReplApp, TextInputEditing) {
  Rig rig;
  rig.type("ac");
  // The cursor goes between a and c, so typing gives "abc" with the cursor at column 2.
  rig.press(key(Key::left));
  rig.type("b");
  // Shift-Enter breaks the line at the cursor instead of submitting: "ab" and "c". Typing "de"
  // then gives "dec" with the cursor at column 2 again.
  rig.press(key(Key::enter, {.shift = true, .alt = false, .ctrl = false}));
  rig.type("de");
  rig.press(key(Key::up));  // no history: moves into the first line
  rig.press(key(Key::backspace));
  EXPECT_EQ(rig.app.input(), "a\ndec");  // Up went to column 2 of the first line
  // Ctrl-E goes to the end of the current line, not of the whole input, so "!" lands after the
  // "a".
  rig.press(ctrl('e'));
  rig.type("!");
  // A character with Alt held inserts nothing.
  rig.press(KeyEvent{Key::character, {.shift = false, .alt = true, .ctrl = false}, "z"});
  EXPECT_EQ(rig.app.input(), "a!\ndec");
}

TEST(ReplApp, TimerPrintsOutputAndJoinsStreamedText) {
  Rig rig;
  OutputSender out(rig.ctx.output_lines);
  out.write("Hel");
  out.write("lo\nwor");
  rig.app.on_tick(rig.now);
  // Only text up to a newline is printed for good. "Hel" and "lo" came in separate messages and
  // are joined into one line first.
  EXPECT_EQ(rig.app.take_printed(), std::vector<std::string>{"Hello"});
  EXPECT_EQ(rig.app.render(40).lines[0], "wor");  // the unfinished line stays live
  out.write("ld");
  // println is a line of its own, so it first completes the pending "wor" + "ld" as "world" and
  // then adds "next".
  out.println("next");
  UiCommandSender(rig.ctx.commands).set_status_line("done");
  rig.app.on_tick(rig.now);
  EXPECT_EQ(rig.app.take_printed(), (std::vector<std::string>{"world", "next"}));
  EXPECT_EQ(rig.app.status_line(), "done");
  EXPECT_EQ(rig.app.tick(), 2u);
}

TEST(OutputSenderTest, MessagesAndClosedChannel) {
  // The test reads this channel itself, so it sees messages exactly as the sender queued them.
  auto ch = std::make_shared<OutputChannel>(4);
  OutputSender out(ch);
  EXPECT_EQ(out.write("a\nb"), 3u);
  EXPECT_EQ(ch->try_recv()->text, "a\nb");
  out.println("x");
  EXPECT_EQ(*ch->try_recv(), (OutputMessage{"x", false}));
  // The byte 0xFF is not valid UTF-8 and is sent as the three-byte replacement character. The
  // count returned is still that of the caller's bytes, 2, not of the 4 bytes queued.
  EXPECT_EQ(out.write("\xff!"), 2u);
  EXPECT_EQ(ch->try_recv()->text, "\xEF\xBF\xBD!");
  ch->close();
  // After the close, write still reports all bytes taken, so a writer does not fail because the
  // interface has gone. Only line_sender tells its caller, by returning false.
  EXPECT_EQ(out.write("zz"), 2u);
  out.println("y");
  EXPECT_FALSE(out.line_sender()("q"));
  auto cmds = std::make_shared<CommandChannel>(1);
  cmds->close();
  UiCommandSender(cmds).set_status_line("s");  // returns normally
  UiCommandSender(cmds).clear_question();
}

// The unit is chosen before rounding: 999999 is below a million, so it stays in thousands and
// rounds up to "1000.0k". The last row is the largest 32-bit value.
TEST(FormatCompactTokens, Table) {
  struct Case {
    std::uint32_t n;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{0, "0"}, {999, "999"}, {1000, "1.0k"}, {1500, "1.5k"},
                                         {999999, "1000.0k"}, {1000000, "1.0M"}, {4294967295u, "4295.0M"}}) {
    EXPECT_EQ(format_compact_tokens(c.n), c.want) << c.n;
  }
}

TEST(SpinnerStateTest, StartTurnResets) {
  SpinnerState s;
  s.shared()->output_chars = 12345;
  s.shared()->reasoning = true;
  s.shared()->paused = true;
  // Copies share one state: the turn is started through the copy, and the checks read the result
  // through s.
  SpinnerState copy = s;
  copy.start_turn("L", std::nullopt, std::nullopt);
  EXPECT_EQ(s.shared()->output_chars.load(), 0u);
  EXPECT_FALSE(s.shared()->reasoning.load());
  EXPECT_FALSE(s.shared()->paused.load());
  EXPECT_TRUE(s.active().load());
  EXPECT_EQ(s.snapshot().label, "L");
}

// Tokens are estimated as a quarter of the characters, rounded down: 3999 gives 999 and 4000 gives
// 1.0k. With a budget the rest is timed from the average rate: 40000 characters are 10.0k tokens
// in 10 s, so the other 10.0k need ~10s. For 100.0k, 98000 tokens at 200 per second are 490 s,
// shown as ~8m. Past the budget the share stops at 100% and the time at 0.
TEST(SpinnerLine, Table) {
  struct Case {
    std::string name;
    double seconds;
    std::uint32_t u;
    std::optional<std::uint32_t> budget;
    bool reasoning;
    std::string want;
  };
  const std::string head = "⠹ 🦀 Thinking... [m1] ";
  for (const auto& c : std::vector<Case>{
           {"yellow", 3.5, 2000, std::nullopt, false, "\x1b[33m" + head + "(3.5s) ↓ 500 tokens\x1b[0m"},
           {"blue_early", 2.5, 2000, std::nullopt, false, "\x1b[34m" + head + "(2.5s) ↓ 500 tokens\x1b[0m"},
           {"no_tokens", 3.5, 0, std::nullopt, false, "\x1b[34m" + head + "(3.5s)\x1b[0m"},
           {"under_a_second", 0.5, 2000, std::nullopt, false, "\x1b[34m" + head + "(0.5s)\x1b[0m"},
           {"budget", 10, 40000, 20000u, false, "\x1b[33m" + head + "(10.0s) ↓ 10.0k / 20.0k (50%) ~10s\x1b[0m"},
           {"budget_minutes", 10, 8000, 100000u, false, "\x1b[33m" + head + "(10.0s) ↓ 2.0k / 100.0k (2%) ~8m\x1b[0m"},
           {"budget_over", 10, 100000, 20000u, false, "\x1b[33m" + head + "(10.0s) ↓ 25.0k / 20.0k (100%) ~0s\x1b[0m"},
           {"just_below_4000", 3.5, 3999, std::nullopt, false, "\x1b[33m" + head + "(3.5s) ↓ 999 tokens\x1b[0m"},
           {"at_4000", 3.5, 4000, std::nullopt, false, "\x1b[33m" + head + "(3.5s) ↓ 1.0k tokens\x1b[0m"},
           {"reasoning", 3.5, 2000, std::nullopt, true, "\x1b[34m◓ 🧠 Reasoning... [m1] (3.5s) ↓ 500 tokens\x1b[0m"},
       }) {
    SpinnerState s;
    auto t0 = Clock::time_point{} + 100s;
    // A fixed start time makes the elapsed seconds exact, whatever the speed of the test.
    s.start_turn_at(t0, "🦀 Thinking...", "m1", c.budget);
    s.shared()->output_chars = c.u;
    s.shared()->reasoning = c.reasoning;
    // A fractional duration does not convert to the clock's integer ticks implicitly, so the cast
    // is needed.
    auto now = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.seconds));
    // The first number picks the animation glyph: 42 gives the normal frame expected in head, 41
    // the one in the reasoning row.
    EXPECT_EQ(spinner_line(s, c.reasoning ? 41 : 42, now), c.want) << c.name;
  }
  SpinnerState s;
  s.start_turn("x", std::nullopt, std::nullopt);
  // Being paused and being inactive each hide the line on their own, so the two flags are tested
  // one after the other.
  s.shared()->paused = true;
  EXPECT_EQ(spinner_line(s, 0, Clock::now()), "");
  s.shared()->paused = false;
  s.active() = false;
  EXPECT_EQ(spinner_line(s, 0, Clock::now()), "");
}

TEST(SpinnerLine, WaitForTheUserHidesItAndStopsItsClock) {
  SpinnerState s;
  auto t0 = Clock::time_point{} + 100s;
  s.start_turn_at(t0, "🦀 Thinking...", std::nullopt, std::nullopt);
  // Held from 1 s to 6 s, so at 7 s the clock shows 7 - 5 = 2.0.
  s.shared()->hold(t0 + 1s);
  EXPECT_EQ(spinner_line(s, 0, t0 + 5s), "");
  s.shared()->release(t0 + 6s);
  // Two seconds of turn: one before the question, one after it.
  EXPECT_EQ(spinner_line(s, 0, t0 + 7s), "\x1b[34m⠋ 🦀 Thinking... (2.0s)\x1b[0m");
  // A second hold adds to the first.
  s.shared()->hold(t0 + 7s);
  s.shared()->release(t0 + 8s);
  EXPECT_EQ(spinner_line(s, 0, t0 + 9s), "\x1b[34m⠋ 🦀 Thinking... (3.0s)\x1b[0m");
  // A sub-agent's activity stands in for the label; a new turn forgets it.
  s.shared()->set_activity("Agent Explore · find it · bash");
  EXPECT_EQ(spinner_line(s, 0, t0 + 9s), "\x1b[34m⠋ Agent Explore · find it · bash (3.0s)\x1b[0m");
  // The new turn also drops the six held seconds: one second after its start it shows 1.0.
  s.start_turn_at(t0 + 10s, "🦀 Thinking...", std::nullopt, std::nullopt);
  EXPECT_EQ(spinner_line(s, 0, t0 + 11s), "\x1b[34m⠋ 🦀 Thinking... (1.0s)\x1b[0m");
}

// The same Screen is fed only the bytes of each draw, so it checks that incremental updates add up
// to the right picture, starting below a shell line that was already there.
TEST(InlineRendererTest, DiffsRowsAndPrintsAbove) {
  FakeTerminal io({}, 20);
  Screen screen(20);
  io.output = "$ velq\n";
  InlineRenderer r(io);
  Frame a{{"spin 1", "────", "❯ ab", "────", "footer"}, 2, 4};
  r.draw({}, a);
  screen.feed(io.output);
  EXPECT_EQ(screen.rows(), (std::vector<std::string>{"$ velq", "spin 1", "────", "❯ ab", "────", "footer"}));
  // The frame puts the cursor on its row 2; the shell line above moves that to screen row 3.
  EXPECT_EQ(screen.cursor_row(), 3u);
  EXPECT_EQ(screen.cursor_col(), 4u);

  // Same frame: nothing is written at all, not even the cursor's place.
  io.output.clear();
  r.draw({}, a);
  EXPECT_EQ(io.output, "");

  // One changed row: only it is erased and written.
  io.output.clear();
  Frame b = a;
  b.lines[0] = "spin 2";
  r.draw({}, b);
  // First and last match coincide, so there is no second erase; the screen check below shows that
  // the changed row was rewritten.
  EXPECT_EQ(io.output.find("\x1b[2K"), io.output.rfind("\x1b[2K"));
  screen.feed(io.output);
  EXPECT_EQ(screen.rows()[1], "spin 2");

  // Output above: scrollback grows, the live area follows, a shorter frame
  // leaves no stale rows.
  io.output.clear();
  Frame c{{"────", "❯ ", "────", "footer"}, 1, 2};
  // The embedded newline must become two scrollback rows, or the renderer would misjudge how far
  // the live area has moved.
  r.draw({"line one", "two\nlines"}, c);
  screen.feed(io.output);
  EXPECT_EQ(screen.rows(), (std::vector<std::string>{"$ velq", "line one", "two", "lines", "────", "❯", "────",
                                                     "footer"}));
  io.output.clear();
  Frame d{{"────", "❯ "}, 1, 2};
  r.draw({}, d);
  screen.feed(io.output);
  // Four rows of earlier text plus the two of the new frame: the old footer and lower rule are
  // gone.
  EXPECT_EQ(screen.rows().size(), 6u);
}

// Narrowing the window reflows the live area on the terminal (each full
// width rule takes two rows or more); the next frame erases all of it, so the
// spinner and status rows show once and the input row stays. Widening
// reflows nothing.
TEST(InlineRendererTest, RedrawsWholeAfterTheWidthChanged) {
  auto frame = [](std::size_t width, std::string spin) {
    std::string rule;
    // Appended once per column, because the rule sign takes several bytes in UTF-8 and cannot be
    // repeated as a single char.
    for (std::size_t i = 0; i < width; ++i) rule += "─";
    return Frame{{std::move(spin), "turn 1", rule, "❯ ab", rule, "footer"}, 3, 4, width};
  };
  // The first frame is drawn at 20 columns. At 12 its rules wrap to two rows and at 7 to three,
  // while the other rows are six columns or fewer and still fit; 30 is the widening case.
  for (std::size_t width : {12u, 7u, 30u}) {
    SCOPED_TRACE(width);
    FakeTerminal io({}, 20);
    Screen screen(20);
    io.output = "$ velq\n";
    InlineRenderer r(io);
    r.draw({}, frame(20, "spin 1"));
    screen.feed(io.output);
    // The reflow must come after the first draw is fed and before the second, as a resize between
    // two frames would.
    screen.reflow(width);
    io.output.clear();
    Frame now = frame(width, "spin 2");
    r.draw({}, now);
    screen.feed(io.output);
    std::vector<std::string> want{"$ velq"};
    want.insert(want.end(), now.lines.begin(), now.lines.end());
    EXPECT_EQ(screen.rows(), want);
    EXPECT_EQ(screen.cursor_row(), 4u);
    EXPECT_EQ(screen.cursor_col(), 4u);
  }
}

TEST(ReplLoop, TypesSubmitsAndExits) {
  // Each string is one piece of scripted input: a submitted line, a Tab completion that sends no
  // event, then two Ctrl-C bytes. The first interrupts and the second exits, which ends the loop.
  FakeTerminal io({"hi\r", std::string(FakeTerminal::kSilence), "/he\t", std::string(FakeTerminal::kSilence),
                   "\x03", "\x03"},
                  60);
  ReplContext ctx{std::make_shared<InputEventChannel>(kInputEventCapacity), "workspace-write",
                  std::make_shared<OutputChannel>(kOutputCapacity), std::make_shared<CommandChannel>(kCommandCapacity),
                  SpinnerState{}};
  // Separate handles to the channels, so their contents and closed state can be checked after the
  // loop has returned.
  auto events = ctx.input_events;
  auto out = ctx.output_lines;
  OutputSender(out).println("from the session");
  EXPECT_TRUE(run_repl_ui_with(io, ctx, "BANNER"));
  std::vector<InputEvent> got;
  while (auto e = events->recv()) got.push_back(*e);  // closed by the loop: ends
  EXPECT_EQ(got, (std::vector<InputEvent>{InputEvent::submit("hi"), InputEvent::interrupt(), InputEvent::exit()}));
  EXPECT_TRUE(out->is_closed());
  // The loop must give the terminal back in its normal mode when it ends.
  EXPECT_FALSE(io.in_raw);
  Screen screen(60);
  screen.feed(io.output);
  auto rows = screen.rows();
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0], "BANNER");
  EXPECT_EQ(rows[1], "❯ hi");
  // Looks for a row anywhere, since session output and hints have no fixed place between the echo
  // and the footer.
  auto has = [&](std::string_view s) { return std::find(rows.begin(), rows.end(), s) != rows.end(); };
  EXPECT_TRUE(has("from the session"));
  EXPECT_TRUE(has("  Press Ctrl-C again to exit"));
  EXPECT_TRUE(has("  ⏵⏵ workspace-write · /help · /exit to quit"));
}

// An open menu takes keys before the input line does. The filter "two" leaves m-two, whose index 1
// is sent as the reply, and the draft typed beforehand is untouched.
TEST(ReplApp, MenuTakesTheKeysAndAnswersOnItsChannel) {
  Rig rig;
  rig.type("draft");
  auto reply = std::make_shared<MenuReplyChannel>(1);
  UiCommandSender(rig.ctx.commands).send(UiCommand::show_menu({{"Select model", {"m-one", "m-two"}, 0, true}, reply}));
  rig.app.on_tick(rig.now);
  ASSERT_TRUE(rig.app.menu().has_value());
  auto frame = rig.app.render(40);
  EXPECT_NE(std::find(frame.lines.begin(), frame.lines.end(), "Select model"), frame.lines.end());
  // Esc, Enter and typed text are the menu's, not an interrupt or a submit.
  rig.type("two");
  rig.press(key(Key::enter));
  EXPECT_TRUE(rig.events().empty());
  EXPECT_FALSE(rig.app.menu().has_value());
  // The outer optional says whether a reply was received, the inner one whether an item was
  // chosen; a cancelled menu sends an empty inner value.
  EXPECT_EQ(reply->recv(), std::optional<std::optional<std::size_t>>(1));
  EXPECT_EQ(rig.app.input(), "draft");

  auto cancelled = std::make_shared<MenuReplyChannel>(1);
  UiCommandSender(rig.ctx.commands).send(UiCommand::show_menu({{"Pick", {"a"}, 0, false}, cancelled}));
  rig.app.on_tick(rig.now);
  rig.press(key(Key::escape));
  EXPECT_TRUE(rig.events().empty());
  EXPECT_EQ(cancelled->recv(), std::optional<std::optional<std::size_t>>(std::optional<std::size_t>{}));

  // A menu open when the view goes is answered as cancelled.
  auto left = std::make_shared<MenuReplyChannel>(1);
  {
    Rig gone;
    UiCommandSender(gone.ctx.commands).send(UiCommand::show_menu({{"Pick", {"a"}, 0, false}, left}));
    gone.app.on_tick(gone.now);
  }
  EXPECT_EQ(left->recv(), std::optional<std::optional<std::size_t>>(std::optional<std::size_t>{}));
}

// A terminal on which nobody types: every read waits its time-out.
class QuietTerminal final : public term::TerminalIo {
 public:
  term::ReadResult read(std::optional<std::chrono::milliseconds> timeout) override {
    // Waits at most 5 ms, even when the loop gives no time-out, so the loop comes round often
    // enough to notice a hand-over or a close.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(timeout.value_or(5ms), 5ms));
    return term::ReadResult::timeout();
  }
  bool write(std::string_view bytes) override {
    // Guards output while the interface thread writes; the test itself reads it only after joining
    // that thread.
    std::lock_guard lock(mutex);
    output.append(bytes);
    return true;
  }
  bool flush() override { return true; }
  std::size_t columns() const override { return 60; }
  bool is_terminal() const override { return true; }
  bool enter_raw_mode() override {
    ++raw_entered;
    in_raw = true;
    return true;
  }
  void leave_raw_mode() override { in_raw = false; }

  std::mutex mutex;
  std::string output;
  // Atomic because the test thread reads these two while the interface thread changes them.
  std::atomic<int> raw_entered{0};
  std::atomic<bool> in_raw{false};
};

TEST(ReplLoop, AHandoverSuspendsTheInterfaceAndItDrawsAfresh) {
  QuietTerminal io;
  ReplContext ctx{std::make_shared<InputEventChannel>(kInputEventCapacity), "workspace-write",
                  std::make_shared<OutputChannel>(kOutputCapacity), std::make_shared<CommandChannel>(kCommandCapacity),
                  SpinnerState{}};
  auto commands = ctx.commands;
  // Starts as true, so the later check passes only if the hand-over really saw raw mode switched
  // off.
  bool in_raw_during = true;
  std::thread ui([&] { EXPECT_TRUE(run_repl_ui_with(io, ctx, "BANNER")); });
  // Once the interface has drawn, take the terminal as the pager does.
  while (io.raw_entered.load() == 0) std::this_thread::sleep_for(1ms);
  // Raw mode is entered before anything is drawn, so this gives the loop time to put its first
  // frame on screen.
  std::this_thread::sleep_for(20ms);
  {
    // Its constructor makes the running interface let go of the terminal, and the end of the block
    // gives it back. The close is sent only after that, so the interface gets the terminal back
    // before it is told to end.
    term::Handover handover;
    in_raw_during = io.in_raw.load();
  }
  UiCommandSender(commands).close();
  // The thread uses io and ctx by reference, so it must finish before they are inspected or
  // destroyed.
  ui.join();
  EXPECT_FALSE(in_raw_during);
  EXPECT_EQ(io.raw_entered.load(), 2);  // taken back after the hand-over
  EXPECT_FALSE(io.in_raw.load());
  Screen screen(60);
  screen.feed(io.output);
  auto rows = screen.rows();
  // One live area on screen: the erased one was drawn again, not twice.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "  ⏵⏵ workspace-write · /help · /exit to quit"), 1);
}

TEST(ReplLoop, EndsWhenTheDispatcherClosesItsCommands) {
  // Only silence to read: without the close the loop would wait for keys.
  FakeTerminal io({std::string(FakeTerminal::kSilence), std::string(FakeTerminal::kSilence)}, 60);
  ReplContext ctx{std::make_shared<InputEventChannel>(kInputEventCapacity), "workspace-write",
                  std::make_shared<OutputChannel>(kOutputCapacity), std::make_shared<CommandChannel>(kCommandCapacity),
                  SpinnerState{}};
  OutputSender(ctx.output_lines).println("last words");
  // Both messages are queued before the loop starts, so it finds the close at once and must still
  // print the waiting output before it ends.
  UiCommandSender(ctx.commands).close();
  auto events = ctx.input_events;
  EXPECT_TRUE(run_repl_ui_with(io, ctx, "BANNER"));
  EXPECT_TRUE(events->is_closed());
  // An empty result from a closed channel means that nothing was left in it.
  EXPECT_FALSE(events->recv().has_value());  // no exit request of its own
  EXPECT_FALSE(io.in_raw);
  Screen screen(60);
  screen.feed(io.output);
  auto rows = screen.rows();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "last words"), rows.end());
}

}  // namespace
}  // namespace velq::repl_ui
