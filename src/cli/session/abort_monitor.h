// The watcher of one turn: Esc or Ctrl-C aborts the turn's signal; a Ctrl-C
// within 800 ms of the Ctrl-C that last aborted a turn also asks the program
// to leave. The watcher only records that request (exit_requested); the
// turn's caller carries it back to main, which ends the process.
// On a terminal standard input is put in raw mode and read as keys arrive,
// and the watcher hands the keyboard over (stops reading, puts the mode back)
// while a prompt or menu of the turn reads; otherwise only SIGINT is
// watched. The watcher sleeps until a key, a SIGINT, a hand-over or the stop
// wakes it, so stopping it costs no polling period. The idle waiter
// (full-screen REPL) only waits to be stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "cli/term/handover.h"
#include "runtime/conversation/hooks.h"

namespace velq {

namespace cancel {
// Milliseconds since the first call, never 0.
std::uint64_t process_uptime_ms();
// Process uptime in ms of the last Ctrl-C that aborted a turn of a session;
// 0: none yet. The session owns it; each turn's watcher reads and sets it.
using LastCtrlC = std::shared_ptr<std::atomic<std::uint64_t>>;
}  // namespace cancel

// What a Ctrl-C at `now` means given the last aborting one: a double press
// asks the program to leave, otherwise the turn is aborted and `now`
// remembered.
enum class CtrlCAction { AbortTurn, ExitProgram };
CtrlCAction ctrl_c_action(std::uint64_t last_cancel_ms, std::uint64_t now);

class HookAbortMonitor {
 public:
  enum class Waiter { Terminal, Idle };
  // Starts the watcher thread with a clone of the turn's signal; a double
  // press is measured against `last_ctrl_c` (a fresh one: none before).
  static HookAbortMonitor spawn(runtime::hooks::HookAbortSignal signal, Waiter waiter = Waiter::Terminal,
                                cancel::LastCtrlC last_ctrl_c = {});

  HookAbortMonitor(HookAbortMonitor&&) noexcept = default;
  HookAbortMonitor& operator=(HookAbortMonitor&&) noexcept = default;
  ~HookAbortMonitor();

  // Sends the stop message and reaps the thread within 200 ms, leaving it to
  // end on its own after that. Idempotent.
  void stop();
  // After stop: a double Ctrl-C during the turn asked the program to leave.
  bool exit_requested() const { return exit_requested_; }

  struct Shared;

 private:
  HookAbortMonitor() = default;
  std::shared_ptr<Shared> shared_;
  std::optional<std::thread> watcher_;
  // Present while the watcher reads a terminal: a prompt or menu of the
  // turn takes the keyboard from it through a term::Handover.
  std::unique_ptr<term::OwnerRegistration> registration_;
  bool exit_requested_ = false;
};

bool enable_raw_mode_unix();
void disable_raw_mode_unix();

}  // namespace velq
