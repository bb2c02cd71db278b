#include "support/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace support::process {
namespace {

using namespace std::chrono_literals;

Clock::time_point in(Clock::duration d) { return Clock::now() + d; }

// Makes this test process the reaper of orphaned descendants, so a test can
// wait for a grandchild and see exactly how it died.
class ScopedSubreaper {
 public:
  ScopedSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~ScopedSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Waits (bounded) for an orphaned descendant and returns its wait status,
// or -1 when it is still running after `limit`.
constexpr int kReapedElsewhere = -2;

int reap_orphan(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  int st = 0;
  while (Clock::now() < until) {
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    // Reparented into the run's own process group, the orphan can be reaped by
    // the run's group wait before we get to it: gone is what matters.
    if (r < 0 && errno == ECHILD && ::kill(pid, 0) != 0 && errno == ESRCH) return kReapedElsewhere;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -1;
}

pid_t first_line_pid(const std::string& out) { return static_cast<pid_t>(std::stol(out.substr(0, out.find('\n')))); }

TEST(ProcessRun, ReportsExitStatus) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, "exit status: 0"},
      {"exit 3", 3, std::nullopt, "exit status: 3"},
      {"exit 255", 255, std::nullopt, "exit status: 255"},
      {"kill -9 $$", std::nullopt, 9, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", std::nullopt, 15, "signal: 15 (SIGTERM)"},
  };
  for (const Case& c : cases) {
    auto r = run(Command::argv({"sh", "-c", c.script}));
    ASSERT_TRUE(r) << c.script << ": " << r.error().message;
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    EXPECT_EQ(r->status.to_string(), c.text);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->aborted);
  }
}

TEST(ProcessRun, SeparatesStdoutAndStderrAndPassesArgvVerbatim) {
  // No shell: the argument with spaces and quotes arrives as one word.
  auto r = run(Command::argv({"sh", "-c", "printf '%s' \"$1\"; printf 'E' >&2", "sh", "a 'b' \"c\" $HOME"}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stdout_bytes, "a 'b' \"c\" $HOME");
  EXPECT_EQ(r->stderr_bytes, "E");
  EXPECT_TRUE(r->status.success());
}

TEST(ProcessRun, ShellRunsTextThroughLoginShell) {
  auto r = run(Command::shell("echo one; echo two | tr a-z A-Z"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stdout_bytes, "one\nTWO\n");
}

TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // stderr fills its pipe first: a reader that drained stdout to the end
  // before touching stderr would hang here.
  constexpr std::size_t k10MiB = 10 * 1024 * 1024;
  auto r = run(Command::argv({"sh", "-c", "head -c 1048576 /dev/zero >&2; head -c 10485760 /dev/zero"}),
               RunOptions{.deadline = in(60s)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->stdout_bytes.size(), k10MiB);
  EXPECT_EQ(r->stderr_bytes.size(), 1048576u);
  EXPECT_TRUE(r->status.success());
}

TEST(ProcessRun, LargeStdinIsFedWhileOutputIsRead) {
  std::string input(4 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto r = run(Command::argv({"cat"}), RunOptions{.stdin_data = input, .deadline = in(60s)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->stdout_bytes == input);
}

TEST(ProcessRun, StdinModes) {
  auto piped = run(Command::argv({"sh", "-c", "read line; echo \"got $line\""}), RunOptions{.stdin_data = "hi\n"});
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->stdout_bytes, "got hi\n");

  // Null stdin: cat sees end of file at once.
  auto null = run(Command::argv({"cat"}), RunOptions{.deadline = in(10s)});
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->timed_out);
  EXPECT_EQ(null->stdout_bytes, "");

  // A child that never reads its input is not an error, even when the input
  // is bigger than a pipe holds.
  auto unread = run(Command::argv({"true"}), RunOptions{.stdin_data = std::string(1 << 20, 'x')});
  ASSERT_TRUE(unread) << unread.error().message;
  EXPECT_TRUE(unread->status.success());
}

TEST(ProcessRun, CapsCaptureButStreamsEveryChunk) {
  std::size_t streamed = 0;
  std::string err_seen;
  auto r = run(Command::argv({"sh", "-c", "head -c 300000 /dev/zero; echo oops >&2"}),
               RunOptions{.max_capture_bytes = 1000,
                          .on_stdout = [&](std::string_view chunk) { streamed += chunk.size(); },
                          .on_stderr = [&](std::string_view chunk) { err_seen += chunk; }});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes.size(), 1000u);
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_EQ(streamed, 300000u);
  EXPECT_EQ(r->stderr_bytes, "oops\n");
  EXPECT_FALSE(r->stderr_truncated);
  EXPECT_EQ(err_seen, "oops\n");
}

TEST(ProcessRun, EnvironmentOverlayAndClearedEnvironment) {
  setenv("VELQ_TEST_KEEP", "kept", 1);
  setenv("VELQ_TEST_DROP", "dropped", 1);
  setenv("VELQ_TEST_OVER", "old", 1);
  Command c = Command::argv({"sh", "-c", "echo \"$VELQ_TEST_KEEP|${VELQ_TEST_DROP-unset}|$VELQ_TEST_OVER|$VELQ_TEST_NEW\""});
  c.unset_env("VELQ_TEST_DROP").set_env("VELQ_TEST_OVER", "new").set_env("VELQ_TEST_NEW", "added");
  auto r = run(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stdout_bytes, "kept|unset|new|added\n");

  Command cleared = Command::argv({"env"});
  cleared.clear_env = true;
  cleared.set_env("ONLY", "1");
  auto e = run(cleared);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->stdout_bytes, "ONLY=1\n");
  unsetenv("VELQ_TEST_KEEP");
  unsetenv("VELQ_TEST_DROP");
  unsetenv("VELQ_TEST_OVER");
}

