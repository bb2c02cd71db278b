#include "runtime/workspace/git_context.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "runtime/session/fs_backend.h"
#include "support/git.h"
#include "support/process.h"
#include "support/text.h"
#include "support/worker_pool.h"

namespace runtime::git_context {

namespace {

// A probe that takes longer than this is given up (a hung credential
// helper, a huge repository on a network file system).
constexpr std::chrono::seconds kGitDeadline{10};
// The probes before a model request wait no longer than this: a slow
// repository costs the prompt its git facts, not the user their answer.
constexpr std::chrono::seconds kProbeDeadline{2};
constexpr std::size_t kMaxCapture = 16u << 20;

std::string trimmed(std::string_view s) { return std::string(support::text::trim_unicode_ws(s)); }

// Output of a successful run that is valid UTF-8.
std::optional<std::string> utf8_stdout(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto run = run_git(dir, args);
  if (!run || !run->success || !support::text::is_valid_utf8(run->stdout_bytes)) return std::nullopt;
  return std::move(run->stdout_bytes);
}

}  // namespace

namespace {

// The repository's drivers are read once per batch: the probes of one batch
// run side by side and share the answer.
support::process::Command git_command(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                      const support::git::Drivers& drivers) {
  return support::git::command_with(dir, args, support::git::Access::reads, drivers);
}

// The rest of a started git: its whole stdout and its exit. None when it
// outlives `deadline` (then `timed_out` is set), prints more than
// kMaxCapture or cannot be read; the child is then killed as it is dropped.
std::optional<GitRun> collect(support::process::Child& child, support::process::Clock::time_point deadline,
                              bool& timed_out) {
  std::string out;
  for (;;) {
    auto chunk = child.read_some(support::process::Stream::out, deadline);
    if (!chunk) {
      if (chunk.error().kind == support::process::ProcessErrorKind::closed) break;
      timed_out = chunk.error().kind == support::process::ProcessErrorKind::timed_out;
      return std::nullopt;
    }
    out += *chunk;
    if (out.size() > kMaxCapture) return std::nullopt;
  }
  auto status = child.wait(deadline);
  if (!status) {
    timed_out = status.error().kind == support::process::ProcessErrorKind::timed_out;
    return std::nullopt;
  }
  return GitRun{status->success(), std::move(out)};
}

// run_git_concurrently, also saying which commands ran past the deadline.
std::vector<std::optional<GitRun>> run_batch(const std::filesystem::path& dir,
                                             const std::vector<std::vector<std::string>>& commands,
                                             const support::git::Drivers& drivers,
                                             support::process::Clock::time_point deadline, std::vector<bool>* timed_out,
                                             const std::function<void()>& while_running = {}) {
  // Every git is started before any is read: they run side by side while
  // the ones not read yet wait in their pipes. Their stderr goes nowhere,
  // so nothing unread can block them there. Each start waits until its
  // child has exec'd (posix_spawn's vfork), which on a busy machine is a
  // wait for a processor; made one after another, from one thread, those
  // waits added up to most of the time before a first request (five gits
  // and the lifeline 45-90 ms at load 15). So every git but the first is
  // started from a pool thread, and the waits overlap. (A batch of one
  // starts no thread: a thread's start waits while another thread is
  // loading a library, as libcurl is while the first prompt is built.)
  std::vector<std::optional<support::process::Child>> children(commands.size());
  auto start = [&](std::size_t i) {
    auto command = git_command(dir, commands[i], drivers);
    command.stderr_mode = support::process::Stdio::null;
    auto child = support::process::Child::spawn(command);
    if (child) children[i].emplace(std::move(*child));
  };
  {
    std::vector<support::WorkerPool::Handle> starting;
    starting.reserve(commands.size());
    for (std::size_t i = 1; i < commands.size(); ++i) {
      starting.push_back(support::WorkerPool::shared().run([&start, i] { start(i); }));
    }
    if (!commands.empty()) start(0);
    for (auto& handle : starting) handle.join();
  }
  if (while_running) while_running();
  std::vector<std::optional<GitRun>> answers(commands.size());
  if (timed_out != nullptr) timed_out->assign(commands.size(), false);
  for (std::size_t i = 0; i < children.size(); ++i) {
    bool late = false;
    if (children[i]) answers[i] = collect(*children[i], deadline, late);
    if (timed_out != nullptr) (*timed_out)[i] = late;
  }
  return answers;
}

}  // namespace

std::optional<GitRun> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  support::process::RunOptions options;
  options.deadline = support::process::Clock::now() + kGitDeadline;
  options.max_capture_bytes = kMaxCapture;
  auto command = git_command(dir, args, support::git::configured_drivers(dir, *options.deadline));
  command.stderr_mode = support::process::Stdio::null;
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

std::vector<std::optional<GitRun>> run_git_concurrently(const std::filesystem::path& dir,
                                                        const std::vector<std::vector<std::string>>& commands) {
  const auto deadline = support::process::Clock::now() + kGitDeadline;
  return run_batch(dir, commands, support::git::configured_drivers(dir, deadline), deadline, nullptr);
}

namespace {

// Where the repository's HEAD file is, found the way git finds the
// repository: the nearest ".git" directory, or ".git" file naming one, at or
// above `directory`. An empty path when there is none; none when a ".git"
// file cannot be read as one.
std::optional<std::filesystem::path> head_file_of(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(directory, ec).lexically_normal();
  if (ec) return std::nullopt;
  while (true) {
    const std::filesystem::path dot_git = dir / ".git";
    if (std::filesystem::is_directory(dot_git, ec)) return dot_git / "HEAD";
    if (std::filesystem::is_regular_file(dot_git, ec)) {
      std::ifstream in(dot_git);
      std::string line;
      if (!std::getline(in, line) || !line.starts_with("gitdir:")) return std::nullopt;
      std::filesystem::path target(trimmed(std::string_view(line).substr(7)));
      if (target.is_relative()) target = dir / target;
      return target / "HEAD";
    }
    std::filesystem::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return std::filesystem::path();
    dir = std::move(parent);
  }
}

// What says HEAD is unchanged: the same file (a rewrite renames a new one
// in), the same size, the same modification time.
struct HeadStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const HeadStamp&) const = default;
};

