#include "runtime/workspace/git_context.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "runtime/session/fs_backend.h"
#include "support/process.h"
#include "support/text.h"

namespace runtime::git_context {

namespace {

// A probe that takes longer than this is given up (a hung credential
// helper, a huge repository on a network file system).
constexpr std::chrono::seconds kGitDeadline{10};
constexpr std::size_t kMaxCapture = 16u << 20;

std::string trimmed(std::string_view s) { return std::string(support::text::trim_unicode_ws(s)); }

// Output of a successful run that is valid UTF-8.
std::optional<std::string> utf8_stdout(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto run = run_git(dir, args);
  if (!run || !run->success || !support::text::is_valid_utf8(run->stdout_bytes)) return std::nullopt;
  return std::move(run->stdout_bytes);
}

}  // namespace

std::optional<GitRun> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto command = support::process::Command::argv(std::move(argv));
  command.current_dir(dir);
  support::process::RunOptions options;
  options.deadline = support::process::Clock::now() + kGitDeadline;
  options.max_capture_bytes = kMaxCapture;
  auto result = support::process::run(command, options);
  if (!result || result->timed_out || result->stdout_truncated) return std::nullopt;
  return GitRun{result->status.success(), std::move(result->stdout_bytes)};
}

bool is_plausible_commit_name(std::string_view rev) {
  if (rev.empty() || rev.front() == '-' || rev.size() > 1024) return false;
  for (unsigned char c : rev) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::optional<GitContext> GitContext::detect(const std::filesystem::path& directory) {
  auto inside = run_git(directory, {"rev-parse", "--is-inside-work-tree"});
  if (!inside || !inside->success) return std::nullopt;
  GitContext ctx;
  if (auto out = utf8_stdout(directory, {"rev-parse", "--abbrev-ref", "HEAD"})) {
    std::string branch = trimmed(*out);
    if (!branch.empty() && branch != "HEAD") ctx.branch = std::move(branch);
  }
  if (auto out = utf8_stdout(directory, {"--no-optional-locks", "log", "--oneline", "-n", "5", "--no-decorate"})) {
    for (auto line : support::text::split_lines(*out, support::text::CarriageReturn::drop_in_crlf)) {
      const std::string_view t = support::text::trim_unicode_ws(line);
      const std::size_t space = t.find(' ');
      if (space == std::string_view::npos) continue;
      ctx.recent_commits.push_back({std::string(t.substr(0, space)), std::string(t.substr(space + 1))});
    }
  }
  if (auto out = utf8_stdout(directory, {"--no-optional-locks", "diff", "--cached", "--name-only"})) {
    for (auto line : support::text::split_lines(*out, support::text::CarriageReturn::drop_in_crlf)) {
      std::string t = trimmed(line);
      if (!t.empty()) ctx.staged_files.push_back(std::move(t));
    }
  }
  return ctx;
}

std::optional<std::string> resolve_rev(const std::filesystem::path& directory, std::string_view rev) {
  if (!is_plausible_commit_name(rev)) return std::nullopt;
  // --verify takes exactly one revision (no ranges, no options); whatever
  // the text, it comes after --end-of-options.
  auto out = utf8_stdout(directory, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(rev)});
  if (!out) return std::nullopt;
  std::string id = trimmed(*out);
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace runtime::git_context

namespace runtime::stale_base {

std::optional<std::string> read_velloq_base_file_with(const std::filesystem::path& directory,
                                                      const fs_backend::FsBackend& fs) {
  auto text = fs.read_to_string((directory / kBaseFileName).native());
  if (!text) return std::nullopt;
  std::string value(support::text::trim_unicode_ws(*text));
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<ExpectedBase> resolve_expected_base(const std::optional<std::string>& flag,
                                                  const std::filesystem::path& directory) {
  if (flag) {
    std::string value(support::text::trim_unicode_ws(*flag));
    if (!value.empty()) return ExpectedBase{std::move(value), BaseSource::Flag};
  }
  const fs_backend::StdFsBackend fs;
  if (auto value = read_velloq_base_file_with(directory, fs)) return ExpectedBase{std::move(*value), BaseSource::File};
  return std::nullopt;
}

BaseCommitState check_base_commit(const std::filesystem::path& directory, const std::optional<ExpectedBase>& expected) {
  if (!expected) return NoExpectedBase{};
  const auto head = git_context::resolve_rev(directory, "HEAD");
  if (!head) return NotAGitRepo{};
  if (auto resolved = git_context::resolve_rev(directory, expected->value)) {
    if (*resolved == *head) return Matches{};
    return Diverged{std::move(*resolved), *head};
  }
  const std::string& text = expected->value;
  if (head->starts_with(text) || text.starts_with(*head)) return Matches{};
  return Diverged{text, *head};
}

std::optional<std::string> format_stale_base_warning(const BaseCommitState& state) {
  if (const auto* d = std::get_if<Diverged>(&state)) {
    auto shown = [](std::string s) {
      for (char& c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      }
      return s;
    };
    return fmt::format(
        "warning: worktree HEAD ({}) does not match expected base commit ({}). Session may run against a stale "
        "codebase.",
        shown(d->actual), shown(d->expected));
  }
  if (std::holds_alternative<NotAGitRepo>(state)) {
    return std::string("warning: stale-base check skipped \xE2\x80\x94 not inside a git repository.");
  }
  return std::nullopt;
}

}  // namespace runtime::stale_base

namespace runtime::stale_branch {

std::uint64_t rev_list_count_in(const std::filesystem::path& dir, std::string_view from, std::string_view excluded) {
  auto run = git_context::run_git(dir, {"rev-list", "--count", fmt::format("{}..{}", excluded, from)});
  if (!run || !run->success) return 0;
  const std::string text = support::text::to_utf8_lossy(run->stdout_bytes);
  std::string_view t = support::text::trim_unicode_ws(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) return 0;
  return value;
}

std::uint64_t rev_list_count(std::string_view from, std::string_view excluded) {
  return rev_list_count_in(".", from, excluded);
}

std::vector<std::string> missing_fix_subjects_in(const std::filesystem::path& dir, std::string_view main_ref,
                                                 std::string_view branch) {
  auto run = git_context::run_git(dir, {"log", "--format=%s", fmt::format("{}..{}", branch, main_ref)});
  if (!run || !run->success) return {};
  const std::string text = support::text::to_utf8_lossy(run->stdout_bytes);
  std::vector<std::string> out;
  for (auto line : support::text::split_lines(text, support::text::CarriageReturn::drop_in_crlf)) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> missing_fix_subjects(std::string_view main_ref, std::string_view branch) {
  return missing_fix_subjects_in(".", main_ref, branch);
}

BranchFreshnessState check_freshness_in(const std::filesystem::path& dir, std::string_view branch,
                                        std::string_view main_ref) {
  const std::uint64_t behind = rev_list_count_in(dir, main_ref, branch);
  const std::uint64_t ahead = rev_list_count_in(dir, branch, main_ref);
  if (behind == 0) return Fresh{};
  auto missing = missing_fix_subjects_in(dir, main_ref, branch);
  if (ahead > 0) return Diverged{ahead, behind, std::move(missing)};
  return Stale{behind, std::move(missing)};
}

BranchFreshnessState check_freshness(std::string_view branch, std::string_view main_ref) {
  return check_freshness_in(".", branch, main_ref);
}

}  // namespace runtime::stale_branch
