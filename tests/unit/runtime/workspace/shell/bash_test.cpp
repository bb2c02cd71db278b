/*
 * Runs real commands through execute_bash_with and compares the returned record with what each
 * command should leave behind: text, exit interpretation, time-out and abort results, sandbox
 * status, private directories and refused writes. Most tests start from a scratch directory and a
 * BashEnvironment, either through run_in or filled in by hand when settings, container or
 * confinement matter. Table-driven suites hold one expected record per row, while the process
 * tests follow pids and /proc to see what became of the children. Some tests change state of the
 * whole process (environment variables, the subreaper flag, the peak memory counter), so they must
 * not run at the same time as others in one process.
 */
#include "runtime/workspace/bash.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "json/write.h"
#include "runtime/config/config.h"
#include "runtime/workspace/shell_runner.h"
#include "support/crypto.h"
#include "shell_test_support.h"

namespace runtime::bash {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// A run in a scratch directory with no sandbox settings files involved.
BashResult run_in(const TempDir& dir, BashCommandInput input, const support::AbortSignal* abort = nullptr,
                  BashProgressCallback progress = {}) {
  // Setting sandbox_settings, even to an all-default config, is what keeps the settings loader
  // out. Tests that want .velq.json to be read leave the field unset and call execute_bash_with
  // themselves.
  BashEnvironment env{.cwd = support::Workspace(dir.path())};
  env.sandbox_settings = runtime::sandbox::SandboxConfig{};
  return execute_bash_with(std::move(input), abort, std::move(progress), env);
}

// An unset timeout and a timeout of 0 are different inputs: 0 is a real limit that expires at
// once, as the timeout_zero row shows.
BashCommandInput cmd(std::string command, std::optional<std::uint64_t> timeout = std::nullopt) {
  BashCommandInput in;
  in.command = std::move(command);
  in.timeout = timeout;
  return in;
}

// The added slash keeps siblings apart: "/a/bc" does not count as lying under "/a/b". The
// comparison is textual, so links and ".." are not resolved, and a path does not lie under itself.
bool lies_under(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const std::string o = outer.string() + "/";
  return inner.string().starts_with(o);
}

// A file that cannot be opened gives an empty string and no error, so callers that need the
// content have to check for that before they parse it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Unset fields still have to appear, as null, so a reader can count on the full key set. Comparing
// the collected keys as a vector catches a changed order as well as a missing key.
TEST(BashRecord, WritesAllFifteenKeysInOrderWithNulls) {
  BashCommandOutput out;
  out.stdout_text = "hi\n";
  out.no_output_expected = false;
  const auto j = to_json(out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"stdout", "stderr", "rawOutputPath", "interrupted", "isImage",
                                            "backgroundTaskId", "backgroundedByUser", "assistantAutoBackgrounded",
                                            "dangerouslyDisableSandbox", "returnCodeInterpretation",
                                            "noOutputExpected", "structuredContent", "persistedOutputPath",
                                            "persistedOutputSize", "sandboxStatus"}));
  EXPECT_TRUE(j["rawOutputPath"].is_null());
  EXPECT_TRUE(j["structuredContent"].is_null());
  EXPECT_TRUE(j["sandboxStatus"].is_null());
  // Checks the text form too: two-space indentation, stdout first, and the newline inside the
  // value written as an escape.
  EXPECT_TRUE(render_pretty(out).starts_with("{\n  \"stdout\": \"hi\\n\",\n  \"stderr\": \"\",\n"));
}

// One command and the record it must produce. The name becomes part of the test's name, so it has
// to be unique in the table and made of letters, digits and underscores.
struct RecordCase {
  const char* name;
  std::string command;
  std::optional<std::uint64_t> timeout;
  bool abort_first;
  std::string stdout_text;
  std::string stderr_text;
  bool interrupted;
  std::optional<std::string> interpretation;
  bool no_output_expected;
};

class BashRecordCases : public ::testing::TestWithParam<RecordCase> {};

TEST_P(BashRecordCases, RecordMatches) {
  const RecordCase& c = GetParam();
  TempDir dir;
  support::AbortSignal abort;
  // The signal is passed in every row but is already set in just the abort_first one, so the
  // others also show that an idle signal changes nothing.
  if (c.abort_first) abort.abort();
  const auto started = std::chrono::steady_clock::now();
  auto out = run_in(dir, cmd(c.command, c.timeout), &abort);
  ASSERT_TRUE(out) << out.error().message;
  // The limit sits below the 5 second sleeps in the timed-out and aborted rows: a run that waited
  // for the command to finish by itself would take at least 5 s and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "the kill did not end the run";
  EXPECT_EQ(out->stdout_text, c.stdout_text);
  EXPECT_EQ(out->stderr_text, c.stderr_text);
  EXPECT_EQ(out->interrupted, c.interrupted);
  EXPECT_EQ(out->return_code_interpretation, c.interpretation);
  EXPECT_EQ(out->no_output_expected, c.no_output_expected);
  EXPECT_EQ(out->background_task_id, std::nullopt);
  EXPECT_EQ(out->backgrounded_by_user, std::nullopt);
  EXPECT_EQ(out->dangerously_disable_sandbox, std::nullopt);
}