// The stamp of the HEAD file above `directory`; `std::nullopt` (no answer)
// when caching is off or the file cannot be looked at, `HeadStamp{}` when
// no repository is found (an answer too: "not a repository" is kept).
std::optional<HeadStamp> head_stamp(const std::filesystem::path& directory) {
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_CEILING_DIRECTORIES"}) {
    if (std::getenv(name) != nullptr) return std::nullopt;
  }
  auto head = head_file_of(directory);
  if (!head) return std::nullopt;
  if (head->empty()) return HeadStamp{};
  struct stat st{};
  if (::stat(head->c_str(), &st) != 0) return std::nullopt;
  return HeadStamp{st.st_dev, st.st_ino, st.st_size,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Process-wide answers, per directory (as given, made absolute).
struct Cache {
  std::mutex mu;
  std::map<std::filesystem::path, std::optional<std::filesystem::path>> toplevel;
  struct Branch {
    HeadStamp stamp;
    std::optional<std::string> name;
  };
  std::map<std::filesystem::path, Branch> branch;
  // Index files refreshed by this process.
  std::set<std::filesystem::path> refreshed;
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: threads may ask while the process exits
  return *c;
}

std::filesystem::path cache_key(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(directory, ec);
  std::filesystem::path key = (ec ? directory : abs).lexically_normal();
  if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();  // "a/b/" is "a/b"
  return key;
}

const std::vector<std::string> kShowToplevel{"rev-parse", "--show-toplevel"};

std::optional<std::filesystem::path> toplevel_from(const std::optional<GitRun>& run) {
  if (!run || !run->success) return std::nullopt;
  const std::string lossy = support::text::to_utf8_lossy(run->stdout_bytes);
  std::string text = trimmed(lossy);
  if (text.empty()) return std::nullopt;
  return std::filesystem::path(text);
}

// What the batch's rev-parse (--is-inside-work-tree --show-toplevel
// --abbrev-ref --verify --quiet HEAD) told: its lines come in that order,
// and it stops at the first question it cannot answer, so an unborn branch
// (HEAD does not verify, status 1) still names the top level.
struct HeadFacts {
  bool work_tree_answered = false;  // "true" or "false" came first
  std::optional<std::filesystem::path> toplevel;
  std::optional<std::string> branch;  // "HEAD" when detached
};

HeadFacts read_head_facts(const GitRun& run) {
  HeadFacts facts;
  std::string_view text = run.stdout_bytes;
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::size_t first = text.find('\n');
  const std::string_view inside = text.substr(0, first);
  facts.work_tree_answered = inside == "true" || inside == "false";
  if (inside != "true" || first == std::string_view::npos) return facts;
  std::string_view rest = text.substr(first + 1);
  if (run.success) {
    // The branch is the last line (a name holds no line end; a path may).
    const std::size_t last = rest.rfind('\n');
    if (last == std::string_view::npos) return facts;
    const std::string_view branch = rest.substr(last + 1);
    if (support::text::is_valid_utf8(branch) && !trimmed(branch).empty()) facts.branch = trimmed(branch);
    rest = rest.substr(0, last);
  }
  const std::string top = trimmed(support::text::to_utf8_lossy(rest));
  if (!top.empty()) facts.toplevel = std::filesystem::path(top);
  return facts;
}

// `git diff --raw -p` prints its --raw lines, an empty line, then the patch
// `git diff` alone prints; both halves keep the run's status.
struct RawAndPatch {
  GitRun raw;
  GitRun patch;
};

RawAndPatch split_raw_and_patch(GitRun run) {
  RawAndPatch out{GitRun{run.success, {}}, GitRun{run.success, {}}};
  const std::string& text = run.stdout_bytes;
  const std::size_t gap = text.find("\n\n");
  if (gap == std::string::npos) {
    out.raw.stdout_bytes = std::move(run.stdout_bytes);
  } else {
    out.raw.stdout_bytes = text.substr(0, gap + 1);
    out.patch.stdout_bytes = text.substr(gap + 2);
  }
  return out;
}

void remember_branch(const std::filesystem::path& directory, HeadStamp stamp, std::optional<std::string> name) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  c.branch.insert_or_assign(cache_key(directory), Cache::Branch{stamp, std::move(name)});
}

}  // namespace

