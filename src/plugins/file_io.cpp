/*
 * Thin adapters from the support file helpers to the plugin manager's error type; both io_error
 * overloads meet in the one that wraps FileError::message().
 */
#include "plugins/file_io.h"

#include "support/atomic_file.h"
#include "support/small_file.h"

namespace plugins::file_io {

std::expected<std::string, support::FileError> read_bytes(const std::filesystem::path& path) {
  return support::read_small_file(path);
}

std::string invalid_utf8_text() { return "stream did not contain valid UTF-8"; }

std::expected<void, support::FileError> write_atomically(const std::filesystem::path& path, std::string_view bytes) {
  support::AtomicWriteOptions options;
  // Set here rather than left to the option's default, since the header promises that links are
  // written through.
  options.through_link = true;
  return support::write_file_atomically(path, bytes, options);
}

PluginError io_error(const support::FileError& error) { return PluginError::io(error.message()); }

PluginError io_error(std::string operation, const std::filesystem::path& path, std::error_code code) {
  return io_error(support::FileError::os(std::move(operation), path, code));
}

}  // namespace plugins::file_io