// Rules the rows pin down: a non-zero exit gives "exit_code:N", but death by a signal leaves the
// interpretation unset. A time-out or abort drops what was captured and puts its message in
// stderr. no_output_expected goes by the command's own output, so it is true for blanks such as "
// \n\t", which are still returned as they are, and for a time-out despite its message. UINT64_MAX
// milliseconds must not wrap round into a deadline that has already passed.
INSTANTIATE_TEST_SUITE_P(
    Runs, BashRecordCases,
    ::testing::Values(
        RecordCase{"normal", "echo hi", {}, false, "hi\n", "", false, {}, false},
        RecordCase{"both_streams", "echo out; echo err >&2", {}, false, "out\n", "err\n", false, {}, false},
        RecordCase{"failing_silent", "exit 3", {}, false, "", "", false, "exit_code:3", true},
        RecordCase{"failing_with_stderr", "echo oops >&2; exit 255", {}, false, "", "oops\n", false, "exit_code:255",
                   false},
        RecordCase{"whitespace_only_output", "printf ' \\n\\t'", {}, false, " \n\t", "", false, {}, true},
        RecordCase{"killed_by_signal", "kill -9 $$", {}, false, "", "", false, {}, true},
        RecordCase{"timed_out_discards_output", "echo early; sleep 5", 200, false, "",
                   "Command exceeded timeout of 200 ms", true, "timeout", true},
        RecordCase{"timeout_zero", "echo never", 0, false, "", "Command exceeded timeout of 0 ms", true, "timeout",
                   true},
        RecordCase{"huge_timeout_is_accepted", "echo ok", UINT64_MAX, false, "ok\n", "", false, {}, false},
        RecordCase{"aborted_before_start", "echo never; sleep 5", {}, true, "", "Command interrupted by user", true,
                   "interrupted", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers an abort that arrives from another thread in mid-run, after the command has had about 200
// ms to print. The "partial" it wrote must be dropped, just as for an abort before the start.
TEST(BashRun, AbortWhileRunningKillsPromptly) {
  TempDir dir;
  support::AbortSignal abort;
  std::thread aborter([&] {
    std::this_thread::sleep_for(200ms);
    abort.abort();
  });
  const auto started = std::chrono::steady_clock::now();
  auto out = run_in(dir, cmd("echo partial; sleep 30"), &abort);
  // The join comes before the first ASSERT because a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  aborter.join();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(out->interrupted);
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text, "Command interrupted by user");
  EXPECT_EQ(out->return_code_interpretation, "interrupted");
}

TEST(BashRun, TimeoutKillsGrandchildren) {
  // Orphans are reparented to this process, so the test can see how the
  // grandchild died.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  TempDir dir;
  // The sleep is started by bash, which makes it a grandchild of the test. Its pid goes to a file
  // because a timed-out run returns no stdout, and the wait keeps bash alive until the 300 ms are
  // up.
  auto out = run_in(dir, cmd("sleep 100 & echo $! > grandchild.pid; wait", 300));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->return_code_interpretation, "timeout");
  const std::string pid_text = read_file(dir.path() / "grandchild.pid");
  ASSERT_FALSE(pid_text.empty());
  const pid_t grandchild = static_cast<pid_t>(std::stol(pid_text));
  int status = 0;
  pid_t reaped = 0;
  int wait_errno = 0;
  // Polls for up to 500 times 10 ms, about 5 seconds. waitpid gives 0 while the process is alive,
  // its pid once reaped, and -1 if it is no child of ours; the last two both end the loop. errno
  // is saved straight after the call, before anything else can overwrite it.
  for (int i = 0; i < 500 && reaped == 0; ++i) {
    reaped = waitpid(grandchild, &status, WNOHANG);
    wait_errno = errno;
    if (reaped == 0) std::this_thread::sleep_for(10ms);
  }
  // Clean-up comes before the ASSERT below, which returns on failure: a surviving sleep would
  // otherwise run on for the rest of its 100 seconds, and the subreaper flag would stay set for
  // the tests that follow.
  if (reaped == 0) ::kill(grandchild, SIGKILL);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_NE(reaped, 0) << "grandchild survived the time-out";
  if (reaped < 0) {
    // The group's SIGKILL reaches both at once, and bash can reap the dead
    // grandchild before it dies itself; then the pid is simply gone.
    ASSERT_EQ(wait_errno, ECHILD);
    // Signal 0 delivers nothing and just asks whether the pid can be signalled, so -1 is the
    // expected answer for a process that is gone.
    EXPECT_EQ(::kill(grandchild, 0), -1) << "grandchild lives on outside this process's reach";
    return;
  }
  ASSERT_EQ(reaped, grandchild);
  // The status must show death by SIGKILL, which tells a killed grandchild from one that ended on
  // its own.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(BashRun, BackgroundJobHoldingTheOutputDoesNotHoldTheCall) {
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  // The background sleep inherits the shell's stdout, so a reader waiting for end of file would
  // hang for 30 seconds. The call has to end with the shell instead. Waiting for the job or
  // running into the 20 s time-out would both break the 10 s limit checked below.
  auto out = run_in(dir, cmd("sleep 30 & echo $! > job.pid; echo started", 20000));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(out) << out.error().message;
  const pid_t job = static_cast<pid_t>(std::stol(read_file(dir.path() / "job.pid")));
  // The job keeps running, detached from the call.
  EXPECT_EQ(::kill(job, 0), 0);
  ::kill(job, SIGKILL);
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(out->interrupted);
  EXPECT_EQ(out->stdout_text, "started\n");
  EXPECT_EQ(out->return_code_interpretation, std::nullopt);
}

// Reads this process's peak resident size from the VmHWM line. stol skips the blanks after the
// colon and stops before the unit, so a line with 5120 kB gives 5120. Returns -1 if there is no
// such line, which the caller rules out by asserting that the first reading is above 0.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// 100 MB through each body: the record is capped and the peak memory of
// this process grows by far less than the output.
TEST(BashRun, HundredMegabytesAreCappedWithBoundedMemory) {
  // Whether a progress callback is given decides which body handles the output, so the same
  // command runs once without and once with one.
  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "collecting");
    TempDir dir;
    std::uint64_t reported_lines = 0;
    std::size_t largest_chunk = 0;
    BashProgressCallback progress;
    if (streaming) {
      progress = [&](const BashProgress& p) {
        // total_lines is a running total, so overwriting it leaves the final count after the last
        // report.
        reported_lines = p.total_lines;
        largest_chunk = std::max(largest_chunk, p.chunk.size());
      };
    }
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // restart the peak
    // Writing 5 to clear_refs sets the peak back to the current resident size. Without that, a
    // high peak from an earlier test or from the first round of this loop could hide growth in the
    // run being measured.
    const long before = peak_rss_kib();
    auto out = run_in(dir, cmd("yes | head -c 100000000", 60000), nullptr, progress);
    const long after = peak_rss_kib();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_text.size(), kOutputCapBytes + kTruncationNotice.size());
    EXPECT_TRUE(out->stdout_text.ends_with(kTruncationNotice));
    EXPECT_TRUE(out->stdout_text.starts_with("y\ny\n"));
    // The pipeline's status is that of head, which exits with 0, so yes being cut off by the
    // closed pipe does not show up as a failure.
    EXPECT_EQ(out->return_code_interpretation, std::nullopt);
    ASSERT_GT(before, 0);
    // The bound is 32 MiB against about 95 MiB of output, so holding all of the output in memory
    // would fail.
    EXPECT_LT(after - before, 32 * 1024) << "peak grew by " << (after - before) << " KiB";
    if (streaming) {
      // Each line is "y" and a newline, two bytes, so 100000000 bytes make 50000000 lines. The
      // count therefore has to go on after the captured text has reached its cap.
      EXPECT_EQ(reported_lines, 50000000u);
      EXPECT_LE(largest_chunk, 3 * StreamProgress::kMaxChunkBytes);
    }
  }
}

