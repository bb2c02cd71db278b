// The directory a session, a turn or a tool call works in.
//
// A value of its own, never empty and with no default, so that a caller
// that forgets to pass one fails to compile instead of working in the
// start directory without a word. Only the entry point chooses a fallback
// (the start directory); everything below it is handed a Workspace.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace support {

class Workspace {
 public:
  // `dir` must not be empty: an empty one is a fault of the caller, and the
  // process stops rather than guess where to work.
  explicit Workspace(std::filesystem::path dir) : dir_(std::move(dir)) {
    if (dir_.empty()) {
      std::fputs("velq: internal error: a workspace was made from an empty path\n", stderr);
      std::abort();
    }
  }

  const std::filesystem::path& path() const noexcept { return dir_; }
  operator const std::filesystem::path&() const noexcept { return dir_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return dir_ / rest; }
  std::string string() const { return dir_.string(); }
  const std::filesystem::path::string_type& native() const noexcept { return dir_.native(); }

  bool operator==(const Workspace&) const = default;

 private:
  std::filesystem::path dir_;
};

}  // namespace support
