// The plugin tests' temporary directory (the shared one) and a file reader.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "../test_support/temp_dir.h"

namespace plugins_test {

using velq_test::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace plugins_test
