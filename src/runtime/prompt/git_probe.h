// The few git calls the system prompt needs, run through the process layer
// (never a shell) with a deadline. Every failure is an absent result: the
// prompt only leaves the fact out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace runtime::prompt::git_probe {

struct GitOutput {
  bool success = false;
  std::string stdout_bytes;
};

// Runs `git <args>` in `cwd`. Nothing when git cannot start, runs past its
// deadline or prints more than the capture limit.
std::optional<GitOutput> run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// Standard output of a successful run that is valid UTF-8, unchanged.
std::optional<std::string> git_stdout(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// `git rev-parse --show-toplevel`, trimmed; nothing when empty.
std::optional<std::filesystem::path> show_toplevel(const std::filesystem::path& cwd);

}  // namespace runtime::prompt::git_probe