TEST(ProcessRun, WorkingDirectory) {
  const auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  auto r = run(Command::argv({"pwd", "-P"}).current_dir(dir));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stdout_bytes, dir.string() + "\n");

  auto missing = run(Command::argv({"pwd"}).current_dir("/nonexistent/velq-test-dir"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ProcessErrorKind::not_found);
}

TEST(ProcessRun, MissingProgramIsAClearError) {
  for (const char* program : {"velq-no-such-program-xyz", "/nonexistent/bin/velq-no-such-program"}) {
    auto r = run(Command::argv({program}));
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error().kind, ProcessErrorKind::not_found);
    EXPECT_EQ(r.error().sys_errno, ENOENT);
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  }
  // A file that exists but cannot be executed.
  const auto path = std::filesystem::temp_directory_path() / ("velq-noexec-" + std::to_string(getpid()));
  { std::ofstream(path) << "echo hi\n"; }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto r = run(Command::argv({path.string()}));
  std::filesystem::remove(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessErrorKind::permission_denied);
  EXPECT_EQ(r.error().message, "Permission denied (os error 13)");
}

TEST(ProcessRun, DeadlineKillsChildAndGrandchildren) {
  ScopedSubreaper subreaper;
  // The grandchild reports its pid, then both sleep. The deadline leaves a
  // loaded machine time to start both and print the pid first.
  auto r = run(Command::argv({"sh", "-c", "sleep 100 & echo $!; sleep 100"}), RunOptions{.deadline = in(2000ms)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->aborted);
  EXPECT_EQ(r->status.signal, SIGTERM);
  ASSERT_FALSE(r->stdout_bytes.empty());
  const pid_t grandchild = first_line_pid(r->stdout_bytes);
  const int st = reap_orphan(grandchild, 5000ms);
  ASSERT_NE(st, -1) << "grandchild " << grandchild << " survived the deadline";
  EXPECT_TRUE(WIFSIGNALED(st));
}

TEST(ProcessRun, SigkillFollowsWhenSigtermIsIgnored) {
  ScopedSubreaper subreaper;
  // Ignored dispositions survive exec, so both processes ignore SIGTERM. The
  // deadline leaves a loaded machine time to install the trap first.
  auto r = run(Command::argv({"sh", "-c", "trap '' TERM; sleep 100 & echo $!; sleep 100"}),
               RunOptions{.deadline = in(2000ms), .kill_grace = 100ms});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  const int st = reap_orphan(first_line_pid(r->stdout_bytes), 5000ms);
  ASSERT_NE(st, -1);
  if (st != kReapedElsewhere) {
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGKILL);
  }
}

TEST(ProcessRun, WithoutOwnGroupOnlyTheChildIsKilledAndRunStillReturns) {
  ScopedSubreaper subreaper;
  // The grandchild keeps stdout open; the run must not wait for it. (The
  // deadline as above.)
  Command c = Command::argv({"sh", "-c", "sleep 100 & echo $!; sleep 100"});
  c.new_process_group = false;
  auto r = run(c, RunOptions{.deadline = in(2000ms), .kill_grace = 0ms});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  const pid_t grandchild = first_line_pid(r->stdout_bytes);
  EXPECT_EQ(::kill(grandchild, 0), 0) << "grandchild should still run";
  ::kill(grandchild, SIGKILL);
  EXPECT_NE(reap_orphan(grandchild, 5000ms), -1);
}

