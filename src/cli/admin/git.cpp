/*
 * Runs git, reads its short status output, and guards against starting in a very broad directory.
 * Git calls go through run_git, which applies the deadline; the functions above it decide whether
 * a failure becomes a message or just an empty optional. The status parsers work on text the
 * caller has already captured, so they can be used without running git for it. The directory check
 * is split in two: check_broad_cwd_with holds the decision and takes its streams and environment
 * as arguments, and enforce_broad_cwd_policy fills these from the real process.
 */
#include "cli/admin/git.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/write.h"
#include "runtime/workspace/git_context.h"
#include "support/git.h"
#include "support/process.h"
#include "support/start_directory.h"
#include "support/text.h"

namespace velq::cli::git {

namespace {

namespace process = support::process;

// Long enough for a large repository on a slow disk; a git that hangs on a
// lock or a network file system must not stall velq for ever.
constexpr auto kGitDeadline = std::chrono::seconds(60);

// An error here means that git could not be run or did not finish in time. A non-zero exit status
// is still a result, so callers must check it themselves.
std::expected<process::RunResult, std::string> run_git(const std::filesystem::path& dir,
                                                       const std::vector<std::string>& args) {
  process::Command command = support::git::command(dir, args);
  process::RunOptions options;
  options.deadline = process::Clock::now() + kGitDeadline;
  auto result = process::run(command, options);
  if (!result) return std::unexpected(result.error().message);
  if (result->timed_out) return std::unexpected(fmt::format("git {} timed out", fmt::join(args, " ")));
  return std::move(*result);
}

std::string trimmed(std::string_view text) { return std::string(support::text::trim_unicode_ws(text)); }

// The first scalar of `text` (a blank when there is none) and the rest.
std::pair<char32_t, std::string_view> next_char(std::string_view text) {
  // The blank lets a status line shorter than two characters be read like one padded with blanks.
  if (text.empty()) return {U' ', text};
  support::text::Utf8Decoded d = support::text::decode_utf8(text);
  return {d.scalar.value_or(support::text::kReplacementChar), text.substr(d.length)};
}

// Components as a path means them: repeated and trailing separators and
// inner "." elements do not count.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : path) {
    if (part.empty()) continue;
    // A leading "." is kept, so "./a" and "a" differ, while "/home/./u/" equals "/home/u". Nothing
    // is looked up on disk: ".." and symbolic links stay as written.
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

// The parts can add up to more than the file total, because one file may be both staged and
// unstaged: a single "MM" line gives "1 files" with "1 staged, 1 unstaged".
std::string GitWorkspaceSummary::headline() const {
  if (changed_files == 0) return "clean";
  std::vector<std::string> parts;
  if (staged_files > 0) parts.push_back(fmt::format("{} staged", staged_files));
  if (unstaged_files > 0) parts.push_back(fmt::format("{} unstaged", unstaged_files));
  if (untracked_files > 0) parts.push_back(fmt::format("{} untracked", untracked_files));
  if (conflicted_files > 0) parts.push_back(fmt::format("{} conflicted", conflicted_files));
  return fmt::format("dirty \u00b7 {} files \u00b7 {}", changed_files, fmt::join(parts, ", "));
}

std::expected<std::string, std::string> git_output(const std::vector<std::string>& args) {
  return git_output_in(support::start_directory(), args);
}

// Standard error is converted lossily, as it only feeds the message, but standard output must be
// valid UTF-8 or the call fails. The output is returned untrimmed, with any final newline.
std::expected<std::string, std::string> git_output_in(const std::filesystem::path& dir,
                                                      const std::vector<std::string>& args) {
  auto result = run_git(dir, args);
  if (!result) return std::unexpected(result.error());
  if (!result->status.success()) {
    return std::unexpected(fmt::format("git {} failed: {}", fmt::join(args, " "),
                                       trimmed(support::text::to_utf8_lossy(result->stderr_bytes))));
  }
  if (!support::text::is_valid_utf8(result->stdout_bytes)) {
    return std::unexpected(fmt::format("git {} printed output that is not valid UTF-8", fmt::join(args, " ")));
  }
  return std::move(result->stdout_bytes);
}

// Makes the same checks as git_output_in but drops the reason, for callers that can do without the
// answer.
std::optional<std::string> run_git_capture_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto result = run_git(dir, args);
  if (!result || !result->status.success() || !support::text::is_valid_utf8(result->stdout_bytes)) {
    return std::nullopt;
  }
  return std::move(result->stdout_bytes);
}

std::optional<std::string> resolve_git_branch_for(const std::filesystem::path& dir) {
  return runtime::git_context::current_branch(dir);
}

// Reads only the first line, which must be the "## " header that git prints when the status is
// asked for with its branch. Missing or empty status gives no branch.
std::optional<std::string> parse_git_status_branch(const std::optional<std::string>& status) {
  if (!status) return std::nullopt;
  std::vector<std::string_view> lines = support::text::split_lines(*status);
  if (lines.empty()) return std::nullopt;
  std::string_view line = lines.front();
  if (!line.starts_with("## ")) return std::nullopt;
  std::string_view rest = line.substr(3);
  if (rest.starts_with("HEAD")) return "detached HEAD";
  rest = rest.substr(0, rest.find_first_of(". "));
  std::string branch = trimmed(rest);
  if (branch.empty()) return std::nullopt;
  return branch;
}

// The header in `status` is just a fallback for the branch, used when the direct lookup finds
// none. The project root does not depend on `status`.
GitMetadata parse_git_status_metadata(const std::filesystem::path& dir, const std::optional<std::string>& status) {
  GitMetadata metadata;
  metadata.branch = resolve_git_branch_for(dir);
  if (!metadata.branch) metadata.branch = parse_git_status_branch(status);
  metadata.project_root = runtime::git_context::show_toplevel(dir);
  return metadata;
}

GitWorkspaceSummary parse_git_workspace_summary(const std::optional<std::string>& status) {
  GitWorkspaceSummary summary;
  if (!status) return summary;
  for (std::string_view line : support::text::split_lines(*status)) {
    if (line.starts_with("## ")) continue;
    if (support::text::trim_unicode_ws(line).empty()) continue;
    ++summary.changed_files;
    // The first two characters are git's status codes: x for the index, y for the working tree.
    auto [x, after_x] = next_char(line);
    char32_t y = next_char(after_x).first;
    if (x == U'?' && y == U'?') {
      ++summary.untracked_files;
      // Stops here because '?' is not a blank and would otherwise be counted as staged and
      // unstaged too.
      continue;
    }
    // The two columns are counted independently: "M  a" is staged, " M a" unstaged and "MM a"
    // both, though changed_files rises by one each time.
    if (x != U' ') ++summary.staged_files;
    if (y != U' ') ++summary.unstaged_files;
    if ((x == U'A' && y == U'A') || x == U'U' || y == U'U') ++summary.conflicted_files;
  }
  return summary;
}

// `userprofile` matters only when `home` is not set at all. The comparison goes by components, so
// a trailing slash on either side makes no difference.
bool is_broad_directory(const std::filesystem::path& cwd, const std::optional<std::string>& home,
                        const std::optional<std::string>& userprofile) {
  const std::optional<std::string>& home_dir = home ? home : userprofile;
  if (home_dir && components(cwd) == components(std::filesystem::path(*home_dir))) return true;
  // Only the root has no parent.
  return !cwd.empty() && cwd.relative_path().empty();
}

// env.error must point to a stream once the directory is found to be broad, and env.input as well
// when standard input is a terminal; neither is touched before that.
std::expected<BroadCwdVerdict, std::string> check_broad_cwd_with(bool allow_broad_cwd, bool json_output,
                                                                 const BroadCwdEnvironment& env) {
  if (allow_broad_cwd || !env.cwd) return BroadCwdVerdict::proceed;
  if (!is_broad_directory(*env.cwd, env.home, env.userprofile)) return BroadCwdVerdict::proceed;
  std::ostream& err = *env.error;
  const std::string shown = env.cwd->string();
  // Nobody can answer a question here, so the run is refused with a message that names the flag to
  // use.
  if (!env.stdin_is_terminal) {
    std::string message = fmt::format(
        "velq is running from a very broad directory ({}). The agent can read and search everything under this "
        "path. Use --allow-broad-cwd to proceed anyway, or run from inside your project: cd /path/to/project && "
        "velq",
        shown);
    if (json_output) {
      nlohmann::json object = {{"error", message}, {"type", "error"}};
      err << json::dump(object) << '\n';
    } else {
      err << "error: " << message << '\n';
    }
    err.flush();
    return BroadCwdVerdict::refuse;
  }
  err << fmt::format(
      "Warning: velq is running from a very broad directory ({}).\nThe agent can read and search everything under "
      "this path.\nConsider running from inside your project: cd /path/to/project && velq\n",
      shown);
  err << "Continue anyway? [y/N]: ";
  err.flush();
  // If the warning or the question could not be written, no answer is read, because the user may
  // not have seen what is being asked.
  if (!err) return std::unexpected(std::string("failed to flush standard error"));
  std::string answer;
  std::getline(*env.input, answer);
  // End of input sets eof and fail but not bad, so it leaves an empty answer and counts as a no.
  if (env.input->bad()) return std::unexpected(std::string("failed to read the answer from standard input"));
  // Case and surrounding white space are ignored, so " Yes " is accepted; anything but "y" or
  // "yes" aborts.
  std::string reply = support::text::to_ascii_lower(support::text::trim_unicode_ws(answer));
  if (reply == "y" || reply == "yes") return BroadCwdVerdict::proceed;
  err << "Aborted.\n";
  err.flush();
  return BroadCwdVerdict::aborted;
}

// An empty optional means go on. A refusal gives 1, while a user who declines gives 0, since
// stopping was then their own choice.
CliResult<std::optional<int>> enforce_broad_cwd_policy(bool allow_broad_cwd, bool json_output) {
  if (allow_broad_cwd) return std::nullopt;
  BroadCwdEnvironment env;
  env.cwd = support::start_directory();
  // getenv returns null for an unset variable, and a string must not be built from null; the
  // optional then stays empty.
  if (const char* home = std::getenv("HOME")) env.home = home;
  if (const char* profile = std::getenv("USERPROFILE")) env.userprofile = profile;
  env.stdin_is_terminal = ::isatty(STDIN_FILENO) == 1;
  env.input = &std::cin;
  env.error = &std::cerr;
  auto verdict = check_broad_cwd_with(allow_broad_cwd, json_output, env);
  if (!verdict) return std::unexpected(CliError(CliErrorKind::Unknown, verdict.error()));
  switch (*verdict) {
    case BroadCwdVerdict::proceed:
      return std::nullopt;
    case BroadCwdVerdict::refuse:
      return 1;
    case BroadCwdVerdict::aborted:
      return 0;
  }
  return std::nullopt;
}

}  // namespace velq::cli::git
