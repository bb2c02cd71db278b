/*
 * Runs PowerShell requests against a shell script named pwsh, so the tests need no real PowerShell
 * and can check exit codes, time-outs, aborts and background runs with ordinary sh commands. The
 * fixture puts its own directory first in PATH, and its run helper turns a request into an output
 * record or a test failure. Tests that need the error itself, or a background run, call
 * run_powershell directly. The helper tests at the end check the status line, the collection
 * window and the PATH search without starting a process.
 */
#include "runtime/workspace/powershell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "shell_test_support.h"

namespace runtime::powershell {
namespace {

using namespace std::chrono_literals;
using runtime::bash::testing::ScopedEnv;
using runtime::bash::testing::TempDir;

// A stand-in for pwsh: checks the fixed arguments, then runs the command
// text with sh.
constexpr const char* kStandIn =
    "#!/bin/sh\n"
    "[ \"$1\" = -NoProfile ] && [ \"$2\" = -NonInteractive ] && [ \"$3\" = -Command ] && [ $# -eq 4 ] || "
    "{ echo \"bad arguments: $*\" >&2; exit 99; }\n"
    "exec sh -c \"$4\"\n";

// Member order matters: the initialiser of path_ reads bin_.path(), so bin_ must be declared
// first. On destruction the order reverses, and PATH is restored before the directory goes.
class PowerShellTest : public ::testing::Test {
 protected:
  PowerShellTest() { bin_.write("pwsh", kStandIn, true); }
  TempDir bin_;
  ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};

  runtime::bash::BashCommandOutput run(std::string command, std::optional<std::uint64_t> timeout = std::nullopt,
                                      const support::AbortSignal* abort = nullptr) {
    // The third field asks for a background run; false here means the call waits for the command.
    // An error is recorded as a test failure and an empty record comes back, so the caller's later
    // checks still run without dereferencing a missing value.
    auto out = run_powershell(PowerShellRequest{std::move(command), timeout, false}, abort);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : runtime::bash::BashCommandOutput{};
  }
};

TEST_F(PowerShellTest, MissingExecutableIsACleanError) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  auto out = run_powershell(PowerShellRequest{"echo hi", std::nullopt, false}, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "PowerShell executable not found (expected `pwsh` or `powershell` in PATH)");
}

TEST_F(PowerShellTest, PrefersPwshOverPowershell) {
  // This script ignores its arguments and prints a fixed word, so the output tells which of the
  // two executables ran. Once pwsh is removed, the same PATH must lead to this one.
  bin_.write("powershell", "#!/bin/sh\necho powershell\n", true);
  EXPECT_EQ(run("echo pwsh").stdout_text, "pwsh\n");
  std::filesystem::remove(bin_.path() / "pwsh");
  EXPECT_EQ(run("ignored").stdout_text, "powershell\n");
}

TEST_F(PowerShellTest, RecordsOfExitedRuns) {
  auto silent = run("exit 3");
  EXPECT_EQ(silent.return_code_interpretation, "exit_code:3");
  EXPECT_FALSE(silent.interrupted);
  EXPECT_EQ(silent.stdout_text, "");
  EXPECT_EQ(silent.no_output_expected, true);
  EXPECT_EQ(silent.sandbox_status, std::nullopt);
  EXPECT_EQ(silent.background_task_id, std::nullopt);

  auto newline = run("printf '\\n'");
  EXPECT_EQ(newline.stdout_text, "\n");
  EXPECT_EQ(newline.no_output_expected, false) << "one byte was collected";
  EXPECT_EQ(newline.return_code_interpretation, std::nullopt);

  // The command writes exactly 1000000 bytes, so a runner that waited for the exit before reading
  // would block on a full pipe until the 20000 ms time-out.
  auto big = run("head -c 1000000 /dev/zero | tr '\\0' x", 20000);
  EXPECT_EQ(big.stdout_text.size(), 1000000u) << "more than a pipe holds, uncapped";
  EXPECT_FALSE(big.interrupted);
}