std::optional<std::filesystem::path> show_toplevel(const std::filesystem::path& directory) {
  const std::filesystem::path key = cache_key(directory);
  Cache& c = cache();
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.toplevel.find(key); it != c.toplevel.end()) return it->second;
  }
  auto run = run_git(directory, kShowToplevel);
  auto answer = toplevel_from(run);
  if (!run) return answer;  // git did not run: nothing learnt
  std::lock_guard lock(c.mu);
  c.toplevel.emplace(key, answer);
  return answer;
}

std::optional<std::string> current_branch(const std::filesystem::path& directory) {
  const auto stamp = head_stamp(directory);
  if (stamp) {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    if (auto it = c.branch.find(cache_key(directory)); it != c.branch.end() && it->second.stamp == *stamp) {
      return it->second.name;
    }
  }
  // A git that could not run (or ran past its deadline) gives no answer
  // to keep: the next question asks again.
  bool ran = true;
  auto utf8 = [&](const std::vector<std::string>& args) -> std::optional<std::string> {
    auto run = run_git(directory, args);
    if (!run) ran = false;
    if (!run || !run->success || !support::text::is_valid_utf8(run->stdout_bytes)) return std::nullopt;
    return std::move(run->stdout_bytes);
  };
  auto ask = [&]() -> std::optional<std::string> {
    auto current = utf8({"branch", "--show-current"});
    if (!current) return std::nullopt;
    std::string branch = trimmed(*current);
    if (!branch.empty()) return branch;
    // A detached head prints nothing above.
    auto abbrev = utf8({"rev-parse", "--abbrev-ref", "HEAD"});
    if (!abbrev) return std::nullopt;
    std::string name = trimmed(*abbrev);
    if (name == "HEAD") return "detached HEAD";
    if (name.empty()) return std::nullopt;
    return name;
  };
  auto name = ask();
  if (stamp && ran) remember_branch(directory, *stamp, name);
  return name;
}