TEST(BashRun, BackgroundRunReturnsAtOnceAndIsReaped) {
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  // The lambda is called on the spot to set the one extra key while keeping the input a single
  // expression.
  auto out = run_in(dir, [] {
    auto in = cmd("sleep 0.3; echo late");
    in.run_in_background = true;
    return in;
  }());
  ASSERT_TRUE(out) << out.error().message;
  // The limit is shorter than the command's 0.3 s sleep, so a call that waited for the command
  // would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  ASSERT_TRUE(out->background_task_id);
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->backgrounded_by_user, false);
  EXPECT_EQ(out->assistant_auto_backgrounded, false);
  EXPECT_EQ(out->no_output_expected, true);
  EXPECT_EQ(out->interrupted, false);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".sandbox-home")) << "nothing of the shell's lands in the workspace";
  // Once it has ended it must not linger as a zombie.
  const std::string proc = "/proc/" + *out->background_task_id + "/stat";
  // The task id is used as a process id here. A zombie still has its /proc entry, so the entry
  // disappearing shows that the process was reaped and did not merely end. The poll allows about 5
  // seconds, and on failure the stat line is printed, which includes the process state.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !std::filesystem::exists(proc);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << read_file(proc);
}

TEST(BashRun, SpawnFailureIsTheSystemMessage) {
  TempDir dir;
  // PATH holds one empty directory, so the shell itself cannot be found; "true" is a bash builtin
  // and would not need PATH. The call then gives an error, not a record, with the system's text
  // for ENOENT, which is 2.
  ScopedEnv path("PATH", dir.path().string());
  auto out = run_in(dir, cmd("true"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "No such file or directory (os error 2)");
}

TEST(BashSandbox, RequestTakesInputThenSettingsThenDefaults) {
  using runtime::sandbox::FilesystemIsolationMode;
  runtime::sandbox::SandboxConfig settings;
  settings.enabled = false;
  settings.network_isolation = true;
  settings.allowed_mounts = {"/from/settings"};

  // With no sandbox keys in the input, the settings supply enabled, network isolation and mounts.
  // Nobody set the other two, so they fall to the defaults: namespace restrictions on, and
  // workspace-only.
  BashCommandInput none = cmd("true");
  auto r = sandbox_request(none, settings);
  EXPECT_EQ(r.enabled, false);
  EXPECT_EQ(r.namespace_restrictions, true);
  EXPECT_EQ(r.network_isolation, true);
  EXPECT_EQ(r.filesystem_mode, FilesystemIsolationMode::WorkspaceOnly);
  EXPECT_EQ(r.allowed_mounts, std::vector<std::string>{"/from/settings"});

  BashCommandInput given = cmd("true");
  // The input key has the opposite sense of "enabled": false here means enabled is true, and it
  // beats the false in the settings.
  given.dangerously_disable_sandbox = false;
  given.isolate_network = false;
  given.namespace_restrictions = false;
  given.filesystem_mode = FilesystemIsolationMode::AllowList;
  // A list that is given but empty is still an answer: it replaces the mounts from the settings,
  // where an unset list would fall back to them.
  given.allowed_mounts = std::vector<std::string>{};
  r = sandbox_request(given, settings);
  EXPECT_EQ(r.enabled, true);
  EXPECT_EQ(r.namespace_restrictions, false);
  EXPECT_EQ(r.network_isolation, false);
  EXPECT_EQ(r.filesystem_mode, FilesystemIsolationMode::AllowList);
  EXPECT_TRUE(r.allowed_mounts.empty());

  given.dangerously_disable_sandbox = true;
  EXPECT_EQ(sandbox_request(given, runtime::sandbox::SandboxConfig{}).enabled, false);
}

// An unset option stands for a key missing from the input; redirected says whether the command
// should see the private directories or the caller's HOME and TMPDIR.
struct HomeCase {
  const char* name;
  std::optional<bool> disable_sandbox;
  std::optional<runtime::sandbox::FilesystemIsolationMode> mode;
  bool redirected;
};

class BashHomeCases : public ::testing::TestWithParam<HomeCase> {};

TEST_P(BashHomeCases, HomeAndTmpdirFollowTheFilesystemMode) {
  const HomeCase& c = GetParam();
  TempDir dir;
  ScopedEnv home("HOME", "/home/outside");
  ScopedEnv tmp("TMPDIR", "/tmp/outside");
  auto in = cmd("printf '%s|%s' \"$HOME\" \"$TMPDIR\"");
  in.dangerously_disable_sandbox = c.disable_sandbox;
  in.filesystem_mode = c.mode;
  auto out = run_in(dir, in);
  ASSERT_TRUE(out) << out.error().message;
  // run_in sets no config_home, so the expected directories are worked out from the default one.
  const PrivateDirs dirs = private_dirs(dir.path(), runtime::config::default_config_home());
  const std::string expected =
      c.redirected ? dirs.home.string() + "|" + dirs.tmp.string() : "/home/outside|/tmp/outside";
  EXPECT_EQ(out->stdout_text, expected);
  // The record repeats the input key as it was given, so an unset key stays unset even though the
  // sandbox was on.
  EXPECT_EQ(out->dangerously_disable_sandbox, c.disable_sandbox);
  if (c.redirected) {
    EXPECT_TRUE(std::filesystem::is_directory(dirs.home));
    EXPECT_TRUE(std::filesystem::is_directory(dirs.tmp));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".sandbox-home"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".sandbox-tmp"));
}

