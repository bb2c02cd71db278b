/*
 * Runs git as a child process and turns its outcome into optional values. run_git does the work
 * under one time limit and one output limit; git_stdout and show_toplevel build on it and also
 * turn a failed exit status into an absent result.
 */
#include "runtime/prompt/git_probe.h"

#include <chrono>

#include "support/process.h"
#include "support/text.h"

namespace runtime::prompt::git_probe {

namespace {
// Generous for a large repository's diff, short enough that a hung git (a
// network file system, a lock) cannot stall session start for long.
constexpr auto kDeadline = std::chrono::seconds(10);
// 8u << 20 is 8,388,608 bytes.
constexpr std::size_t kMaxCapture = 8u << 20;
}  // namespace

std::optional<GitOutput> run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  support::process::Command cmd = support::process::Command::argv(std::move(argv));
  cmd.current_dir(cwd);
  support::process::RunOptions options;
  options.deadline = support::process::Clock::now() + kDeadline;
  options.max_capture_bytes = kMaxCapture;
  auto r = support::process::run(cmd, options);
  // Output cut short by a limit is discarded whole, so callers never see partial text. A non-zero
  // exit still returns a value, with success false.
  if (!r || r->timed_out || r->aborted || r->stdout_truncated) return std::nullopt;
  return GitOutput{r->status.success(), std::move(r->stdout_bytes)};
}

std::optional<std::string> git_stdout(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  auto out = run_git(cwd, args);
  if (!out || !out->success || !support::text::is_valid_utf8(out->stdout_bytes)) return std::nullopt;
  return std::move(out->stdout_bytes);
}

std::optional<std::filesystem::path> show_toplevel(const std::filesystem::path& cwd) {
  auto out = run_git(cwd, {"rev-parse", "--show-toplevel"});
  if (!out || !out->success) return std::nullopt;
  const std::string lossy = support::text::to_utf8_lossy(out->stdout_bytes);
  // git ends the path with a newline, which must not become part of it.
  std::string text(support::text::trim_unicode_ws(lossy));
  if (text.empty()) return std::nullopt;
  return std::filesystem::path(text);
}

}  // namespace runtime::prompt::git_probe
