// Golden-file helpers of the terminal output tests. A golden file holds named
// cases; ESC is written as "\e" so the files read as text. Set
// VELQ_UPDATE_GOLDENS=1 to rewrite them after a deliberate change, then
// review the diff.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include "velq_source_dir.h"

namespace velq::cli::format::testing {

inline std::string visible_escapes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\x1b') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

inline std::string output_fixture(const std::string& name) {
  return std::string(VELQ_SOURCE_DIR) + "/tests/fixtures/output/" + name;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using GoldenCases = std::vector<std::pair<std::string, std::string>>;

// Compares the rendered cases with the golden file, case by case.
inline void expect_golden(const std::string& file, const GoldenCases& cases) {
  std::string text;
  for (const auto& [name, rendered] : cases) {
    text += "=== " + name + " ===\n" + visible_escapes(rendered) + "\n";
  }
  const char* update = std::getenv("VELQ_UPDATE_GOLDENS");
  if (update && *update) std::ofstream(output_fixture(file), std::ios::binary) << text;
  std::string golden = read_file(output_fixture(file));
  ASSERT_FALSE(golden.empty()) << "missing golden " << file;
  // Split the golden file back into its cases for a readable failure.
  GoldenCases expected;
  std::size_t pos = 0;
  while ((pos = golden.find("=== ", pos)) != std::string::npos) {
    std::size_t end_name = golden.find(" ===\n", pos);
    std::size_t next = golden.find("\n=== ", end_name);
    std::string name = golden.substr(pos + 4, end_name - pos - 4);
    std::size_t body = end_name + 5;
    std::string content = golden.substr(body, (next == std::string::npos ? golden.size() - 1 : next) - body);
    expected.emplace_back(name, content);
    pos = next == std::string::npos ? golden.size() : next + 1;
  }
  ASSERT_EQ(expected.size(), cases.size()) << "golden " << file << " has a different set of cases";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(expected[i].first, cases[i].first);
    EXPECT_EQ(expected[i].second, visible_escapes(cases[i].second)) << "golden " << file << " case " << cases[i].first;
  }
}

}  // namespace velq::cli::format::testing
