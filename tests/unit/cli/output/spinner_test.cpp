// The spinner's line per pass, and the handle's thread, pause and end.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/render/spinner.h"

namespace velq::render {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives the spinner at two levels. SpinnerUpdater is called directly with chosen times, so the
// drawn text can be compared exactly without a thread. SpinnerHandle runs its real thread against
// FakeOutput, which records the writes, and FakeClock, which makes 80 ms of spinner time pass in
// about 1 ms. SpinnerRef changes the counters and flags that the thread reads, so those tests poll
// for a result or wait a little before checking that nothing more was written.
const Clock::time_point kStart{};

std::string blue(const std::string& line) { return "\x1b[34m" + line + "\x1b[0m"; }
std::string yellow(const std::string& line) { return "\x1b[33m" + line + "\x1b[0m"; }

// Tokens are characters divided by four, so 2000 characters show as 500 and 3 show as 0. The
// estimate uses the average rate: 10.0k tokens in 10 s leave 10.0k of the budget, hence ~10s,
// while 2.0k in 6 s leave 198.0k, about 594 s, shown as ~10m. Past the budget the percentage stops
// at 100 and the estimate at zero. At exactly 5 s there is still no estimate.
TEST(SpinnerLine, OutputPart) {
  struct Case {
    std::optional<std::uint32_t> budget;
    std::uint32_t chars;
    std::chrono::milliseconds at;
    std::string expected;
  } cases[] = {
      {std::nullopt, 2000, 500ms, "⠋ Thinking (0.5s)"},  // the first second shows no output part
      {std::nullopt, 0, 2000ms, "⠋ Thinking (2.0s)"},
      {std::nullopt, 2000, 1000ms, "⠋ Thinking (1.0s) ↓ 500 tokens"},
      {std::nullopt, 4000, 1000ms, "⠋ Thinking (1.0s) ↓ 1.0k tokens"},
      {20000, 40000, 10000ms, "⠋ Thinking (10.0s) ↓ 10.0k / 20.0k (50%) ~10s"},
      {1000, 10000, 6000ms, "⠋ Thinking (6.0s) ↓ 2.5k / 1.0k (100%) ~0s"},
      {200000, 8000, 6000ms, "⠋ Thinking (6.0s) ↓ 2.0k / 200.0k (1%) ~10m"},
      {20000, 40000, 5000ms, "⠋ Thinking (5.0s) ↓ 10.0k / 20.0k (50%)"},  // no estimate before 5 s
      {0, 3, 2000ms, "⠋ Thinking (2.0s) ↓ 0 / 0 (100%)"},
  };
  for (const auto& c : cases) {
    SpinnerUpdater u("Thinking", std::nullopt, c.budget, kStart);
    EXPECT_EQ(u.pass(kStart + c.at, c.chars, false, false), blue(c.expected)) << c.expected;
  }
}

// Both frame sets share one counter. The three drawn passes use frames 0 to 2, so reasoning begins
// at its own frame 3 and then wraps to its first. Reasoning replaces the label but keeps the
// detail.
TEST(SpinnerLine, FramesDetailAndReasoning) {
  SpinnerUpdater u("Working", std::string("turn 3"), std::nullopt, kStart);
  EXPECT_EQ(u.pass(kStart, 0, false, false), blue("⠋ Working [turn 3] (0.0s)"));
  EXPECT_EQ(u.pass(kStart + 80ms, 0, false, false), blue("⠙ Working [turn 3] (0.1s)"));
  // While paused nothing is drawn and the frame does not advance.
  EXPECT_EQ(u.pass(kStart + 160ms, 0, false, true), std::nullopt);
  EXPECT_EQ(u.pass(kStart + 240ms, 0, false, false), blue("⠹ Working [turn 3] (0.2s)"));
  EXPECT_EQ(u.pass(kStart + 320ms, 0, true, false), blue("◒ 🧠 Reasoning... [turn 3] (0.3s)"));
  EXPECT_EQ(u.pass(kStart + 400ms, 0, true, false), blue("◐ 🧠 Reasoning... [turn 3] (0.4s)"));
}

TEST(SpinnerLine, StallTurnsYellow) {
  SpinnerUpdater u("W", std::nullopt, std::nullopt, kStart);
  EXPECT_EQ(u.pass(kStart + 1s, 40, false, false), blue("⠋ W (1.0s) ↓ 10 tokens"));
  // The count last changed at 1 s, so 3.9 s is 2.9 s of silence and stays blue; 4 s reaches the
  // limit of three seconds exactly and turns yellow.
  EXPECT_EQ(u.pass(kStart + 3900ms, 40, false, false), blue("⠙ W (3.9s) ↓ 10 tokens"));
  EXPECT_EQ(u.pass(kStart + 4s, 40, false, false), yellow("⠹ W (4.0s) ↓ 10 tokens"));
  // Reasoning stays blue however long output has stopped.
  EXPECT_EQ(u.pass(kStart + 5s, 40, true, false), blue("◒ 🧠 Reasoning... (5.0s) ↓ 10 tokens"));
  // The next change turns it blue again.
  EXPECT_EQ(u.pass(kStart + 6s, 44, false, false), blue("⠼ W (6.0s) ↓ 11 tokens"));
  EXPECT_EQ(u.pass(kStart + 9s, 44, false, false), yellow("⠴ W (9.0s) ↓ 11 tokens"));
  // A pause and its end restart the three seconds.
  EXPECT_EQ(u.pass(kStart + 10s, 44, false, true), std::nullopt);
  EXPECT_EQ(u.pass(kStart + 11s, 44, false, false), blue("⠦ W (11.0s) ↓ 11 tokens"));
  EXPECT_EQ(u.pass(kStart + 14s, 44, false, false), yellow("⠧ W (14.0s) ↓ 11 tokens"));
}

// The spinner thread writes while the test thread reads, so the list is guarded by the mutex.
class FakeOutput final : public SpinnerOutput {
 public:
  explicit FakeOutput(bool terminal) : terminal_(terminal) {}
  void write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(bytes);
  }
  bool is_terminal() const override { return terminal_; }
  // Returns a copy, so a test can walk the list while the thread keeps appending.
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Polls for at least two seconds of sleep before giving up. The lock is taken inside writes()
  // and is free during the sleep, so the spinner thread can get its write in.
  bool wait_for_writes(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (writes().size() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  bool terminal_;
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// Time moves 80 ms per updater sleep; the real sleep is short.
class FakeClock final : public SpinnerClock {
 public:
  Clock::time_point now() const override { return Clock::time_point(Clock::duration(now_.load())); }
  void sleep_for(std::chrono::milliseconds d) const override {
    // Fake time moves by the full requested delay, whatever the real sleep takes, so the second
    // draw always reads 0.1s.
    now_ += std::chrono::duration_cast<Clock::duration>(d).count();
    std::this_thread::sleep_for(1ms);
  }

 private:
  // Mutable because sleep_for is const in the interface, and atomic because now() may be called
  // from a different thread than the one sleeping.
  mutable std::atomic<Clock::rep> now_{0};
};

TEST(SpinnerHandle, DrawsThenFailsWithNothingAfter) {
  auto out = std::make_shared<FakeOutput>(true);
  SpinnerHandle spinner("Thinking", std::nullopt, std::nullopt, out, std::make_shared<FakeClock>());
  ASSERT_TRUE(out->wait_for_writes(2));
  auto early = out->writes();
  EXPECT_EQ(early[0], "\r\x1b[2K\x1b[34m⠋ Thinking (0.0s)\x1b[0m");
  EXPECT_EQ(early[1], "\r\x1b[2K\x1b[34m⠙ Thinking (0.1s)\x1b[0m");
  spinner.fail("⏹ Cancelled");
  auto writes = out->writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[writes.size() - 2], "\r\x1b[2K");
  EXPECT_EQ(writes.back(), "\x1b[31m✘ ⏹ Cancelled\x1b[0m\n");
  // A thread still running would pass about twenty times in this wait, so an unchanged count shows
  // that fail() stopped it.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(out->writes().size(), writes.size());
  // A second end finds no thread; fail still prints.
  spinner.clear();
  spinner.fail("again");
  EXPECT_EQ(out->writes().back(), "\x1b[31m✘ again\x1b[0m\n");
}

TEST(SpinnerHandle, PauseClearsAndStopsRedraws) {
  auto out = std::make_shared<FakeOutput>(true);
  SpinnerHandle spinner("W", std::nullopt, std::nullopt, out, std::make_shared<FakeClock>());
  SpinnerRef ref = spinner.ref();
  ASSERT_TRUE(out->wait_for_writes(1));
  ref.pause();
  // Holds only if no draw is under way once pause() returns; a late one would replace the erase as
  // the last write.
  std::size_t at_pause = out->writes().size();
  EXPECT_EQ(out->writes().back(), "\r\x1b[2K");
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(out->writes().size(), at_pause);  // no redraw while paused
  ref.print_line("progress line");
  // Pausing again before the snapshot means that one write more than its size can come only after
  // resume().
  ref.pause();
  auto writes = out->writes();
  EXPECT_NE(std::find(writes.begin(), writes.end(), "progress line\n"), writes.end());
  ref.resume();
  ASSERT_TRUE(out->wait_for_writes(writes.size() + 1));
  spinner.clear();
  EXPECT_EQ(out->writes().back(), "\r\x1b[2K");
  // References stay valid after the end; pausing only erases the line.
  ref.pause();
  EXPECT_EQ(out->writes().back(), "\r\x1b[2K");
}

TEST(SpinnerHandle, SharedCountersReachTheLine) {
  auto out = std::make_shared<FakeOutput>(true);
  auto clock = std::make_shared<FakeClock>();
  SpinnerHandle spinner("W", std::nullopt, std::nullopt, out, clock);
  SpinnerRef ref = spinner.ref();
  // 4000 characters give 1.0k tokens, but the output part needs a full second of fake time, which
  // is 13 sleeps of 80 ms.
  ref.add_output_chars(4000);
  ref.set_reasoning(true);
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; ++i) {
    for (const auto& w : out->writes()) seen = seen || (w.find("🧠 Reasoning...") != std::string::npos && w.find("↓ 1.0k tokens") != std::string::npos);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(seen);
  spinner.clear();
}

TEST(SpinnerHandle, NothingDrawnOffTerminal) {
  auto out = std::make_shared<FakeOutput>(false);
  {
    SpinnerHandle spinner("W", std::nullopt, std::nullopt, out, std::make_shared<FakeClock>());
    spinner.ref().pause();
    std::this_thread::sleep_for(20ms);
    spinner.ref().resume();
    std::this_thread::sleep_for(20ms);
    spinner.fail("failed");
  }
  EXPECT_EQ(out->writes(), std::vector<std::string>{"\x1b[31m✘ failed\x1b[0m\n"});
}

TEST(SpinnerRef, DetachedOnlySetsTheFlag) {
  auto shared = std::make_shared<SpinnerShared>();
  SpinnerRef ref = SpinnerRef::detached(shared);
  ref.pause();
  EXPECT_TRUE(shared->paused.load());
  ref.add_output_chars(7);
  EXPECT_EQ(shared->output_chars.load(), 7u);
  bool ran = false;
  // The flag was already set by pause() above, yet it is false afterwards: suspend clears it and
  // does not restore the earlier state.
  ref.suspend([&] { ran = shared->paused.load(); });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(shared->paused.load());
}

}  // namespace
}  // namespace velq::render