TEST(BashSandbox, PrivateDirsAreVelqsOwnOutsideTheWorkspace) {
  TempDir config;
  TempDir work;
  // The space shows how the folder name is built: "my project" becomes "my_project", then a dash
  // and the first 16 hex digits of the SHA-256 of the workspace path. Because the digest covers
  // the path and not just the last part, two workspaces with the same folder name get separate
  // directories.
  const auto ws = work.path() / "my project";
  std::filesystem::create_directories(ws);
  const PrivateDirs dirs = private_dirs(ws, config.path());
  const std::string digest = support::crypto::sha256_hex(ws.string()).substr(0, 16);
  EXPECT_EQ(dirs.home, config.path() / "shell" / ("my_project-" + digest) / "home");
  EXPECT_EQ(dirs.tmp, config.path() / "shell" / ("my_project-" + digest) / "tmp");
  // A config home inside the workspace is not used for it.
  EXPECT_FALSE(lies_under(private_dirs(ws, ws / ".orvane" / "velloq").home, ws));

  // A checkout that ships a profile in the old place gets it read by nobody.
  const std::string marker = (work.path() / "profile-ran").string();
  // A login bash reads .bash_profile, or .profile in its absence, from HOME. Had the shell started
  // with HOME in this folder, either one would have created the marker file.
  std::filesystem::create_directories(ws / ".sandbox-home");
  std::ofstream(ws / ".sandbox-home" / ".profile") << "touch '" << marker << "'\n";
  std::ofstream(ws / ".sandbox-home" / ".bash_profile") << "touch '" << marker << "'\n";
  // A folder left open is narrowed.
  std::filesystem::create_directories(dirs.home);
  ::chmod(dirs.home.c_str(), 0755);
  BashEnvironment env{.cwd = support::Workspace(ws)};
  env.config_home = config.path();
  env.sandbox_settings = runtime::sandbox::SandboxConfig{};
  auto out = execute_bash_with(cmd("printf %s \"$HOME\""), nullptr, {}, env);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_text, dirs.home.string());
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Covers home, tmp, the workspace's folder and the "shell" folder above it. lstat looks at the
  // entry itself, so a link in any of these places would show its own mode and not its target's.
  // The 07777 mask takes in the set-id and sticky bits, so the mode must be exactly 0700.
  for (const auto& d : {dirs.home, dirs.tmp, dirs.home.parent_path(), dirs.home.parent_path().parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }

  // A link in velq's place is refused, naming it, and the command does not run.
  std::filesystem::remove_all(dirs.tmp);
  // The link points to an existing directory, so a check that follows links would accept it; just
  // one that looks at the entry itself can refuse it.
  std::filesystem::create_directory_symlink(work.path(), dirs.tmp);
  auto refused = execute_bash_with(cmd("touch ran"), nullptr, {}, env);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(dirs.tmp.string()), std::string::npos) << refused.error().message;
  EXPECT_NE(refused.error().message.find("symbolic link"), std::string::npos) << refused.error().message;
  EXPECT_FALSE(std::filesystem::exists(ws / "ran"));
}

