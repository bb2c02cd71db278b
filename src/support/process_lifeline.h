// The lifeline that ends velq's children when velq itself is killed
// outright (SIGKILL, an out-of-memory kill), when no exit action can run.
//
// PR_SET_PDEATHSIG cannot do it here: children start through posix_spawn,
// which offers no hook between fork and exec, the signal follows the death
// of the spawning thread rather than of velq (and children start from
// short-lived threads), and it would reach the direct child only, not the
// rest of its process group. Instead, the first tracked child starts one
// small watcher (/bin/sh in a session of its own, ignoring the terminal's
// signals) that reads, over a socket only velq holds, which process groups
// and pids velq has running. When that socket closes because velq is gone,
// the watcher kills each one still listed (SIGKILL) and exits; on an
// ordinary exit velq has ended them already and the list is empty.
//
// The calls never fail: without a watcher, children are still ended by
// velq's exit actions. The removals are async-signal-safe (one send each);
// the first addition starts the watcher.
#pragma once

#include <sys/types.h>

namespace support::process_lifeline {

// A process group (by its id) or a lone pid that velq now runs, and the
// same once it is gone (or reaped and no longer velq's to end).
void add_group(pid_t pgid) noexcept;
void remove_group(pid_t pgid) noexcept;
void add_pid(pid_t pid) noexcept;
void remove_pid(pid_t pid) noexcept;
// Starts the watcher now, as the first addition would: called beside the
// start of a first child, the watcher's own spawn need not wait in line
// behind that child's.
void start() noexcept;

}  // namespace support::process_lifeline
