#include "cli/session/abort_monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>

#include "cli/term/handover.h"
#include "cli/term/input_guard.h"
#include "cli/term/terminal.h"

namespace velq {

namespace cancel {

std::uint64_t process_uptime_ms() {
  static const auto start = std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms <= 0 ? 1 : static_cast<std::uint64_t>(ms);
}

}  // namespace cancel

namespace {

std::mutex g_termios_mutex;
std::optional<termios> g_original_termios;

// SIGINT arrivals; the handler only counts and wakes the watcher (on
// whatever thread took the signal), so a signal with no watcher listening is
// absorbed.
std::atomic<std::uint64_t> g_sigint_count{0};
std::once_flag g_sigint_installed;
// An eventfd the handler writes to; -1 when none could be made (the watcher
// then looks at the count on a short period).
std::atomic<int> g_sigint_wake{-1};

void signal_eventfd(int fd) {
  if (fd < 0) return;
  const std::uint64_t one = 1;
  // A full counter already wakes the reader: the result does not matter.
  (void)!::write(fd, &one, sizeof one);
}

void drain_eventfd(int fd) {
  std::uint64_t value = 0;
  (void)!::read(fd, &value, sizeof value);
}

extern "C" void on_sigint(int) {
  const int saved_errno = errno;
  g_sigint_count.fetch_add(1, std::memory_order_relaxed);
  signal_eventfd(g_sigint_wake.load(std::memory_order_relaxed));
  errno = saved_errno;
}

void install_sigint_listener() {
  std::call_once(g_sigint_installed, [] {
    g_sigint_wake.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    struct sigaction sa{};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
  });
}

}  // namespace

struct HookAbortMonitor::Shared {
  Shared() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Wakes the watcher out of its poll after `stop` or `pause_requested`
  // changed; -1 when no eventfd could be made (it then polls on a period).
  const int wake_fd;
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  // A double Ctrl-C asked the program to leave.
  std::atomic<bool> exit_requested{false};
  // The session's last aborting Ctrl-C.
  cancel::LastCtrlC last_ctrl_c = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Ctrl-C presses that a foreground reader (a menu or prompt of the turn,
  // reading the keyboard raw) saw while the watcher was paused.
  std::atomic<std::uint64_t> interrupts{0};
  // The hand-over of the keyboard (cli/term/handover.h): a foreground reader
  // asks for a pause, the watcher puts the mode back and says so, and waits
  // until the reader is done.
  std::mutex mutex;
  std::condition_variable changed;
  bool pause_requested = false;
  bool paused = false;

  void finish() {
    std::lock_guard lock(mutex);
    finished.store(true);
    changed.notify_all();
  }
  void wake() const { signal_eventfd(wake_fd); }
};

namespace {

// The terminal watcher as the keyboard's owner during a classic turn.
class MonitorOwner final : public term::TerminalOwner {
 public:
  explicit MonitorOwner(std::shared_ptr<HookAbortMonitor::Shared> shared) : shared_(std::move(shared)) {}
  void release() override {
    std::unique_lock lock(shared_->mutex);
    if (shared_->finished.load()) return;
    shared_->pause_requested = true;
    shared_->changed.notify_all();
    shared_->wake();
    shared_->changed.wait(lock, [&] { return shared_->paused || shared_->finished.load(); });
  }
  void reclaim() override {
    std::lock_guard lock(shared_->mutex);
    shared_->pause_requested = false;
    shared_->changed.notify_all();
  }
  void interrupt() override {
    shared_->interrupts.fetch_add(1);
    shared_->wake();
  }

