/*
 * Draws an animated activity line from a background thread while other work goes on. On each tick
 * the thread started by SpinnerHandle reads the flags and counters in SpinnerShared, lets
 * SpinnerUpdater build a line from them and gives it to SpinnerBar, which writes under its own
 * lock. SpinnerRef changes the same shared state from elsewhere, to pause the line, hold it during
 * a question or print above it. Ending must stop and join the thread before the line is erased.
 */
#include "cli/render/spinner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "cli/render/markdown.h"
#include "cli/render/neutralize.h"

namespace velq::render {
namespace {

// Returns to the first column and erases the line, so that a redraw replaces the old text in
// place.
constexpr std::string_view kClearLine = "\r\x1b[2K";
// The lengths of both frame tables are repeated as the divisors 10 and 4 in SpinnerUpdater::pass,
// so they must change together.
constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr const char* kReasoningFrames[] = {"◐", "◓", "◑", "◒"};

class StdoutOutput final : public SpinnerOutput {
 public:
  // A write may take only part of the bytes, so the rest is sent again, and an interrupted call is
  // repeated. Any other failure silently drops what is left.
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  bool is_terminal() const override { return ::isatty(STDOUT_FILENO) == 1; }
};

class SteadyClock final : public SpinnerClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) const override { std::this_thread::sleep_for(duration); }
  // Waits on the condition variable instead of sleeping, so that a stop ends the tick early. The
  // predicate is also checked before waiting, which covers a stop that was set first.
  void pause(std::chrono::milliseconds duration, SpinnerShared& shared) const override {
    std::unique_lock lock(shared.wake_mu);
    shared.wake.wait_for(lock, duration, [&] { return shared.stop.load(); });
  }
};

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::shared_ptr<SpinnerOutput> stdout_spinner_output() { return std::make_shared<StdoutOutput>(); }
std::shared_ptr<SpinnerClock> steady_spinner_clock() { return std::make_shared<SteadyClock>(); }

// ---- bar ----

SpinnerBar::SpinnerBar(std::shared_ptr<SpinnerOutput> output, bool hidden)
    : output_(std::move(output)), draws_(!hidden && output_ && output_->is_terminal()) {}

// A line that may not be drawn is dropped, not queued. No line feed is written, so the cursor
// stays on the line for the next redraw to erase.
void SpinnerBar::set_message(std::string_view message, const std::atomic<bool>& paused) {
  std::lock_guard lock(mu_);
  if (!draws_ || finished_ || paused.load()) return;
  std::string line(kClearLine);
  line += message;
  output_->write(line);
}

// Later calls write nothing, which lets the handle's destructor follow an explicit end.
void SpinnerBar::finish_and_clear() {
  std::lock_guard lock(mu_);
  if (draws_ && !finished_) output_->write(kClearLine);
  finished_ = true;
}

void SpinnerBar::clear_line() {
  std::lock_guard lock(mu_);
  if (draws_) output_->write(kClearLine);
}

// Unlike the drawing calls this also writes when the output is no terminal or the bar has
// finished, so printed lines and failure messages still get through.
void SpinnerBar::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (output_) output_->write(bytes);
}

// ---- updater ----

SpinnerUpdater::SpinnerUpdater(std::string label, std::optional<std::string> detail,
                               std::optional<std::uint32_t> budget, std::chrono::steady_clock::time_point start)
    : label_(std::move(label)), detail_(std::move(detail)), budget_(budget), start_(start), stall_(start) {}

