// What children inherit and how they end with velq: the credential scrub,
// the table of tracked process groups and the exit action that ends them.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/exit_actions.h"

namespace support::process {
namespace {

using namespace std::chrono_literals;

bool tracked(pid_t pgid) {
  const auto groups = tracked_groups();
  return std::find(groups.begin(), groups.end(), pgid) != groups.end();
}

// Gone, or a zombie that only its (new) parent can reap.
bool gone(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessEnvironment, CredentialsAreNotInheritedButExplicitValuesWin) {
  for (std::string_view name : kCredentialEnvVars) ::setenv(std::string(name).c_str(), "secret", 1);
  ::setenv("VELQ_TEST_KEEP", "kept", 1);
  auto shown = run(Command::argv({"sh", "-c", "env"}));
  auto given = run(Command::argv({"sh", "-c", "printf %s \"$OPENAI_API_KEY\""}).set_env("OPENAI_API_KEY", "mine"));
  for (std::string_view name : kCredentialEnvVars) ::unsetenv(std::string(name).c_str());
  ::unsetenv("VELQ_TEST_KEEP");
  ASSERT_TRUE(shown && given);
  for (std::string_view name : kCredentialEnvVars) {
    EXPECT_EQ(shown->stdout_bytes.find(std::string(name) + "="), std::string::npos) << name;
  }
  EXPECT_NE(shown->stdout_bytes.find("VELQ_TEST_KEEP=kept"), std::string::npos);
  EXPECT_EQ(given->stdout_bytes, "mine");
}

TEST(TrackedGroups, LiveUntilEmptyAndNeverForDetachedChildren) {
  auto child = Child::spawn(Command::argv({"sleep", "30"}));
  ASSERT_TRUE(child);
  const pid_t leader = child->pid();
  EXPECT_TRUE(tracked(leader));
  ASSERT_TRUE(child->terminate(0ms));
  EXPECT_FALSE(tracked(leader));

  auto detached = Child::spawn(Command::argv({"sleep", "30"}));
  ASSERT_TRUE(detached);
  const pid_t kept = detached->pid();
  detached->set_kill_on_drop(false);
  EXPECT_FALSE(tracked(kept));
  ::kill(kept, SIGKILL);
}

TEST(TrackedGroups, AJobLeftBehindStaysTrackedAndIsEndedByTerminate) {
  // The shell exits at once; its background job closes the pipes and lives on in the group.
  auto r = run(Command::argv({"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"}));
  ASSERT_TRUE(r) << r.error().message;
  const pid_t job = static_cast<pid_t>(std::stol(r->stdout_bytes));
  EXPECT_EQ(::kill(job, 0), 0);
  EXPECT_TRUE(tracked(::getpgid(job)));
  terminate_tracked_groups(200ms);
  EXPECT_TRUE(gone(job));
}

// A child that stays in velq's own group (the pager, $EDITOR) has no group
// to signal: it is ended by itself, and only until it is reaped.
TEST(TrackedGroups, AChildWithoutItsOwnGroupIsEndedByTerminate) {
  Command command = Command::argv({"sleep", "30"});
  command.new_process_group = false;
  auto child = Child::spawn(command);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  EXPECT_FALSE(tracked(pid));
  terminate_tracked_groups(200ms);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  // One left running on purpose is not tracked.
  auto other = Child::spawn(command);
  ASSERT_TRUE(other);
  other->set_kill_on_drop(false);
  terminate_tracked_groups(0ms);
  EXPECT_EQ(::kill(other->pid(), 0), 0);
  ::kill(other->pid(), SIGKILL);
  (void)other->wait();
}

// The exit handling of a velq process: SIGTERM ends the children of running
// tools, then velq itself dies of the signal.
TEST(TerminationDeathTest, SigtermEndsRunningChildrenFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this body again in a new process: the name
  // travels through the environment so both sides agree on it.
  const std::string name =
      (std::filesystem::temp_directory_path() / ("velq-term-" + std::to_string(::getpid()))).string();
  ::setenv("VELQ_TEST_TERM_PIDFILE", name.c_str(), 0);
  const std::string pidfile = std::getenv("VELQ_TEST_TERM_PIDFILE");
  EXPECT_EXIT(
      {
        exit_actions::install();
        // The child ignores SIGTERM: only the SIGKILL after the grace ends it.
        auto child = Child::spawn(Command::argv({"sh", "-c", "trap '' TERM; echo $$ > " + pidfile + "; sleep 30"}));
        if (!child) std::_Exit(3);
        auto written = [&] {
          std::error_code ec;
          const auto size = std::filesystem::file_size(pidfile, ec);
          return !ec && size > 1;
        };
        for (int i = 0; i < 500 && !written(); ++i) std::this_thread::sleep_for(10ms);
        ::raise(SIGTERM);
        std::_Exit(4);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  std::remove(pidfile.c_str());
  ::unsetenv("VELQ_TEST_TERM_PIDFILE");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace support::process
