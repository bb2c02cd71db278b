// Helpers of the coordination tests, borrowed from the workspace tests: a
// scratch folder and a scoped environment variable; and a file reader and a
// UTC clock reading for the cron tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <date/date.h>

#include "../../test_support/temp_dir.h"
#include "../workspace/shell/shell_test_support.h"

namespace velq_test {
using ScopedEnvVar = runtime::bash::testing::ScopedEnv;

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Seconds since the epoch at a UTC date and time.
inline std::int64_t utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  using namespace date;
  return std::int64_t{sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 +
         s;
}
}  // namespace velq_test