namespace {

// Starts `command` without waiting for it: the answer is for the next look,
// not this one, and a refresh left running when velq ends finishes (or
// drops its lock) alone. With a delay the child sleeps first, so that no
// thread of velq waits for the checkout's second to end and a one-shot run
// exits as soon as its answer is done.
bool start_refresh(support::process::Command command, std::chrono::milliseconds delay = {}) {
  if (delay.count() > 0) {
    std::vector<std::string> args{"-c", "sleep \"$0\" && exec \"$@\"",
                                  fmt::format("{}.{:03}", delay.count() / 1000, delay.count() % 1000),
                                  std::move(command.program)};
    args.insert(args.end(), std::make_move_iterator(command.args.begin()), std::make_move_iterator(command.args.end()));
    command.program = "sh";
    command.args = std::move(args);
  }
  auto child = support::process::Child::spawn(command);
  if (!child) return false;
  child->set_kill_on_drop(false);
  return true;
}

// A refresh due later than this is left to a later run rather than keep
// this one from exiting (a file dated in the future, a clock set back).
constexpr std::chrono::seconds kLongestRefreshDelay{2};
// The index's own time comes from the kernel's coarse clock, a few
// milliseconds behind the one slept by.
constexpr std::chrono::milliseconds kRefreshMargin{20};

// refresh_stale_index with the drivers already read.
bool refresh_stale_index_with(const std::filesystem::path& directory, const support::git::Drivers& drivers) {
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CEILING_DIRECTORIES"}) {
    if (std::getenv(name) != nullptr) return false;  // where the index lives is git's to say
  }
  auto head = head_file_of(directory);
  if (!head || head->empty()) return false;
  const std::filesystem::path index = head->parent_path() / "index";
  {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    if (c.refreshed.contains(index)) return false;
  }
  const auto fresh_from = support::git::stale_index_fresh_from(index);
  if (!fresh_from) return false;
  const auto now = std::chrono::system_clock::now();
  if (*fresh_from > now + kLongestRefreshDelay) return false;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    if (!c.refreshed.insert(index).second) return false;
  }
  auto command =
      support::git::command_with(directory, {"update-index", "-q", "--refresh"}, support::git::Access::writes, drivers);
  command.stdout_mode = support::process::Stdio::null;
  command.stderr_mode = support::process::Stdio::null;
  // Written in the checkout's own second, the refreshed index would leave
  // its files racily clean: the refresh waits for the next one.
  if (*fresh_from > now) {
    return start_refresh(std::move(command),
                         std::chrono::ceil<std::chrono::milliseconds>(*fresh_from + kRefreshMargin - now));
  }
  return start_refresh(std::move(command));
}

}  // namespace

bool refresh_stale_index(const std::filesystem::path& directory) {
  return refresh_stale_index_with(directory,
                                  support::git::configured_drivers(directory, support::process::Clock::now() + kGitDeadline));
}

std::optional<GitContext> GitContext::detect(const std::filesystem::path& directory) {
  return detect_with(directory, {}).context;
}

namespace {

// detect_with, and detect_head when `with_history` is false: the log and the
// staged diff are then neither run nor read.
GitContext::WithExtra detect_batch(const std::filesystem::path& directory,
                                   const std::vector<std::vector<std::string>>& extra, bool with_history) {
  // Stamped before git looks, so a checkout racing the probes shows as a
  // changed HEAD at the next question rather than being hidden.
  const auto stamp = head_stamp(directory);
  // The work-tree question, the top level and the branch are one rev-parse:
  // on a machine where starting a process is dear, every git a batch saves
  // comes off the wait before the first request.
  std::vector<std::vector<std::string>> commands{
      {"rev-parse", "--is-inside-work-tree", "--show-toplevel", "--abbrev-ref", "--verify", "--quiet", "HEAD"},
  };
  if (with_history) {
    commands.push_back({"--no-optional-locks", "log", "--oneline", "-n", "5", "--no-decorate"});
    // The staged files (its --raw lines) and the staged diff (its patch).
    commands.push_back({"--no-optional-locks", "diff", "--cached", "--raw", "-p"});
  }
  const std::size_t kOwn = commands.size();
  commands.insert(commands.end(), extra.begin(), extra.end());
  std::vector<bool> late;
  const auto deadline = support::process::Clock::now() + kProbeDeadline;
  const support::git::Drivers drivers = support::git::configured_drivers(directory, deadline);
  // The refresh needs nothing the probes tell: it is started while they
  // run, so that its own start (a spawn, with the same wait for the child)
  // overlaps them rather than following them.
  auto answers =
      run_batch(directory, commands, drivers, deadline, &late, [&] { refresh_stale_index_with(directory, drivers); });

  GitContext::WithExtra out;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (late[i]) out.unfinished.push_back(fmt::format("git {}", fmt::join(commands[i], " ")));
  }
  for (std::size_t i = 0; i < extra.size(); ++i) out.extra.push_back(std::move(answers[kOwn + i]));

