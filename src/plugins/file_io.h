// Whole-file reads and atomic writes for the plugin manager's own files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace plugins::file_io {

// The file's bytes; errno of the failing call otherwise (EISDIR for a
// directory).
std::expected<std::string, std::error_code> read_bytes(const std::filesystem::path& path);

// The text form of a read failure, also for bytes that are not UTF-8
// ("stream did not contain valid UTF-8").
std::string invalid_utf8_text();

// Writes `bytes` to a temporary sibling, syncs it and renames it over
// `path`, so a crash leaves the old file or the new one, never half of one.
// A symbolic link at `path` is written through to its target.
std::expected<void, std::error_code> write_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace plugins::file_io
