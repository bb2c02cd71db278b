// The activity line of a running turn: an animated frame, a label, the
// elapsed time, an estimate of the output streamed so far and, with a token
// budget, the progress towards it. The line turns yellow when output stops
// arriving for three seconds.
//
// A SpinnerHandle owns the line and its updater thread, which redraws it
// every 80 ms from shared atomics (output counter, reasoning and paused
// flags). Code that prints during the turn holds a SpinnerRef: it adds to the
// counter, sets the reasoning flag, and pauses the line around what it
// prints. Nothing is drawn when the output is not a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velq::render {

// Where the spinner writes. Write errors are ignored.
class SpinnerOutput {
 public:
  virtual ~SpinnerOutput() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual bool is_terminal() const = 0;
};

// Standard output, written unbuffered.
std::shared_ptr<SpinnerOutput> stdout_spinner_output();

struct SpinnerShared;

// The updater's notion of time.
class SpinnerClock {
 public:
  virtual ~SpinnerClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
  // The pause between redraws: `duration`, or less once `shared` is told
  // to stop, so that ending a turn does not wait out a tick. The default
  // is sleep_for (a test clock's time runs on its own).
  virtual void pause(std::chrono::milliseconds duration, SpinnerShared& shared) const;
};

std::shared_ptr<SpinnerClock> steady_spinner_clock();

// The values the updater thread shares with every holder of the spinner.
struct SpinnerShared {
  std::atomic<std::uint32_t> output_chars{0};  // characters of model output this turn
  std::atomic<bool> reasoning{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> stop{false};
  // While velq waits for the user the line is off and its clock stands
  // still: the time held by ended holds, and the start of the current one
  // (steady-clock nanoseconds; 0 while not held).
  std::atomic<std::int64_t> held_ns{0};
  std::atomic<std::int64_t> held_since_ns{0};

  bool held() const { return held_since_ns.load() != 0; }
  // The time held up to `now`, the current hold included.
  std::chrono::nanoseconds held_until(std::chrono::steady_clock::time_point now) const;
  void hold(std::chrono::steady_clock::time_point now);
  void release(std::chrono::steady_clock::time_point now);
  void reset_hold() {
    held_ns.store(0);
    held_since_ns.store(0);
  }
  // What a running sub-agent does, shown in place of the label; empty: the
  // label.
  void set_activity(std::string text) {
    std::lock_guard lock(activity_mu);
    activity = std::move(text);
  }
  std::string current_activity() {
    std::lock_guard lock(activity_mu);
    return activity;
  }
  std::mutex activity_mu;
  std::string activity;
  // Set `stop` under `wake_mu`, then notify `wake`: wakes a pausing updater.
  std::mutex wake_mu;
  std::condition_variable wake;
};

// The redrawable single line. Draws only on a terminal and never after
// finish_and_clear; a paused spinner's redraws are dropped.
class SpinnerBar {
 public:
  // A hidden bar never draws.
  SpinnerBar(std::shared_ptr<SpinnerOutput> output, bool hidden);

  // Replaces the line with `message` unless `paused` is set.
  void set_message(std::string_view message, const std::atomic<bool>& paused);
  // Erases the line (when one may be drawn) and stops drawing.
  void finish_and_clear();
  // Erases the line so that others can print.
  void clear_line();
  // Writes through the bar's lock, so no redraw lands inside `bytes`.
  void write(std::string_view bytes);

 private:
  std::mutex mu_;
  std::shared_ptr<SpinnerOutput> output_;
  bool draws_ = false;
  bool finished_ = false;
};

inline constexpr std::chrono::milliseconds kSpinnerTick{80};

// The updater's state across passes and the line of one pass.
class SpinnerUpdater {
 public:
  SpinnerUpdater(std::string label, std::optional<std::string> detail, std::optional<std::uint32_t> budget,
                 std::chrono::steady_clock::time_point start);

  // One pass at `now`: nothing while paused (the frame does not advance),
  // else the coloured message to draw. `held` is the time the turn waited
  // for the user, which the elapsed time leaves out.
  std::optional<std::string> pass(std::chrono::steady_clock::time_point now, std::uint32_t output_chars,
                                  bool reasoning, bool paused, std::chrono::nanoseconds held = {},
                                  std::string_view activity = {});

 private:
  std::string label_;
  std::optional<std::string> detail_;
  std::optional<std::uint32_t> budget_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t tick_ = 0;
  std::uint32_t last_count_ = 0;
  std::chrono::steady_clock::time_point stall_;
  bool was_paused_ = false;
};

class SpinnerRef {
 public:
  // Over an interface's own counter and flags: never draws, pausing only
  // sets the flag.
  static SpinnerRef detached(std::shared_ptr<SpinnerShared> shared);

  // Stops the line from drawing and erases it so the caller can print.
  void pause() const;
  // Lets the line draw again.
  void resume() const;
  // pause, the action, resume.
  void suspend(const std::function<void()>& action) const;
  // Prints `line` and a line feed with the spinner paused around it.
  void print_line(std::string_view line) const;
  // velq waits for the user (a permission question, a menu, a typed
  // answer) from hold_for_user to release_for_user: the line is off and
  // its clock stops. A second hold before the release changes nothing.
  void hold_for_user() const;
  void release_for_user() const;

  void add_output_chars(std::uint32_t chars) const;
  void set_reasoning(bool reasoning) const;
  // A running sub-agent's activity replaces the label; empty restores it.
  void set_activity(std::string text) const;

  const std::shared_ptr<SpinnerShared>& shared() const { return shared_; }

 private:
  friend class SpinnerHandle;
  SpinnerRef(std::shared_ptr<SpinnerShared> shared, std::shared_ptr<SpinnerBar> bar, bool quiet)
      : shared_(std::move(shared)), bar_(std::move(bar)), quiet_(quiet) {}

  std::shared_ptr<SpinnerShared> shared_;
  std::shared_ptr<SpinnerBar> bar_;
  bool quiet_ = false;
};

class SpinnerHandle {
 public:
  // Shows the spinner on standard output and starts its updater thread.
  SpinnerHandle(std::string_view label, std::optional<std::string_view> detail,
                std::optional<std::uint32_t> budget);
  SpinnerHandle(std::string_view label, std::optional<std::string_view> detail,
                std::optional<std::uint32_t> budget, std::shared_ptr<SpinnerOutput> output,
                std::shared_ptr<SpinnerClock> clock);
  SpinnerHandle(const SpinnerHandle&) = delete;
  SpinnerHandle& operator=(const SpinnerHandle&) = delete;
  // Ends the spinner like clear() when it still runs.
  ~SpinnerHandle();

  // Ends the spinner, then prints "✘ message" in red and a line feed.
  void fail(std::string_view message);
  // Ends the spinner without a trace.
  void clear();
  // Tells the updater to stop without waiting for it, so that its wake-up
  // overlaps other work; clear() or fail() then end the spinner as before.
  void request_stop();

  // A reference for the code that prints during the turn.
  SpinnerRef ref() const { return SpinnerRef(shared_, bar_, false); }

 private:
  void end();

  std::shared_ptr<SpinnerShared> shared_;
  std::shared_ptr<SpinnerBar> bar_;
  std::shared_ptr<SpinnerOutput> output_;
  std::optional<std::thread> updater_;
};

}  // namespace velq::render