  auto utf8 = [&](std::size_t i) -> std::optional<std::string> {
    auto& run = answers[i];
    if (!run || !run->success || !support::text::is_valid_utf8(run->stdout_bytes)) return std::nullopt;
    return std::move(run->stdout_bytes);
  };
  auto head = answers[0] ? read_head_facts(*answers[0]) : HeadFacts{};
  if (answers[0]) {
    // What `show_toplevel` would have learnt; a rev-parse that did not run
    // learns nothing.
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    c.toplevel.emplace(cache_key(directory), head.toplevel);
  }
  if (!head.work_tree_answered) {
    if (with_history && answers[2]) out.staged_diff = split_raw_and_patch(std::move(*answers[2])).patch;
    return out;
  }
  GitContext ctx;
  if (head.branch) {
    // What `current_branch` would say, known already: a named branch as it
    // is, a detached HEAD as such. An unborn branch (HEAD does not verify)
    // is left for `branch --show-current` to name.
    if (stamp) remember_branch(directory, *stamp, *head.branch == "HEAD" ? "detached HEAD" : *head.branch);
    if (*head.branch != "HEAD") ctx.branch = std::move(head.branch);
  }
  if (!with_history) {
    out.context = std::move(ctx);
    return out;
  }
  if (auto log = utf8(1)) {
    for (auto line : support::text::split_lines(*log, support::text::CarriageReturn::drop_in_crlf)) {
      const std::string_view t = support::text::trim_unicode_ws(line);
      const std::size_t space = t.find(' ');
      if (space == std::string_view::npos) continue;
      ctx.recent_commits.push_back({std::string(t.substr(0, space)), std::string(t.substr(space + 1))});
    }
  }
  if (answers[2]) {
    auto staged = split_raw_and_patch(std::move(*answers[2]));
    if (staged.raw.success && support::text::is_valid_utf8(staged.raw.stdout_bytes)) {
      for (auto line : support::text::split_lines(staged.raw.stdout_bytes, support::text::CarriageReturn::drop_in_crlf)) {
        // ":<modes> <ids> <status>\t<path>[\t<new path>]": the path a name
        // listing shows is the last (git quotes a path holding a tab).
        const std::size_t tab = line.rfind('\t');
        if (tab == std::string_view::npos) continue;
        std::string t = trimmed(line.substr(tab + 1));
        if (!t.empty()) ctx.staged_files.push_back(std::move(t));
      }
    }
    out.staged_diff = std::move(staged.patch);
  }
  out.context = std::move(ctx);
  return out;
}

}  // namespace

GitContext::WithExtra GitContext::detect_with(const std::filesystem::path& directory,
                                              const std::vector<std::vector<std::string>>& extra) {
  return detect_batch(directory, extra, true);
}

GitContext::WithExtra GitContext::detect_head(const std::filesystem::path& directory) {
  return detect_batch(directory, {}, false);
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
  auto text = fs_backend::read_small_text(fs, (directory / kBaseFileName).native());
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

BranchFreshnessState check_freshness_in(const std::filesystem::path& dir, std::string_view branch,
                                        std::string_view main_ref) {
  const std::uint64_t behind = rev_list_count_in(dir, main_ref, branch);
  const std::uint64_t ahead = rev_list_count_in(dir, branch, main_ref);
  if (behind == 0) return Fresh{};
  auto missing = missing_fix_subjects_in(dir, main_ref, branch);
  if (ahead > 0) return Diverged{ahead, behind, std::move(missing)};
  return Stale{behind, std::move(missing)};
}

}  // namespace runtime::stale_branch