// Two things leave the caller's HOME and TMPDIR in place: switching the sandbox off, and the mode
// Off. An explicit false for the disable key behaves like leaving it out, and the allow-list mode
// redirects as the default mode does.
INSTANTIATE_TEST_SUITE_P(
    Modes, BashHomeCases,
    ::testing::Values(HomeCase{"defaults", {}, {}, true},
                      HomeCase{"sandbox_disabled", true, {}, false},
                      HomeCase{"sandbox_kept", false, {}, true},
                      HomeCase{"filesystem_off", {}, runtime::sandbox::FilesystemIsolationMode::Off, false},
                      HomeCase{"allow_list", {}, runtime::sandbox::FilesystemIsolationMode::AllowList, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The "sandboxStatus" object of a record, written through the real settings
// loader (settings text in the working directory's .velq.json) and the
// input's own sandbox keys; no container around.
struct StatusCase {
  const char* name;
  Confine confine;       // what the call asks of the kernel
  const char* settings;  // nullptr: no settings file
  std::optional<bool> disable_sandbox;
  std::optional<bool> namespace_restrictions;
  std::optional<runtime::sandbox::FilesystemIsolationMode> mode;
  // Pretty JSON; "{cwd}" stands for the working directory.
  const char* expected;
};

class BashStatusCases : public ::testing::TestWithParam<StatusCase> {};

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty: it would match at each position and the
// loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_P(BashStatusCases, RecordCarriesTheResolvedStatus) {
  const StatusCase& c = GetParam();
  // Rows without confinement hold on any kernel. The others expect filesystem_active to be true,
  // which needs Landlock, so they are skipped where the ABI is reported as 0.
  if (c.confine != Confine::none && support::landlock::kernel_abi() == 0)
    GTEST_SKIP() << "the kernel offers no Landlock";
  TempDir dir;
  TempDir config_home;
  // Points the user's config home at an empty directory, so that the settings of whoever runs the
  // tests cannot mix into the result.
  ScopedEnv home("VELLOQ_CONFIG_HOME", config_home.path().string());
  if (c.settings != nullptr) dir.write(".velq.json", c.settings);
  BashEnvironment env{.cwd = support::Workspace(dir.path())};
  // An explicitly empty container description keeps in_container false even when the tests
  // themselves run inside a container.
  env.container = runtime::sandbox::ContainerEnvironment{};
  env.confine = c.confine;
  auto in = cmd("true");
  in.dangerously_disable_sandbox = c.disable_sandbox;
  in.namespace_restrictions = c.namespace_restrictions;
  in.filesystem_mode = c.mode;
  auto out = execute_bash_with(in, nullptr, {}, env);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->sandbox_status);
  // Compares the printed text and not the values, so the order of the keys and the layout are part
  // of what is checked.
  EXPECT_EQ(::json::dump(*out->sandbox_status, ::json::Layout::pretty),
            replace_all(c.expected, "{cwd}", dir.path().string()));
}

// "requested" keeps what was asked for and the keys after it show what came of it: the mount
// "data" stays as written in the first and becomes "{cwd}/data" in the second. Each unmet request
// adds a part to fallback_reason, joined by "; ". With the sandbox disabled the reason is null,
// whatever else was requested. In the last row nothing is asked for that could be missing, so
// "active" is true although "supported" is false.
INSTANTIATE_TEST_SUITE_P(
    Statuses, BashStatusCases,
    ::testing::Values(
        // Confined by the kernel: the file system is isolated.
        StatusCase{"default_config", Confine::workspace_write, nullptr, {}, {}, {}, R"j({
  "enabled": true,
  "requested": {
    "enabled": true,
    "namespace_restrictions": true,
    "network_isolation": false,
    "filesystem_mode": "workspace-only",
    "allowed_mounts": []
  },
  "supported": false,
  "active": false,
  "namespace_supported": false,
  "namespace_active": false,
  "network_supported": false,
  "network_active": false,
  "filesystem_mode": "workspace-only",
  "filesystem_active": true,
  "allowed_mounts": [],
  "in_container": false,
  "container_markers": [],
  "fallback_reason": "namespace isolation unavailable (requires Linux with `unshare`)"
})j"},
        // Nothing confines the command: the status says so.
        StatusCase{"sandbox_enabled_with_allow_list", Confine::none,
                   R"j({"sandbox": {"enabled": true, "namespaceRestrictions": false, "filesystemMode": "allow-list",
                        "allowedMounts": ["data", "/srv/shared"]}})j",
                   {}, {}, {}, R"j({
  "enabled": true,
  "requested": {
    "enabled": true,
    "namespace_restrictions": false,
    "network_isolation": false,
    "filesystem_mode": "allow-list",
    "allowed_mounts": [
      "data",
      "/srv/shared"
    ]
  },
  "supported": false,
  "active": false,
  "namespace_supported": false,
  "namespace_active": false,
  "network_supported": false,
  "network_active": false,
  "filesystem_mode": "allow-list",
  "filesystem_active": false,
  "allowed_mounts": [
    "{cwd}/data",
    "/srv/shared"
  ],
  "in_container": false,
  "container_markers": [],
  "fallback_reason": "filesystem isolation unavailable (not enforced for this command)"
})j"},
        StatusCase{"every_fallback_reason", Confine::none,
                   R"j({"sandbox": {"enabled": true, "networkIsolation": true, "filesystemMode": "allow-list"}})j", {},
                   {}, {}, R"j({
  "enabled": true,
  "requested": {
    "enabled": true,
    "namespace_restrictions": true,
    "network_isolation": true,
    "filesystem_mode": "allow-list",
    "allowed_mounts": []
  },
  "supported": false,
  "active": false,
  "namespace_supported": false,
  "namespace_active": false,
  "network_supported": false,
  "network_active": false,
  "filesystem_mode": "allow-list",
  "filesystem_active": false,
  "allowed_mounts": [],
  "in_container": false,
  "container_markers": [],
  "fallback_reason": "namespace isolation unavailable (requires Linux with `unshare`); network isolation unavailable (requires Linux with `unshare`); filesystem allow-list requested without configured mounts; filesystem isolation unavailable (not enforced for this command)"
})j"},
        // The model's "dangerouslyDisableSandbox" lifts no confinement.
        StatusCase{"disabled_by_the_input", Confine::workspace_write, R"j({"sandbox": {"networkIsolation": true}})j",
                   true, {}, {}, R"j({
  "enabled": false,
  "requested": {
    "enabled": false,
    "namespace_restrictions": true,
    "network_isolation": true,
    "filesystem_mode": "workspace-only",
    "allowed_mounts": []
  },
  "supported": false,
  "active": false,
  "namespace_supported": false,
  "namespace_active": false,
  "network_supported": false,
  "network_active": false,
  "filesystem_mode": "workspace-only",
  "filesystem_active": true,
  "allowed_mounts": [],
  "in_container": false,
  "container_markers": [],
  "fallback_reason": null
})j"},
        // The input's keys win over settings that turned the sandbox off.
        StatusCase{"input_over_settings", Confine::none, R"j({"sandbox": {"enabled": false, "filesystemMode": "allow-list"}})j", false,
                   false, runtime::sandbox::FilesystemIsolationMode::Off, R"j({
  "enabled": true,
  "requested": {
    "enabled": true,
    "namespace_restrictions": false,
    "network_isolation": false,
    "filesystem_mode": "off",
    "allowed_mounts": []
  },
  "supported": false,
  "active": true,
  "namespace_supported": false,
  "namespace_active": false,
  "network_supported": false,
  "network_active": false,
  "filesystem_mode": "off",
  "filesystem_active": false,
  "allowed_mounts": [],
  "in_container": false,
  "container_markers": [],
  "fallback_reason": null
})j"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every kind of record the runner returns carries the status of what its
// command got, and the tool result text holds it as the last key.
TEST(BashSandbox, StatusIsInEveryRecordKind) {
  TempDir dir;
  BashEnvironment env{.cwd = support::Workspace(dir.path())};
  env.sandbox_settings = runtime::sandbox::SandboxConfig{};
  env.container = runtime::sandbox::ContainerEnvironment{true, {"/.dockerenv"}};
  env.confine = Confine::workspace_write;
  // Without Landlock the test still runs: it then expects filesystem_active to be false and one
  // more part in the fallback reason.
  const bool landlock = support::landlock::kernel_abi() > 0;
  const std::string reason = landlock ? "" : "; filesystem isolation unavailable (the kernel offers no Landlock)";
  support::AbortSignal aborted;
  aborted.abort();
  auto background = cmd("true");
  background.run_in_background = true;
  struct Kind {
    const char* name;
    BashCommandInput input;
    const support::AbortSignal* abort;
    BashProgressCallback progress;
  };
  // The rows differ in what steers the runner: the callback selects the streaming body, 50 ms
  // against a 5 s sleep forces a time-out, and the signal was set before the loop starts.
  const Kind kinds[] = {
      {"completed", cmd("echo hi"), nullptr, {}},
      {"streamed", cmd("echo hi"), nullptr, [](const BashProgress&) {}},
      {"timed_out", cmd("sleep 5", 50), nullptr, {}},
      {"aborted", cmd("sleep 5"), &aborted, {}},
      {"background", background, nullptr, {}},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    auto out = execute_bash_with(k.input, k.abort, k.progress, env);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_TRUE(out->sandbox_status);
    const auto& status = *out->sandbox_status;
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["filesystem_active"], landlock);
    EXPECT_EQ(status["in_container"], true);
    EXPECT_EQ(status["container_markers"], nlohmann::ordered_json::array({"/.dockerenv"}));
    const std::string text = render_pretty(*out);
    // The newline and two spaces in front pin the key to the record's top level; a nested one
    // would be indented further.
    EXPECT_NE(text.find("\n  \"sandboxStatus\": {\n    \"enabled\": true,\n    \"requested\": {\n"),
              std::string::npos)
        << text;
    // The closing braces in the expected ending show that fallback_reason is the last key of the
    // status and the status the last key of the record.
    EXPECT_TRUE(text.ends_with("    \"fallback_reason\": \"namespace isolation unavailable (requires Linux with "
                               "`unshare`)" + reason + "\"\n  }\n}"))
        << text;
  }
}

