/*
 * Table-driven tests for a keyboard menu and for lending the terminal between owners. The menu
 * tests feed key events to on_key, keep the last Step and compare chosen() with an index into the
 * unfiltered item list, or compare lines() with exact rows including their escape codes. The
 * hand-over test registers recording owners that share one log, so the order of release and
 * reclaim calls can be checked as a single sequence. Nothing here touches a real terminal.
 */
#include "cli/term/menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/term/handover.h"

namespace velq::term {
namespace {

KeyEvent menu_char(std::string c) { return {Key::character, {}, std::move(c)}; }
KeyEvent menu_key(Key k) { return {k, {}, ""}; }
// Ctrl-C is a character event with text "c" and the ctrl flag set, not the control byte, so only
// the flag tells it from typed text.
KeyEvent menu_ctrl(char c) { return {Key::character, {.shift = false, .alt = false, .ctrl = true}, std::string(1, c)}; }

// "alpha" and "alphabet" share a prefix but sit at 0 and 3, so a filtered row number differs from
// the original index.
const std::vector<std::string> kItems{"alpha", "beta", "gamma", "alphabet"};

// Typing "al" leaves alpha (0) and alphabet (3); one Down and Enter must give 3, the original
// index, not row 1. With the filter on, q and j are text and the step stays Pending, while Ctrl-C
// still cancels. Enter with no matching item cancels instead of choosing.
TEST(Menu, KeysChooseOrCancel) {
  struct Case {
    std::string name;
    bool filter;
    std::size_t preselected;
    std::vector<KeyEvent> keys;
    Menu::Step last;
    std::optional<std::size_t> chosen;
  };
  for (const auto& c : std::vector<Case>{
           {"enter_takes_preselected", false, 2, {menu_key(Key::enter)}, Menu::Step::Chosen, 2},
           {"down_up_enter_under_cursor",
            false,
            0,
            {menu_key(Key::down), menu_key(Key::up), menu_key(Key::enter)},
            Menu::Step::Chosen,
            0},
           {"down_stops_at_last", false, 3, {menu_key(Key::down), menu_key(Key::enter)}, Menu::Step::Chosen, 3},
           {"j_k_move_plain",
            false,
            0,
            {menu_char("j"), menu_char("j"), menu_char("k"), menu_key(Key::enter)},
            Menu::Step::Chosen,
            1},
           {"esc_cancels", false, 0, {menu_key(Key::escape)}, Menu::Step::Cancelled, std::nullopt},
           {"q_cancels_plain", false, 0, {menu_char("q")}, Menu::Step::Cancelled, std::nullopt},
           {"ctrl_c_cancels", true, 0, {menu_ctrl('c')}, Menu::Step::Cancelled, std::nullopt},
           {"filter_narrows", true, 0, {menu_char("b"), menu_char("e"), menu_key(Key::enter)}, Menu::Step::Chosen, 1},
           {"filter_then_down",
            true,
            0,
            {menu_char("a"), menu_char("l"), menu_key(Key::down), menu_key(Key::enter)},
            Menu::Step::Chosen,
            3},
           {"q_j_go_to_the_filter", true, 0, {menu_char("q"), menu_char("j")}, Menu::Step::Pending, std::nullopt},
           {"no_match_enter_cancels",
            true,
            0,
            {menu_char("z"), menu_key(Key::enter)},
            Menu::Step::Cancelled,
            std::nullopt},
           {"backspace_widens",
            true,
            0,
            {menu_char("z"), menu_key(Key::backspace), menu_key(Key::enter)},
            Menu::Step::Chosen,
            0},
           {"paste_filters", true, 0, {{Key::paste, {}, "gam"}, menu_key(Key::enter)}, Menu::Step::Chosen, 2},
       }) {
    Menu menu({"Pick", kItems, c.preselected, c.filter});
    Menu::Step step = Menu::Step::Pending;
    // Only the step of the last key is kept, so each case ends with the key whose effect it
    // checks.
    for (const auto& k : c.keys) step = menu.on_key(k);
    EXPECT_EQ(step, c.last) << c.name;
    EXPECT_EQ(menu.chosen(), c.chosen) << c.name;
  }
}

TEST(Menu, LinesShowPromptFilterAndHighlight) {
  Menu menu({"Pick", kItems, 1, true});
  EXPECT_EQ(menu.lines(),
            (std::vector<std::string>{"Pick", "> ", "  alpha", "\x1b[1m❯ beta\x1b[0m", "  gamma", "  alphabet"}));
  menu.on_key(menu_char("x"));
  EXPECT_EQ(menu.lines(), (std::vector<std::string>{"Pick", "> x", "  \x1b[2m(no matches)\x1b[0m"}));
  // Without a filter there is no "> " row: the items follow the prompt directly.
  Menu plain({"Pick", {"one", "two"}, 0, false});
  EXPECT_EQ(plain.lines(), (std::vector<std::string>{"Pick", "\x1b[1m❯ one\x1b[0m", "  two"}));
}

TEST(Menu, LongListsScrollWithTheCursor) {
  std::vector<std::string> items;
  for (int i = 0; i < 20; ++i) items.push_back("item" + std::to_string(i));
  Menu menu({"Pick", items, 15, false});
  auto lines = menu.lines();
  // The extra row is the prompt. With the cursor on item15 as the bottom row and item4 at the top,
  // the window holds 15 - 4 + 1 = 12 items.
  ASSERT_EQ(lines.size(), 1 + Menu::kVisibleRows);
  EXPECT_EQ(lines.back(), "\x1b[1m❯ item15\x1b[0m");
  EXPECT_EQ(lines[1], "  item4");
}

// Records what the owners were asked, in order.
class Recorder final : public TerminalOwner {
 public:
  Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  void release() override { log_.push_back(name_ + " release"); }
  void reclaim() override { log_.push_back(name_ + " reclaim"); }

 private:
  std::string name_;
  // Held by reference, so the log must outlive each Recorder that writes to it.
  std::vector<std::string>& log_;
};

TEST(Handover, ReleasesNewestFirstReclaimsOldestFirstOnlyWhenOutermost) {
  std::vector<std::string> log;
  {
    Handover nobody;  // no owner: nothing happens
  }
  EXPECT_TRUE(log.empty());
  OwnerRegistration hold(std::make_shared<Recorder>("hold", log));
  {
    OwnerRegistration monitor(std::make_shared<Recorder>("monitor", log));
    // Declared after the monitor's registration, so it is destroyed first and the monitor is still
    // registered when the terminal is reclaimed.
    Handover outer;
    {
      Handover inner;  // a menu inside a prompt: the terminal is already free
      log.push_back("inner reads");
    }
    log.push_back("outer reads");
  }
  // The monitor has gone; the hold alone is asked.
  int result = with_terminal([&] {
    log.push_back("action");
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(log,
            (std::vector<std::string>{"monitor release", "hold release", "inner reads", "outer reads", "hold reclaim",
                                      "monitor reclaim", "hold release", "action", "hold reclaim"}));
}

}  // namespace
}  // namespace velq::term
