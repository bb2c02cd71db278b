// Shared helpers of the prompt tests: temporary trees copied from fixtures,
// injected environments and git repositories made with the real git.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/config/config.h"
#include "support/process.h"
#include "velq_source_dir.h"

namespace runtime::prompt::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velq-prompt-XXXXXX").string();
    // Canonical, so paths match what git reports for the same directory.
    path_ = fs::canonical(::mkdtemp(tmpl.data()));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline fs::path fixture(const std::string& name) { return fs::path(VELQ_SOURCE_DIR) / "tests/fixtures/prompt" / name; }

// Copies tests/fixtures/prompt/<name> to <dir>/<name> and returns that path.
inline fs::path copy_fixture(const TempDir& dir, const std::string& name) {
  fs::path to = dir.path() / name;
  fs::copy(fixture(name), to, fs::copy_options::recursive);
  return to;
}

inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline runtime::config::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Runs git in `dir` with a fixed identity; fails the test when git fails.
inline void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-c", "user.name=Velq Test", "-c", "user.email=test@example.com",
                                "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cmd = support::process::Command::argv(argv);
  cmd.current_dir(dir);
  support::process::RunOptions options;
  options.deadline = support::process::Clock::now() + std::chrono::seconds(30);
  auto r = support::process::run(cmd, options);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error().message);
}

}  // namespace runtime::prompt::test