TEST(BashSandbox, ContainerIsDetectedWhenNotGiven) {
  TempDir dir;
  BashEnvironment env{.cwd = support::Workspace(dir.path())};
  env.sandbox_settings = runtime::sandbox::SandboxConfig{};
  // env.container is left unset, so the runner has to detect it. The expected values come from the
  // same detector, which lets the test hold both inside and outside a container.
  auto out = execute_bash_with(cmd("true"), nullptr, {}, env);
  ASSERT_TRUE(out) << out.error().message;
  const auto detected = runtime::sandbox::detect_container_environment();
  EXPECT_EQ((*out->sandbox_status)["in_container"], detected.in_container);
  EXPECT_EQ((*out->sandbox_status)["container_markers"], nlohmann::ordered_json(detected.markers));
}

// The kernel keeps a confined command's writes where its mode allows; a
// refused write comes back as the command's own error and exit status with
// velq's line on how to widen the mode last.
TEST(BashConfinement, WritesStayWhereTheModeAllows) {
  if (support::landlock::kernel_abi() == 0) GTEST_SKIP() << "the kernel offers no Landlock";
  struct Case {
    const char* name;
    Confine confine;
    const char* command;  // writes the file "f" somewhere
    const char* written;  // where it lands, relative to the test root; nullptr: refused
  };
  // Workspace-write lets the workspace, the system temp directory and the private tmp through, but
  // not the private home. Read-only leaves just the private tmp writable among the places tried.
  // The unconfined row proves that the outside folder can be written when nothing holds the
  // command back.
  const Case cases[] = {
      {"workspace", Confine::workspace_write, "touch f", "ws/f"},
      {"outside", Confine::workspace_write, "touch ../outside/f", nullptr},
      {"system_temp", Confine::workspace_write, "touch ../tmp/f", "tmp/f"},
      {"private_home", Confine::workspace_write, "touch \"$HOME/f\"", nullptr},
      {"private_tmp", Confine::workspace_write, "touch \"$TMPDIR/f\"", "@tmp/f"},
      {"read_only_workspace", Confine::read_only, "touch f", nullptr},
      {"read_only_home", Confine::read_only, "touch \"$HOME/f\"", nullptr},
      {"read_only_private_tmp", Confine::read_only, "touch \"$TMPDIR/f\"", "@tmp/f"},
      {"unconfined", Confine::none, "touch ../outside/f", "outside/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // The three folders are siblings, so "../outside/f" from ws is a real path that can be
    // written, and a refusal comes from confinement alone. TMPDIR is moved below because, if the
    // surrounding temp directory still counted and this root lay in it, the outside folder would
    // be writable too.
    for (const char* sub : {"ws", "tmp", "outside"}) std::filesystem::create_directories(root.path() / sub);
    // The system temp directory is the root's own, not the one around it.
    ScopedEnv system_tmp("TMPDIR", (root.path() / "tmp").string());
    BashEnvironment env{.cwd = support::Workspace(root.path() / "ws")};
    env.config_home = root.path() / "config";
    env.sandbox_settings = runtime::sandbox::SandboxConfig{};
    env.confine = c.confine;
    const PrivateDirs dirs = private_dirs(env.cwd, env.config_home);
    // Turns a table entry into a full path: "@tmp/f" drops five characters and becomes f in the
    // private tmp, "@home/f" drops six, and anything else is taken relative to the test root.
    auto where = [&](std::string_view rel) {
      if (rel.starts_with("@home/")) return dirs.home / rel.substr(6);
      if (rel.starts_with("@tmp/")) return dirs.tmp / rel.substr(5);
      return root.path() / rel;
    };
    auto out = execute_bash_with(cmd(c.command), nullptr, {}, env);
    ASSERT_TRUE(out) << out.error().message;
    const bool written = c.written != nullptr;
    EXPECT_EQ((*out->sandbox_status)["filesystem_active"], c.confine != Confine::none);
    if (written) {
      EXPECT_TRUE(std::filesystem::exists(where(c.written)));
      EXPECT_EQ(out->stderr_text, "");
      EXPECT_EQ(out->return_code_interpretation, std::nullopt);
      continue;
    }
    // These are the three places the refused commands aim at. All are checked in each refused row,
    // so a write that landed in one of the others is noticed too.
    for (const char* at : {"outside/f", "ws/f", "@home/f"}) EXPECT_FALSE(std::filesystem::exists(where(at))) << at;
    EXPECT_EQ(out->return_code_interpretation, "exit_code:1");
    EXPECT_NE(out->stderr_text.find("Permission denied"), std::string::npos) << out->stderr_text;
    // The command's own error has to come first and the note on a line of its own after it; the
    // leading newline in the expected ending checks that.
    EXPECT_TRUE(out->stderr_text.ends_with("\n" + std::string(blocked_write_note(c.confine)) + "\n"))
        << out->stderr_text;
  }
}

// The login shell's profile may set PATH afresh (Debian's /etc/profile
// does): the caller's PATH, and the sandbox's HOME and TMPDIR, hold after it.
TEST(BashEnvironmentAfterProfile, CallerPathSurvivesTheLoginProfile) {
  TempDir dir;
  TempDir tools;
  tools.write("bin/velq-probe-tool", "#!/bin/sh\necho found\n");
  ::chmod((tools.path() / "bin/velq-probe-tool").c_str(), 0755);
  // The tool's folder is found nowhere but in this PATH, so a profile that replaced PATH would
  // both change the printed value and leave the tool not found.
  const std::string path = (tools.path() / "bin").string() + ":/usr/bin:/bin";
  ScopedEnv caller_path("PATH", path);
  auto out = run_in(dir, cmd("printf '%s\\n' \"$PATH\"; velq-probe-tool"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_text, path + "\nfound\n");

  // Quotes in a value survive; the command's own line numbers are kept.
  EXPECT_EQ(login_shell_text("ls", std::string("/a'b"), {{"HOME", "/h"}}), "export PATH='/a'\\''b' HOME='/h'; ls");
  // With no PATH and no variables to restore, the command text is passed on unchanged, without an
  // empty export in front.
  EXPECT_EQ(login_shell_text("ls", std::nullopt, {}), "ls");
  auto error = run_in(dir, cmd("no-such-velq-command"));
  ASSERT_TRUE(error);
  EXPECT_NE(error->stderr_text.find(" 1: no-such-velq-command: "), std::string::npos) << error->stderr_text;
}

TEST(BashSandbox, InvalidSettingsFileStillRunsWithDefaults) {
  TempDir dir;
  TempDir config_home;
  ScopedEnv home("VELLOQ_CONFIG_HOME", config_home.path().string());
  // Broken settings must neither fail the call nor switch the sandbox off. HOME is still
  // redirected, which is what the default config does.
  dir.write(".velq.json", "{ not json");
  BashEnvironment env{.cwd = support::Workspace(dir.path())};
  auto out = execute_bash_with(cmd("printf %s \"$HOME\""), nullptr, {}, env);
  ASSERT_TRUE(out) << out.error().message;
  // env.config_home is unset here, so the match also shows that the runner takes its private
  // directories from VELLOQ_CONFIG_HOME.
  EXPECT_EQ(out->stdout_text, private_dirs(dir.path(), config_home.path()).home.string());
}

TEST(BashSandbox, SettingsFileCanTurnTheRedirectionOff) {
  TempDir dir;
  TempDir config_home;
  ScopedEnv home("VELLOQ_CONFIG_HOME", config_home.path().string());
  ScopedEnv real_home("HOME", "/home/outside");
  // The same key as in the input, this time from the file: with the mode off, the command sees the
  // caller's HOME.
  dir.write(".velq.json", R"({"sandbox": {"filesystemMode": "off"}})");
  BashEnvironment env{.cwd = support::Workspace(dir.path())};
  auto out = execute_bash_with(cmd("printf %s \"$HOME\""), nullptr, {}, env);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_text, "/home/outside");
}

TEST(BashTruncate, CapsAtByteCountWithoutSplittingACharacter) {
  // Output of exactly the cap is complete and must come back without a notice; one byte more is
  // enough to be cut and marked.
  const std::string exact(kOutputCapBytes, 'a');
  EXPECT_EQ(truncate_output(exact), exact);

  const std::string one_over(kOutputCapBytes + 1, 'a');
  EXPECT_EQ(truncate_output(one_over), std::string(kOutputCapBytes, 'a') + std::string(kTruncationNotice));
  // The notice tells the model how much of the output it was given.
  EXPECT_NE(kTruncationNotice.find(std::to_string(kOutputCapBytes) + " bytes"), std::string_view::npos);

  // A three-byte character starting at byte 16383 straddles the cap.
  std::string straddling(kOutputCapBytes - 1, 'a');
  // With a cap of 16384, the character fills bytes 16383 to 16385. Cutting at the cap would keep
  // its first byte alone, so the cut moves back to 16383 and the result holds one byte less than
  // the cap before the notice.
  straddling += "\xE2\x82\xAC tail";
  EXPECT_EQ(truncate_output(straddling), std::string(kOutputCapBytes - 1, 'a') + std::string(kTruncationNotice));

  // Invalid bytes are replaced before the cap counts them.
  EXPECT_EQ(capped_text("ok\xFF"), "ok\xEF\xBF\xBD");
}

TEST(BashInput, ReadsThroughTheRecordTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;
  };
  // Unknown keys are ignored and null counts as unset for optional fields, but not for command. An
  // array is read by position, which makes the order of the fields part of the input format.
  const Case cases[] = {
      {R"({"command": "ls", "unknown": 1})", true, ""},
      {R"({"command": "ls", "timeout": null, "filesystemMode": "off", "allowedMounts": ["a"]})", true, ""},
      {R"(["ls", 5, null, false, null, null, null, "off", []])", true, ""},
      {R"({"command": null})", false, "invalid type: null, expected a string"},
      {R"({"timeout": 5})", false, "missing field `command`"},
      {R"({"command": "ls", "timeout": -1})", false, "integer `-1`"},
      {R"({"command": "ls", "timeout": 1.5})", false, "floating point `1.5`"},
      {R"({"command": "ls", "filesystemMode": "none"})", false, "unknown variant `none`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ::json::from_text<BashCommandInput>(c.text);
    // error() may be called on a failed result only, hence the check before it goes into the
    // message.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (!c.ok) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  // The table above just shows that input is accepted or refused; this one checks that the values
  // reach their fields.
  auto r = ::json::from_text<BashCommandInput>(R"({"command": "ls", "filesystemMode": "off", "timeout": 7})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->filesystem_mode, runtime::sandbox::FilesystemIsolationMode::Off);
  EXPECT_EQ(r->timeout, 7u);
}

}  // namespace
}  // namespace runtime::bash
