#include "cli/session/abort_monitor.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "cli/term/handover.h"
#include "cli/term/terminal.h"
#include "support/exit_actions.h"

namespace velq {

namespace cancel {

std::atomic<std::uint64_t> LAST_CTRLC_CANCEL_MS{0};

std::uint64_t process_uptime_ms() {
  static const auto start = std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms <= 0 ? 1 : static_cast<std::uint64_t>(ms);
}

}  // namespace cancel

namespace {

std::mutex g_termios_mutex;
std::optional<termios> g_original_termios;

// SIGINT arrivals; the handler only counts, so a signal with no watcher
// listening is absorbed.
std::atomic<std::uint64_t> g_sigint_count{0};
std::once_flag g_sigint_installed;

extern "C" void on_sigint(int) { g_sigint_count.fetch_add(1, std::memory_order_relaxed); }

void install_sigint_listener() {
  std::call_once(g_sigint_installed, [] {
    struct sigaction sa{};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
  });
}

}  // namespace

struct HookAbortMonitor::Shared {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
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
    shared_->changed.wait(lock, [&] { return shared_->paused || shared_->finished.load(); });
  }
  void reclaim() override {
    std::lock_guard lock(shared_->mutex);
    shared_->pause_requested = false;
    shared_->changed.notify_all();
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

void apply_ctrl_c(runtime::hooks::HookAbortSignal& signal) {
  auto now = cancel::process_uptime_ms();
  if (ctrl_c_action(cancel::LAST_CTRLC_CANCEL_MS.load(), now) == CtrlCAction::ExitProgram) {
    disable_raw_mode_unix();
    ::write(STDERR_FILENO, "\n", 1);
    // _Exit skips atexit: the exit actions (terminal mode, child processes)
    // run here.
    support::exit_actions::run();
    std::_Exit(0);
  }
  cancel::LAST_CTRLC_CANCEL_MS.store(now);
  signal.abort();
}

void terminal_watcher(std::shared_ptr<HookAbortMonitor::Shared> shared, runtime::hooks::HookAbortSignal signal) {
  install_sigint_listener();
  auto seen_signals = g_sigint_count.load();
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  bool raw = terminal && enable_raw_mode_unix();
  while (!shared->stop.load()) {
    {
      std::unique_lock lock(shared->mutex);
      if (shared->pause_requested) {
        if (raw) disable_raw_mode_unix();
        raw = false;
        shared->paused = true;
        shared->changed.notify_all();
        shared->changed.wait(lock, [&] { return !shared->pause_requested || shared->stop.load(); });
        shared->paused = false;
        if (shared->stop.load()) break;
        // A Ctrl-C the reader's cooked mode turned into SIGINT meanwhile
        // still aborts the turn below.
        raw = terminal && enable_raw_mode_unix();
      }
    }
    if (g_sigint_count.load() != seen_signals) {
      apply_ctrl_c(signal);
      break;
    }
    if (raw) {
      int key = poll_abort_key(50);
      if (key == 1) {
        signal.abort();
        break;
      }
      if (key == 2) {
        apply_ctrl_c(signal);
        break;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (raw) disable_raw_mode_unix();
  shared->finish();
}

void idle_waiter(std::shared_ptr<HookAbortMonitor::Shared> shared) {
  while (!shared->stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  shared->finish();
}

}  // namespace

HookAbortMonitor HookAbortMonitor::spawn(runtime::hooks::HookAbortSignal signal, Waiter waiter) {
  HookAbortMonitor monitor;
  monitor.shared_ = std::make_shared<Shared>();
  try {
    if (waiter == Waiter::Terminal) {
      monitor.watcher_.emplace(terminal_watcher, monitor.shared_, std::move(signal));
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
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop.store(true);
    shared_->changed.notify_all();
  }
  if (watcher_) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!shared_->finished.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (shared_->finished.load())
      watcher_->join();
    else
      watcher_->detach();
    watcher_.reset();
  }
  shared_.reset();
}

int poll_abort_key(int timeout_ms) {
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  if (::poll(&pfd, 1, timeout_ms) <= 0) return 0;
  unsigned char byte;
  if (::read(STDIN_FILENO, &byte, 1) != 1) return 0;
  if (byte == 0x03) return 2;
  if (byte == 0x1b) return 1;
  return 0;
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
