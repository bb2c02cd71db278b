// Files opened beneath a folder without following symbolic links, so that a
// link swapped into a path after the path was checked cannot send a write
// (or a read, or a removal) somewhere else: openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS where the kernel has it, else a walk one component at
// a time with O_NOFOLLOW. Every operation below works on a folder opened
// this way and a single name inside it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/fd.h"

namespace support::beneath {

enum class Resolver {
  automatic,  // openat2 where the kernel has it, else the walk
  walk,       // always the O_NOFOLLOW walk (for tests of the fallback)
};

struct DirOptions {
  // Make missing folders: 0777 before the umask, 0700 in a folder only its
  // owner may enter (no group or other bits).
  bool create = false;
  Resolver resolver = Resolver::automatic;
};

// The folder `rel` below the folder `root`. `root` itself is opened as
// given (links and all: it is the place the caller trusts); `rel` is
// relative ("" or "." for `root` itself) and nothing on it may be a
// symbolic link: ELOOP when something is, EXDEV for a ".." component,
// ENOTDIR when a component is not a folder.
std::expected<Fd, std::error_code> open_dir(const std::filesystem::path& root, const std::filesystem::path& rel,
                                            DirOptions options = {});

// `name` (one component) in the folder `dir`, read whole up to `max_bytes`,
// without following a link (ELOOP) and without blocking on a FIFO; EISDIR
// for a folder and EINVAL for anything else that is not a regular file.
std::expected<std::string, std::error_code> read_file(int dir, const std::string& name, std::size_t max_bytes);

// Replaces `name` in `dir` with `bytes`: a temporary sibling in the same
// folder (created O_EXCL, never through a link), synced, then renamed over
// the name. An existing regular file's permission bits carry over; a new
// file in a folder only its owner may enter is 0600, else 0666 before the
// umask (what velq keeps there, memory say, stays the user's alone); a name
// that held a hard link or a symbolic link now holds its own file, and the
// other names keep what they held. A failure removes the temporary file.
std::expected<void, std::error_code> replace_file(int dir, const std::string& name, std::string_view bytes);

// Truncates and rewrites the existing regular file `name` in `dir` in
// place (for a folder where no sibling can be created); never through a
// link, and never a file with other names (EMLINK), which may lie anywhere.
std::expected<void, std::error_code> rewrite_in_place(int dir, const std::string& name, std::string_view bytes);

// Removes the file `name` from `dir` (a link is removed, not followed).
std::expected<void, std::error_code> remove_file(int dir, const std::string& name);

// The status of `name` in `dir` itself (a link is not followed); nothing
// when there is no such name.
std::expected<std::optional<struct ::stat>, std::error_code> status(int dir, const std::string& name);

// ---- whole paths -----------------------------------------------------------

// Where a write of `path` (a relative one is below `workspace`, or the
// process's current folder without one) is opened: a folder and the path
// below it. Links on `path` are resolved now, when the write is weighed;
// the open that follows goes through none, so a link swapped in meanwhile
// fails it instead of moving it. ".." takes away the name before it; a
// ".." after a link, which the system reads otherwise, fails with EXDEV. A
// path inside `workspace` stays beneath the workspace's real folder, and
// one that passes through the workspace and then leads out of it through a
// link fails with EXDEV: such a write may have been weighed as inside, so
// it may not land outside; naming the outside file by its own path lets
// the caller weigh that. Every other path is anchored at "/". An empty
// `workspace` confines nothing.
struct Anchor {
  std::filesystem::path root;
  std::filesystem::path rel;
  bool operator==(const Anchor&) const = default;
};
std::expected<Anchor, std::error_code> anchor_for(const std::filesystem::path& path,
                                                  const std::filesystem::path& workspace);

// Whether `path` is `dir` or lies beneath it, component by component (both
// already normal and absolute; an empty `dir` holds nothing).
bool within(const std::filesystem::path& path, const std::filesystem::path& dir);

// The text for a write of `shown` refused by anchor_for (EXDEV) or by a link
// found on the way (ELOOP); nothing for any other error.
std::optional<std::string> link_refusal(std::error_code error, std::string_view shown);

// The regular file `rel` below `root`, as read_file reads it.
std::expected<std::string, std::error_code> read_file_at(const Anchor& at, std::size_t max_bytes);

// `rel` below `root` replaced as replace_file does, its missing folders made
// first. Where the folder refuses a new sibling (EACCES) but the existing
// file is writable and has no other names, the file is rewritten in place.
std::expected<void, std::error_code> write_file_at(const Anchor& at, std::string_view bytes);

// Removes the file `rel` below `root`; a missing one is no error.
std::expected<void, std::error_code> remove_file_at(const Anchor& at);

}  // namespace support::beneath
