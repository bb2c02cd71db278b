// The one reader for the small files velq loads whole: settings, the
// provider file, MCP files, plugin manifests and registries, skill, agent
// and command definitions, memory files, the cron, todo and agent stores,
// the trust store.
//
// Any of these can be put in place by a checkout or another program, so the
// reader never blocks and never grows without bound: the open does not wait
// (a FIFO without a writer, a device), only a regular file is read (after
// links are followed; a directory is EISDIR, anything else not_regular), and
// a file over the cap is refused before its bytes are read. Session files
// are not small files: their loader streams them under its own rules.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "support/fd.h"
#include "support/file_error.h"

namespace support {

// The cap on a file read whole.
inline constexpr std::size_t kSmallFileMaxBytes = std::size_t{4} << 20;

// The file's bytes. More than `max_bytes` is a too_large error. Errors name
// the path and the operation ("open", "read").
std::expected<std::string, FileError> read_small_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes = kSmallFileMaxBytes);

// The same open and checks, but a longer file is not an error: its first
// `max_bytes` bytes.
std::expected<std::string, FileError> read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes);

// The open the reader above makes, for a caller that streams the file
// itself (session files): it never waits (a FIFO without a writer, a
// device), and only a regular file comes back (checked on the descriptor,
// so nothing can be swapped in between). With `no_follow` a final symbolic
// link is refused (ELOOP) instead of followed.
std::expected<Fd, FileError> open_regular_file(const std::filesystem::path& path, bool no_follow = false);

}  // namespace support
