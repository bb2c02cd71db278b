// Whole-file reads and atomic writes for the plugin manager's own files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "plugins/records.h"
#include "support/file_error.h"

namespace plugins::file_io {

// The file's bytes, through the small-file reader (support/small_file.h):
// a regular file under the cap, links followed.
std::expected<std::string, support::FileError> read_bytes(const std::filesystem::path& path);

// The text form of a read failure, also for bytes that are not UTF-8
// ("stream did not contain valid UTF-8").
std::string invalid_utf8_text();

// Writes `bytes` to a temporary sibling, syncs it and renames it over
// `path`, so a crash leaves the old file or the new one, never half of one.
// A symbolic link at `path` is written through to its target.
std::expected<void, support::FileError> write_atomically(const std::filesystem::path& path, std::string_view bytes);

// A file operation's failure as the plugin manager reports it: the
// operation, the path and the reason.
PluginError io_error(const support::FileError& error);
PluginError io_error(std::string operation, const std::filesystem::path& path, std::error_code code);

}  // namespace plugins::file_io
