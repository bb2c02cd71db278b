// Who owns a piece of shared state on disk (a cron firing's claim, a running
// sub-agent's manifest), and whether that owner still lives.
//
// An owner is a pid and that process's start time (field 22 of
// /proc/<pid>/stat, clock ticks since boot). A pid alone is not enough: once
// the owner is gone the kernel may hand its pid to an unrelated process, and
// the start time tells the two apart.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace support::process_owner {

struct Owner {
  std::int64_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const Owner&) const = default;
};

// What /proc says of a pid.
struct ProcessInfo {
  std::uint64_t start_time = 0;
  bool zombie = false;  // exited, not yet reaped: as good as gone
};

// Reads /proc/<pid>/stat. Nothing when there is no such process; also
// nothing when /proc cannot be read for another reason and kill(pid, 0)
// says the pid is free.
using ProcessReader = std::function<std::optional<ProcessInfo>(std::int64_t pid)>;
std::optional<ProcessInfo> read_process(std::int64_t pid);

// This process; its start time is read once.
Owner current();

enum class State {
  alive,     // the pid runs and started when the owner did
  gone,      // no such process, a zombie, or the pid now belongs to another process
  unknown,   // the pid exists but its start time cannot be read: treated as alive
};
State state_with(const Owner& owner, const ProcessReader& read);
State state(const Owner& owner);

// Whether the owner is known to be gone (unknown counts as alive, so live
// state is never taken over on a guess).
inline bool gone(const Owner& owner) { return state(owner) == State::gone; }

// Ties this process to its parent: `signal` arrives when the parent ends.
// False when the parent is no longer `expected_parent` (it ended before the
// tie was made); the caller should then end as if the signal had come.
bool die_with_parent(pid_t expected_parent, int signal);

}  // namespace support::process_owner