 private:
  std::shared_ptr<HookAbortMonitor::Shared> shared_;
};

}  // namespace

CtrlCAction ctrl_c_action(std::uint64_t last_cancel_ms, std::uint64_t now) {
  if (last_cancel_ms != 0) {
    std::uint64_t gap = now > last_cancel_ms ? now - last_cancel_ms : 0;
    if (gap <= 800) return CtrlCAction::ExitProgram;
  }
  return CtrlCAction::AbortTurn;
}

namespace {

// A Ctrl-C during a turn always aborts it; a double press also records the
// request to leave, which the turn's caller carries back to main (the
// process is never ended from here).
void apply_ctrl_c(runtime::hooks::HookAbortSignal& signal, HookAbortMonitor::Shared& shared) {
  auto now = cancel::process_uptime_ms();
  if (ctrl_c_action(shared.last_ctrl_c->load(), now) == CtrlCAction::ExitProgram) {
    shared.exit_requested.store(true);
  } else {
    shared.last_ctrl_c->store(now);
  }
  signal.abort();
}

// What woke the watcher: bytes typed on the terminal, or the terminal's
// end, after which it is no longer read.
struct Wake {
  std::string bytes;
  bool input_closed = false;
};

// Blocks until keys arrive on standard input (when `read_input`), the
// monitor is woken, a SIGINT lands or `timeout_ms` passed (-1: no limit);
// without eventfds it returns after 50 ms so the flags are looked at all
// the same.
Wake wait_for_event(const HookAbortMonitor::Shared& shared, bool read_input, int timeout_ms) {
  pollfd fds[3];
  nfds_t n = 0;
  const int sigint_fd = g_sigint_wake.load();
  if (shared.wake_fd >= 0) fds[n++] = {shared.wake_fd, POLLIN, 0};
  if (sigint_fd >= 0) fds[n++] = {sigint_fd, POLLIN, 0};
  const nfds_t input_slot = n;
  if (read_input) fds[n++] = {STDIN_FILENO, POLLIN, 0};
  int timeout = shared.wake_fd >= 0 && sigint_fd >= 0 ? -1 : 50;
  if (timeout_ms >= 0 && (timeout < 0 || timeout_ms < timeout)) timeout = timeout_ms;
  Wake wake;
  if (::poll(fds, n, timeout) <= 0) return wake;
  for (nfds_t i = 0; i < input_slot; ++i) {
    if ((fds[i].revents & POLLIN) != 0) drain_eventfd(fds[i].fd);
  }
  if (!read_input) return wake;
  const short input = fds[input_slot].revents;
  if ((input & POLLIN) != 0) {
    // Everything that is there, so an escape sequence is read whole.
    char bytes[256];
    const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (got > 0) {
      wake.bytes.assign(bytes, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      wake.input_closed = true;
    }
  } else if ((input & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    wake.input_closed = true;
  }
  return wake;
}

// The bytes standard input holds now (raw mode, so nothing blocks).
std::string waiting_bytes() {
  std::string out;
  char bytes[256];
  for (;;) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0 || (fd.revents & POLLIN) == 0) return out;
    const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (got <= 0) return out;
    out.append(bytes, static_cast<std::size_t>(got));
  }
}

// Milliseconds left of the double-press window (at least 1), or none once
// it closed.
std::optional<int> ctrl_c_window_left(const HookAbortMonitor::Shared& shared) {
  const auto last = shared.last_ctrl_c->load();
  const auto now = cancel::process_uptime_ms();
  if (last == 0 || ctrl_c_action(last, now) != CtrlCAction::ExitProgram) return std::nullopt;
  const auto gap = now > last ? now - last : 0;
  return static_cast<int>(800 - gap) + 1;
}

// Reads what the terminal holds already (raw mode, so nothing blocks):
// whether a Ctrl-C is among it.
bool ctrl_c_already_typed() {
  unsigned char bytes[64];
  bool found = false;
  for (;;) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0 || (fd.revents & POLLIN) == 0) return found;
    const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (got <= 0) return found;
    for (ssize_t i = 0; i < got; ++i) found = found || bytes[i] == 0x03;
  }
}

// `seen_signals`: the SIGINT count when the turn started, so a SIGINT that
// lands before this thread runs still counts.
void terminal_watcher(std::shared_ptr<HookAbortMonitor::Shared> shared, runtime::hooks::HookAbortSignal signal,
                      std::uint64_t seen_signals) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  bool raw = terminal && enable_raw_mode_unix();
  // Raw mode with the terminal still there to read.
  bool reading = raw;
  // After a Ctrl-C aborted the turn the watcher stays while the
  // double-press window is open, so a second press while the turn winds
  // down (a tool being killed, a stream being closed) still asks to leave.
  // Other keys of that window are dropped.
  bool armed = false;
  std::uint64_t seen_interrupts = 0;
  // Keys are read whole: an arrow key is not an Esc. What is neither Esc
  // nor Ctrl-C is type-ahead for the next prompt.
  term::TypeAheadScanner scanner;
  bool escape = false;
  int ctrl_c = 0;
  auto sort = [&](const term::TypeAheadScanner::Result& keys) {
    if (!armed) term::keep_type_ahead(keys.kept);
    escape = escape || keys.escapes > 0;
    ctrl_c += keys.ctrl_c;
  };
  auto on_ctrl_c = [&] {
    apply_ctrl_c(signal, *shared);
    armed = true;
    return shared->exit_requested.load();
  };
  while (!shared->stop.load()) {
    {
      std::unique_lock lock(shared->mutex);
      if (shared->pause_requested) {
        // What was typed up to now is not the reader's.
        if (reading) {
          sort(scanner.feed(waiting_bytes()));
          sort(scanner.flush());
        }
        if (raw) disable_raw_mode_unix();
        raw = reading = false;
        shared->paused = true;
        shared->changed.notify_all();
        shared->changed.wait(lock, [&] { return !shared->pause_requested || shared->stop.load(); });
        shared->paused = false;
        if (shared->stop.load()) break;
        // A Ctrl-C the reader's cooked mode turned into SIGINT meanwhile
        // still aborts the turn below.
        raw = reading = terminal && enable_raw_mode_unix();
      }
    }
    if (ctrl_c > 0) {
      --ctrl_c;
      if (on_ctrl_c()) break;
      continue;
    }
    if (escape) {
      escape = false;
      if (!armed) {
        signal.abort();
        break;
      }
    }
    std::optional<int> window;
    if (armed && !(window = ctrl_c_window_left(*shared))) break;
    if (const auto count = g_sigint_count.load(); count != seen_signals) {
      seen_signals = count;
      if (on_ctrl_c()) break;
      continue;
    }
    if (const auto count = shared->interrupts.load(); count != seen_interrupts) {
      ++seen_interrupts;
      if (on_ctrl_c()) break;
      continue;
    }
    int timeout = window.value_or(-1);
    const bool held = scanner.has_pending();
    if (held) {
      const int escape_ms = static_cast<int>(term::kEscapeTimeout.count());
      if (timeout < 0 || escape_ms < timeout) timeout = escape_ms;
    }
    auto wake = wait_for_event(*shared, reading, timeout);
    if (wake.input_closed) reading = false;
    if (!wake.bytes.empty()) {
      sort(scanner.feed(wake.bytes));
    } else if (held) {
      sort(scanner.flush());
    }
  }
  sort(scanner.flush());
  // The turn may end before the watcher read a second press that was typed
  // in time: it still counts.
  if (armed && !shared->exit_requested.load() && ctrl_c_window_left(*shared) &&
      (ctrl_c > 0 || g_sigint_count.load() != seen_signals || shared->interrupts.load() != seen_interrupts ||
       (reading && ctrl_c_already_typed())))
    apply_ctrl_c(signal, *shared);
  if (raw) disable_raw_mode_unix();
  shared->finish();
}

