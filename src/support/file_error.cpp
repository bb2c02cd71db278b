/*
 * Builds file errors and words them: message() wraps reason(), which picks its text by kind and
 * leaves system errors to os_error_text.
 */
#include "support/file_error.h"

#include <fmt/format.h>

#include "support/os_error.h"

namespace support {

FileError FileError::os(std::string operation, std::filesystem::path path, std::error_code code) {
  FileError e;
  e.operation = std::move(operation);
  e.path = std::move(path);
  e.code = code;
  return e;
}

FileError FileError::os(std::string operation, std::filesystem::path path, int err) {
  // An errno belongs to the generic category, which lets missing() match ENOENT against std::errc.
  return os(std::move(operation), std::move(path), std::error_code(err, std::generic_category()));
}

namespace {

std::string size_text(std::uint64_t bytes) {
  // A larger unit is used only when it divides evenly, so no limit is rounded: 4194304 gives "4
  // MiB", 1536 stays "1536 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

std::string FileError::reason() const {
  switch (kind) {
    case Kind::not_regular:
      return file_type.empty() ? std::string("not a regular file") : fmt::format("not a regular file ({})", file_type);
    case Kind::too_large:
      return fmt::format("larger than {}, the limit for this file", size_text(limit));
    case Kind::os:
      break;
  }
  return os_error_text(code);
}

std::string FileError::message() const { return fmt::format("cannot {} {}: {}", operation, path.string(), reason()); }

}  // namespace support