TEST_F(PowerShellTest, TimeoutKeepsOutputAndAppendsTheLine) {
  const auto started = std::chrono::steady_clock::now();
  auto out = run("echo before; echo warn >&2; sleep 5", 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(out.return_code_interpretation, "timeout");
  EXPECT_TRUE(out.interrupted);
  EXPECT_EQ(out.stdout_text, "before\n");
  // The newline after "warn" is not doubled: the status line goes on the next line, as
  // append_status_line does for text that ends in a newline.
  EXPECT_EQ(out.stderr_text, "warn\nCommand exceeded timeout of 1000 ms");
  EXPECT_EQ(out.no_output_expected, false);
}

TEST_F(PowerShellTest, AbortAlreadySetKillsAtOnce) {
  support::AbortSignal abort;
  abort.abort();
  const auto started = std::chrono::steady_clock::now();
  auto out = run("sleep 5", std::nullopt, &abort);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(out.return_code_interpretation, "interrupted");
  EXPECT_EQ(out.stderr_text, "Command interrupted by user");
  EXPECT_TRUE(out.interrupted);
}

TEST_F(PowerShellTest, ExitWhileADescendantHoldsTheOutputEndsAfterTheWindow) {
  const auto started = std::chrono::steady_clock::now();
  // setsid keeps the sleeper out of the group; it holds stdout open.
  auto out = run("echo done; setsid sleep 30 & exit 0", 1000);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1900ms);  // the 2000 ms window of a 1000 ms time-out
  // The sleeper keeps stdout open for 30 s, so ending within 6 s proves that the run stopped
  // waiting for end of file.
  EXPECT_LT(took, 6s);
  EXPECT_EQ(out.stdout_text, "done\n");
  EXPECT_EQ(out.return_code_interpretation, std::nullopt);
  EXPECT_FALSE(out.interrupted);
}

TEST_F(PowerShellTest, BackgroundRunReturnsItsPid) {
  const auto started = std::chrono::steady_clock::now();
  // The time-out of 1 ms is far shorter than the 200 ms sleep, yet no "timeout" interpretation is
  // expected: a background run returns its id and does not report on how the command ends.
  auto out = run_powershell(PowerShellRequest{"sleep 0.2", 1, true}, nullptr);
  ASSERT_TRUE(out) << out.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_TRUE(out->background_task_id);
  EXPECT_GT(std::stol(*out->background_task_id), 0);
  EXPECT_EQ(out->backgrounded_by_user, true);
  EXPECT_EQ(out->assistant_auto_backgrounded, false);
  EXPECT_EQ(out->no_output_expected, true);
  EXPECT_EQ(out->return_code_interpretation, std::nullopt);
}

TEST(PowerShellHelpers, AppendStatusLine) {
  EXPECT_EQ(append_status_line("", "X"), "X");
  // Text of nothing but whitespace counts as empty, so the status line stands alone with no blank
  // line before it.
  EXPECT_EQ(append_status_line(" \n\t", "X"), "X");
  EXPECT_EQ(append_status_line("word\n\n", "X"), "word\nX");
  EXPECT_EQ(append_status_line("a\nb", "X"), "a\nb\nX");
}

TEST(PowerShellHelpers, CollectionWindow) {
  // The values fit a quarter of the time-out held between 2000 and 10000 ms: 1000 gives 250,
  // raised to 2000; 20000 gives 5000; 100000 gives 25000, lowered to 10000. The largest 64-bit
  // value must not wrap round to a short window.
  EXPECT_EQ(collection_window_ms(1000), 2000u);
  EXPECT_EQ(collection_window_ms(20000), 5000u);
  EXPECT_EQ(collection_window_ms(100000), 10000u);
  EXPECT_EQ(collection_window_ms(UINT64_MAX), 10000u);
}

TEST(PowerShellHelpers, CommandExistsLooksForRegularFiles) {
  TempDir a;
  TempDir b;
  a.write("tool", "", false);  // not executable: still found
  std::filesystem::create_directory(b.path() / "dironly");
  std::filesystem::create_symlink(a.path() / "tool", b.path() / "link");
  std::filesystem::create_symlink(a.path() / "missing", b.path() / "dangling");
  const std::string path = b.path().string() + ":" + a.path().string();
  EXPECT_TRUE(command_exists_in("tool", path));
  EXPECT_TRUE(command_exists_in("link", path));
  EXPECT_FALSE(command_exists_in("dangling", path));
  EXPECT_FALSE(command_exists_in("dironly", path));
  EXPECT_FALSE(command_exists_in("nothing", path));
  EXPECT_FALSE(command_exists_in("tool", ""));

  // An empty entry is the directory the command would run in.
  EXPECT_TRUE(command_exists_in("tool", "/nonexistent::/also-not", a.path()));
  // The same list fails with b as the working directory, because b holds no "tool". This shows
  // that the empty middle entry is resolved against the third argument and not against the test's
  // own directory.
  EXPECT_FALSE(command_exists_in("tool", "/nonexistent::/also-not", b.path()));

  ScopedEnv unset("PATH", std::nullopt);
  EXPECT_FALSE(command_exists("sh"));
}

}  // namespace
}  // namespace runtime::powershell