void idle_waiter(std::shared_ptr<HookAbortMonitor::Shared> shared) {
  {
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->stop.load(); });
  }
  shared->finish();
}

}  // namespace

HookAbortMonitor HookAbortMonitor::spawn(runtime::hooks::HookAbortSignal signal, Waiter waiter,
                                         cancel::LastCtrlC last_ctrl_c) {
  HookAbortMonitor monitor;
  monitor.shared_ = std::make_shared<Shared>();
  if (last_ctrl_c) monitor.shared_->last_ctrl_c = std::move(last_ctrl_c);
  try {
    if (waiter == Waiter::Terminal) {
      install_sigint_listener();
      monitor.watcher_.emplace(terminal_watcher, monitor.shared_, std::move(signal), g_sigint_count.load());
      if (::isatty(STDIN_FILENO) == 1)
        monitor.registration_ =
            std::make_unique<term::OwnerRegistration>(std::make_shared<MonitorOwner>(monitor.shared_));
    } else {
      monitor.watcher_.emplace(idle_waiter, monitor.shared_);
    }
  } catch (const std::system_error&) {
    // No thread: the turn runs unwatched.
    monitor.shared_->finished.store(true);
  }
  return monitor;
}

HookAbortMonitor::~HookAbortMonitor() { stop(); }

void HookAbortMonitor::stop() {
  if (!shared_) return;
  registration_.reset();
  bool finished = false;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->stop.store(true);
    shared_->changed.notify_all();
    shared_->wake();
    if (watcher_)
      finished = shared_->changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return shared_->finished.load(); });
  }
  exit_requested_ = shared_->exit_requested.load();
  if (watcher_) {
    if (finished)
      watcher_->join();
    else
      watcher_->detach();
    watcher_.reset();
  }
  shared_.reset();
}

bool enable_raw_mode_unix() {
  termios settings{};
  if (::tcgetattr(STDIN_FILENO, &settings) != 0) return false;
  {
    std::lock_guard lock(g_termios_mutex);
    g_original_termios = settings;
  }
  term::make_input_raw(settings);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  return ::tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0;
}

void disable_raw_mode_unix() {
  std::optional<termios> saved;
  {
    std::lock_guard lock(g_termios_mutex);
    saved = g_original_termios;
  }
  if (saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &*saved);
}

}  // namespace velq