TEST(ProcessRun, AbortReturnsPromptly) {
  AbortSignal abort;
  Clock::time_point aborted_at;
  std::thread aborter([&] {
    std::this_thread::sleep_for(200ms);
    aborted_at = Clock::now();
    abort.abort();
  });
  auto r = run(Command::argv({"sleep", "100"}), RunOptions{.abort = abort});
  const auto returned_at = Clock::now();
  aborter.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->aborted);
  EXPECT_FALSE(r->timed_out);
  // Far below the command's 100 s, with room for a loaded machine: how fast
  // is the benchmarks' business, not this test's.
  EXPECT_LT(returned_at - aborted_at, 2s);
}

TEST(ProcessRun, AbortAlreadySetStopsBeforeAnyOutputIsAwaited) {
  AbortSignal abort;
  abort.abort();
  // The abort wins even over a deadline that has also passed.
  auto r = run(Command::argv({"sleep", "100"}), RunOptions{.deadline = in(0ms), .abort = abort});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->aborted);
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->status.signal.has_value());
}

TEST(ChildProcess, TalksOverPipesLineByLine) {
  Command c = Command::argv({"cat"});
  c.stdin_mode = Stdio::pipe;
  auto child = Child::spawn(c);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->write_stdin("hello\nwor"));
  EXPECT_EQ(child->read_line(Stream::out, in(5s)).value(), "hello\n");
  // Only a partial line: time-out, and the partial bytes stay buffered.
  auto partial = child->read_line(Stream::out, in(50ms));
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind, ProcessErrorKind::timed_out);
  EXPECT_FALSE(child->has_exited());
  ASSERT_TRUE(child->write_stdin("ld\nlast"));
  EXPECT_EQ(child->read_line(Stream::out, in(5s)).value(), "world\n");
  child->close_stdin();
  EXPECT_EQ(child->read_line(Stream::out, in(5s)).value(), "last");
  auto end = child->read_line(Stream::out, in(5s));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, ProcessErrorKind::closed);
  auto st = child->wait(in(5s));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_TRUE(child->has_exited());
}

TEST(ChildProcess, WriteToExitedChildFailsAsClosed) {
  Command c = Command::argv({"true"});
  c.stdin_mode = Stdio::pipe;
  auto child = Child::spawn(c);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait(in(5s)));
  auto w = child->write_stdin("data\n", in(5s));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ProcessErrorKind::closed);
}

TEST(ChildProcess, ReadAndWaitHonourAbortAndDeadline) {
  auto child = Child::spawn(Command::argv({"sleep", "100"}));
  ASSERT_TRUE(child);
  AbortSignal abort;
  std::thread aborter([&] {
    std::this_thread::sleep_for(50ms);
    abort.abort();
  });
  auto line = child->read_line(Stream::out, std::nullopt, &abort);
  aborter.join();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, ProcessErrorKind::aborted);
  auto w = child->wait(in(50ms));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ProcessErrorKind::timed_out);
  EXPECT_FALSE(child->has_exited());
  ASSERT_TRUE(child->kill(SIGKILL));
  auto st = child->wait(in(5s));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(child->kill(SIGKILL));  // reaped: no-op, never a stranger's pid
}

TEST(ChildProcess, TerminateAndDropKillTheGroup) {
  ScopedSubreaper subreaper;
  pid_t grandchild = -1;
  {
    auto child = Child::spawn(Command::argv({"sh", "-c", "sleep 100 & echo $!; sleep 100"}));
    ASSERT_TRUE(child);
    grandchild = first_line_pid(child->read_line(Stream::out, in(5s)).value());
  }  // dropped: kill-on-drop reaches the grandchild
  int st = reap_orphan(grandchild, 5000ms);
  ASSERT_NE(st, -1);
  if (st != kReapedElsewhere) {
    EXPECT_EQ(WTERMSIG(st), SIGKILL);
  }

  auto child = Child::spawn(Command::argv({"sh", "-c", "sleep 100 & echo $!; sleep 100"}));
  ASSERT_TRUE(child);
  grandchild = first_line_pid(child->read_line(Stream::out, in(5s)).value());
  auto status = child->terminate(1000ms);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->signal, SIGTERM);
  st = reap_orphan(grandchild, 5000ms);
  ASSERT_NE(st, -1);
  if (st != kReapedElsewhere) {
    EXPECT_TRUE(WIFSIGNALED(st));
  }
}

TEST(ChildProcess, DroppedWithoutKillOnDropRunsOnAndIsReapedLater) {
  pid_t pid = -1;
  {
    auto child = Child::spawn(Command::argv({"sleep", "100"}));
    ASSERT_TRUE(child);
    pid = child->pid();
    child->set_kill_on_drop(false);
  }
  EXPECT_EQ(::kill(pid, 0), 0) << "child should outlive its handle";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // A zombie would still answer kill(pid, 0); gone means it was reaped.
  const auto until = Clock::now() + 5s;
  while (::kill(pid, 0) == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace support::process