std::optional<std::string> SpinnerUpdater::pass(std::chrono::steady_clock::time_point now, std::uint32_t count,
                                                bool reasoning, bool paused, std::chrono::nanoseconds held,
                                                std::string_view activity) {
  // Leaves the frame counter alone, so the animation continues where it stopped.
  if (paused) {
    was_paused_ = true;
    return std::nullopt;
  }
  // Restarts the stall timer, so that the time spent paused does not count as silence.
  if (was_paused_) {
    stall_ = now;
    was_paused_ = false;
  }
  // Reasoning takes precedence over an activity, and an activity over the label.
  std::string line = reasoning          ? fmt::format("{} 🧠 Reasoning...", kReasoningFrames[tick_ % 4])
                     : !activity.empty() ? fmt::format("{} {}", kFrames[tick_ % 10], neutralize(activity, LineBreaks::visible))
                                         : fmt::format("{} {}", kFrames[tick_ % 10], label_);
  if (detail_ && activity.empty()) line += fmt::format(" [{}]", *detail_);
  // Time held for the user is not counted: 10 seconds after the start with 4 held shows 6.0s.
  double elapsed = std::max(0.0, seconds_between(start_, now) - std::chrono::duration<double>(held).count());
  line += fmt::format(" ({:.1f}s)", elapsed);

  // The count is divided by four as an estimate of tokens, and nothing is shown for the first
  // second.
  if (count > 0 && elapsed >= 1.0) {
    std::uint32_t tokens = count / 4;
    if (budget_) {
      // A zero budget shows as 100% instead of dividing by zero, and going over the budget stays
      // at 100%.
      double percent = *budget_ == 0 ? 100.0 : std::min(static_cast<double>(tokens) / *budget_ * 100.0, 100.0);
      line += fmt::format(" ↓ {} / {} ({:.0f}%)", format_compact_tokens(tokens), format_compact_tokens(*budget_),
                          percent);
      // The estimate waits for enough output to give a steady rate. With 2000 tokens after 10
      // seconds the rate is 200 per second, so a budget of 8000 leaves 6000 and shows ~30s. The
      // comparison avoids an unsigned wrap once the budget is passed.
      if (tokens >= 2000 && elapsed > 5.0) {
        double rate = tokens / elapsed;
        double left = (*budget_ > tokens ? static_cast<double>(*budget_ - tokens) : 0.0) / rate;
        line += left >= 60 ? fmt::format(" ~{:.0f}m", left / 60) : fmt::format(" ~{:.0f}s", left);
      }
    } else if (count < 4000) {
      // Exact below 1000 tokens: a count of 3999 shows 999 tokens, and 4000 shows 1.0k.
      line += fmt::format(" ↓ {} tokens", tokens);
    } else {
      line += fmt::format(" ↓ {:.1f}k tokens", tokens / 1000.0);
    }
  }

  if (count != last_count_) {
    stall_ = now;
    last_count_ = count;
  }
  // The line turns from blue to yellow after 3 seconds without a change in the count, but not
  // before the first output or during reasoning.
  bool stalled = count > 0 && !reasoning && seconds_between(stall_, now) >= 3.0;
  ++tick_;
  return fmt::format("\x1b[{}m{}\x1b[0m", stalled ? "33" : "34", line);
}

// ---- holds ----

