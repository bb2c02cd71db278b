// Small fixtures shared by the report tests: a scratch directory, a scoped
// change of the working directory and environment, and a git repository made
// with the real `git`.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../test_support/scoped_env.h"
#include "../../../test_support/temp_dir.h"
#include "support/process.h"

namespace velq::test {

using velq_test::ScopedEnv;
using velq_test::TempDir;

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `git <args>` in `dir` with a fixed identity; fails the test when git does.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-c", "user.name=velq test", "-c", "user.email=test@example.invalid",
                                "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cmd = support::process::Command::argv(std::move(argv));
  cmd.current_dir(dir);
  auto r = support::process::run(cmd);
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_TRUE(r->status.success()) << r->stderr_bytes;
  return r->stdout_bytes;
}

inline void init_repo(const std::filesystem::path& dir) { git(dir, {"init", "-q"}); }

}  // namespace velq::test
