// Whole-file replacement that a crash or a full disk cannot leave half done,
// and the clean-up of what a killed writer left behind.
//
// Every atomic write of velq goes through write_file_atomically: the bytes
// go to a temporary sibling named "<name>.tmp-<pid>-<n>", which is synced
// and renamed over the target. A failed write removes its temporary. A
// writer killed mid-write leaves one behind, so the first write of a target
// in a process sweeps the target's directory for temporaries of that target
// left by earlier processes (sweep_stale_temporaries).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/file_error.h"

namespace support {

struct AtomicWriteOptions {
  // The exact permission bits of the result (the umask does not apply).
  // Without it an existing file keeps its bits and a new one gets 0666
  // less the umask.
  std::optional<mode_t> mode;
  // A symbolic link at the path is written through to the file it names, so
  // the link stays a link; otherwise the rename replaces the link itself.
  bool through_link = false;
  // fsync the file and its directory, so the new content survives a power
  // loss as well as a crash.
  bool sync = true;
};

// The folder whose files are the user's alone (velq's config home): a
// write beneath it without an explicit mode makes the file 0600 and every
// folder from the file's up to `root` 0700. Empty: none. Set once at start.
void set_owner_only_root(std::filesystem::path root);

// Errors name the operation and the path it failed on ("write" of the
// temporary, "rename" onto the target, ...). Creates no parent directories.
std::expected<void, FileError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                     const AtomicWriteOptions& options = {});

// Removes, from the directory of `target`, the temporaries velq's writers
// make for it ("<name>.tmp-<pid>-<n>", and the older "<name>.tmp.<pid>",
// "<name>.tmp-<hex>" and "<name>.tmp") that were last changed before this
// process started and do not name a live process other than this one. A
// live writer's temporary is newer than that, so it is never touched.
// Failures are ignored: a leftover that cannot go stays for a later try.
void sweep_stale_temporaries(const std::filesystem::path& target);

// Whether the file or directory at `path` (its own metadata, links not
// followed) was last changed before this process started; false when that
// cannot be told.
bool changed_before_process_start(const std::filesystem::path& path);

// When this process started, by the wall clock; none when /proc cannot say.
std::optional<std::chrono::system_clock::time_point> process_start_time();

}  // namespace support
