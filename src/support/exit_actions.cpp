#include "support/exit_actions.h"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace support::exit_actions {

namespace {

// Plain atomics: the signal handler reads them without locking.
std::array<std::atomic<Action>, kCapacity> g_actions{};
std::atomic<bool> g_ran{false};

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

extern "C" void on_exit_signal(int sig) {
  run();
  // The default action of the same signal ends the process as it would have
  // without us. The signal is blocked while its handler runs: unblock it so
  // the raise lands now, on this thread.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

}  // namespace

bool add(Action action) {
  for (auto& slot : g_actions) {
    Action empty = nullptr;
    if (slot.compare_exchange_strong(empty, action)) return true;
  }
  return false;
}

void run() noexcept {
  if (g_ran.exchange(true)) return;
  for (auto it = g_actions.rbegin(); it != g_actions.rend(); ++it) {
    if (Action action = it->load()) action();
  }
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] { run(); });
    for (int sig : kSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = on_exit_signal;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

}  // namespace support::exit_actions
