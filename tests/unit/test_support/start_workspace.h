// The test run's start directory (a folder of its own, test_main.cpp) as a
// test's workspace: the command line's own sessions, stores and reports work
// in the start directory, so a test of them works there too. Empty when the
// test begins, emptied when it ends. Tests in one binary run one at a time.
#pragma once

#include <filesystem>
#include <system_error>

#include "support/start_directory.h"

namespace velq_test {

class StartWorkspace {
 public:
  StartWorkspace() { clear(); }
  ~StartWorkspace() { clear(); }
  StartWorkspace(const StartWorkspace&) = delete;
  StartWorkspace& operator=(const StartWorkspace&) = delete;

  const std::filesystem::path& path() const { return support::start_directory(); }

 private:
  void clear() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path(), ec)) std::filesystem::remove_all(entry, ec);
  }
};

}  // namespace velq_test
