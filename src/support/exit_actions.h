// What the process does on its way out, kept in one place.
//
// At a normal exit (return from main, std::exit), on a terminating signal
// (SIGTERM, SIGHUP, SIGINT, SIGQUIT) and on a fatal one (SIGABRT, which an
// uncaught exception or a failed assertion ends in, SIGSEGV, SIGBUS, SIGFPE,
// SIGILL) every registered action runs once, the newest first. A signal then
// takes its default course, so the exit status still names it (143 for
// SIGTERM).
//
// Who registers what: the terminal layer puts back the terminal mode found at
// start (term::restore_mode_at_exit); the process layer kills the process
// groups of children still running.
//
// An action may run inside a signal handler, on whatever thread took the
// signal, while other threads go on: it may only make async-signal-safe
// calls (tcgetattr, tcsetattr, write, kill, waitpid), read atomics or data
// that no longer changes, and must not lock, allocate or throw.
#pragma once

#include <cstddef>

namespace support::exit_actions {

using Action = void (*)() noexcept;

inline constexpr std::size_t kCapacity = 16;

// Registers `action`; false when all kCapacity slots are taken. Safe from
// any thread at any time; an action added while the process is already
// exiting may be missed.
bool add(Action action);

// Installs the atexit hook and the signal handlers; later calls do nothing.
// A signal ignored at start stays ignored (nohup), and a handler installed
// later for one of these signals (the abort monitor's SIGINT listener)
// replaces this one for that signal.
void install();

// Runs the actions now, for a way out that skips atexit (std::_Exit). Only
// the first run, from here or from the hooks, does anything.
void run() noexcept;

}  // namespace support::exit_actions
