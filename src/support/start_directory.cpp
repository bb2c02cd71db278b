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

const std::filesystem::path& workspace_or_start(const std::filesystem::path& path) {
  return path.empty() ? start_directory() : path;
}

}  // namespace support