namespace {
std::int64_t steady_ns(std::chrono::steady_clock::time_point t) {
  // Never 0, which means "not held".
  return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
}  // namespace

// Adds the hold still running to the finished ones: 3 seconds finished and one begun 2 seconds ago
// give 5.
std::chrono::nanoseconds SpinnerShared::held_until(std::chrono::steady_clock::time_point now) const {
  std::int64_t total = held_ns.load();
  if (std::int64_t since = held_since_ns.load(); since != 0) total += std::max<std::int64_t>(0, steady_ns(now) - since);
  return std::chrono::nanoseconds(total);
}

// The exchange succeeds only when no hold is running, so a second call keeps the first start time.
// Holds do not nest, and one release ends them.
void SpinnerShared::hold(std::chrono::steady_clock::time_point now) {
  std::int64_t none = 0;
  held_since_ns.compare_exchange_strong(none, steady_ns(now));
}

void SpinnerShared::release(std::chrono::steady_clock::time_point now) {
  // Taking the start time and clearing it in one step means a hold is added only once, and a
  // release without a hold adds nothing.
  std::int64_t since = held_since_ns.exchange(0);
  if (since != 0) held_ns.fetch_add(std::max<std::int64_t>(0, steady_ns(now) - since));
}

// ---- references ----

SpinnerRef SpinnerRef::detached(std::shared_ptr<SpinnerShared> shared) {
  // The bar has no output, so this reference changes the shared state but writes nothing.
  return SpinnerRef(std::move(shared), std::make_shared<SpinnerBar>(nullptr, true), true);
}

void SpinnerRef::pause() const {
  shared_->paused.exchange(true);
  // The bar checks the flag under its lock, so once the line is erased here
  // no redraw can bring it back until resume.
  if (!quiet_) bar_->clear_line();
}

// The pause is a flag, not a count: one resume ends it however many pauses came before.
void SpinnerRef::resume() const { shared_->paused.store(false); }

void SpinnerRef::suspend(const std::function<void()>& action) const {
  pause();
  action();
  resume();
}

// The text and its line feed go out in one call to the bar, so no redraw can come between them.
void SpinnerRef::print_line(std::string_view line) const {
  suspend([&] {
    std::string text(line);
    text += '\n';
    bar_->write(text);
  });
}

void SpinnerRef::hold_for_user() const {
  // Recorded before the line is erased, so that the updater's next pass already sees the hold.
  shared_->hold(std::chrono::steady_clock::now());
  // A paused line is off already, and the line the cursor is on may be the
  // question's own ("Your choice: "), which must stay.
  if (!quiet_ && !shared_->paused.load()) bar_->clear_line();
}

void SpinnerRef::release_for_user() const { shared_->release(std::chrono::steady_clock::now()); }

void SpinnerRef::set_activity(std::string text) const { shared_->set_activity(std::move(text)); }

void SpinnerRef::add_output_chars(std::uint32_t chars) const { shared_->output_chars.fetch_add(chars); }
void SpinnerRef::set_reasoning(bool reasoning) const { shared_->reasoning.store(reasoning); }

// ---- handle ----

void SpinnerClock::pause(std::chrono::milliseconds duration, SpinnerShared& /*shared*/) const { sleep_for(duration); }

SpinnerHandle::SpinnerHandle(std::string_view label, std::optional<std::string_view> detail,
                             std::optional<std::uint32_t> budget)
    : SpinnerHandle(label, detail, budget, stdout_spinner_output(), steady_spinner_clock()) {}

SpinnerHandle::SpinnerHandle(std::string_view label, std::optional<std::string_view> detail,
                             std::optional<std::uint32_t> budget, std::shared_ptr<SpinnerOutput> output,
                             std::shared_ptr<SpinnerClock> clock)
    : shared_(std::make_shared<SpinnerShared>()),
      bar_(std::make_shared<SpinnerBar>(output, false)),
      output_(std::move(output)) {
  std::optional<std::string> shown_detail;
  // The detail and the label must each stay on one line, because a redraw erases only the line the
  // cursor is on.
  if (detail) shown_detail = neutralize(*detail, LineBreaks::visible);
  // Reads the clock before it is moved into the thread, so elapsed time runs from construction and
  // not from the thread's first tick.
  SpinnerUpdater updater(neutralize(label, LineBreaks::visible), std::move(shown_detail), budget, clock->now());
  try {
    // The thread holds its own references to the shared state and the bar, and it alone uses the
    // updater once that has been moved in.
    updater_.emplace([shared = shared_, bar = bar_, clock = std::move(clock), updater = std::move(updater)]() mutable {
      try {
        while (!shared->stop.load()) {
          auto now = clock->now();
          bool held = shared->held();
          if (auto message = updater.pass(now, shared->output_chars.load(), shared->reasoning.load(),
                                          shared->paused.load() || held, shared->held_until(now),
                                          shared->current_activity())) {
            // Checked again because a hold may have begun while the line was being built, and
            // drawing it could overwrite the question.
            if (!shared->held()) bar->set_message(*message, shared->paused);
          }
          clock->pause(kSpinnerTick, *shared);
        }
      } catch (...) {
        // A failing updater only loses the activity line; the turn goes on.
      }
    });
  } catch (const std::system_error&) {
    // No updater thread: the turn runs without an activity line.
  }
}

SpinnerHandle::~SpinnerHandle() { end(); }

void SpinnerHandle::request_stop() {
  {
    // Setting the flag under the mutex keeps it from falling between the waiter's check and its
    // sleep, where the notification would be lost and the stop would wait out the tick.
    std::lock_guard lock(shared_->wake_mu);
    shared_->stop.store(true);
  }
  shared_->wake.notify_all();
}

// The join comes before the final erase, so the thread cannot draw afterwards. Calling it again
// finds no thread and a finished bar.
void SpinnerHandle::end() {
  request_stop();
  if (updater_) {
    if (updater_->joinable()) updater_->join();
    updater_.reset();
  }
  bar_->finish_and_clear();
}

void SpinnerHandle::fail(std::string_view message) {
  // The activity line has to be gone first, so that the message starts on an empty line and no
  // redraw erases it.
  end();
  bar_->write(fmt::format("\x1b[31m✘ {}\x1b[0m\n", neutralize(message)));
}

void SpinnerHandle::clear() { end(); }

}  // namespace velq::render
