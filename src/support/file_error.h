// The failure of a file operation, as a user reads it: which operation, on
// which path, and why ("cannot write /x/settings.json: No space left on
// device (os error 28)").
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace support {

struct FileError {
  enum class Kind {
    os,           // the operating system refused; `code` says why
    not_regular,  // a FIFO, device or socket where a regular file belongs
    too_large,    // over `limit` bytes
  };

  Kind kind = Kind::os;
  std::string operation;  // a verb: "open", "read", "write", "rename", "create directory", ...
  std::filesystem::path path;
  std::error_code code;      // Kind::os only
  std::string file_type;     // Kind::not_regular: "FIFO", "character device", ...
  std::uint64_t limit = 0;   // Kind::too_large: the cap in bytes

  static FileError os(std::string operation, std::filesystem::path path, std::error_code code);
  static FileError os(std::string operation, std::filesystem::path path, int err);

  // The path does not exist (ENOENT, also for a dangling link).
  bool missing() const { return kind == Kind::os && code == std::errc::no_such_file_or_directory; }

  // Why, without the path: "No such file or directory (os error 2)", "not a
  // regular file (FIFO)", "larger than 4 MiB, the limit for this file".
  std::string reason() const;
  // "cannot {operation} {path}: {reason}".
  std::string message() const;
};

}  // namespace support
