/*
 * Holds one process-wide start directory, set a single time under a once_flag, and separately
 * walks up from any given path to find its project root.
 */
#include "support/start_directory.h"

#include <mutex>
#include <system_error>

namespace support {

namespace {

std::once_flag pinned;
std::filesystem::path directory;

}  // namespace

void pin_start_directory() {
  std::call_once(pinned, [] {
    std::error_code ec;
    // The one read of the process's current directory.
    directory = std::filesystem::current_path(ec);
    if (ec || directory.empty()) directory = "/";
  });
}

const std::filesystem::path& start_directory() {
  pin_start_directory();
  return directory;
}

std::filesystem::path project_root_of(const std::filesystem::path& dir) {
  if (dir.empty()) return dir;
  for (std::filesystem::path at = dir;; at = at.parent_path()) {
    std::error_code ec;
    // The link itself is examined, so a dangling .git still counts; a failed lookup reads as
    // absent.
    if (std::filesystem::exists(std::filesystem::symlink_status(at / ".git", ec))) return at;
    if (at == at.parent_path()) return dir;
  }
}

}  // namespace support
