// RunOptions::output_grace_after_exit: a child that exits while a process it
// started still holds its output pipe open.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/process.h"

namespace support::process {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRunOutputGrace, ReturnsAfterGraceWhenDescendantHoldsPipe) {
  // The grandchild leaves the group so nothing here kills it by accident.
  Command c = Command::argv({"sh", "-c", "echo start; setsid sleep 30 & echo $!; exit 4"});
  const auto before = Clock::now();
  auto r = run(c, RunOptions{.deadline = Clock::now() + 20s, .output_grace_after_exit = 200ms});
  const auto took = Clock::now() - before;
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->output_abandoned);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, 4);
  EXPECT_TRUE(r->stdout_bytes.starts_with("start\n")) << r->stdout_bytes;
  EXPECT_LT(took, 5s);
  const std::string pid_line = r->stdout_bytes.substr(6);
  ::kill(static_cast<pid_t>(std::stol(pid_line)), SIGKILL);
}

TEST(ProcessRunOutputGrace, ReplacesAnEarlierDeadlineOnceTheChildHasExited) {
  Command c = Command::argv({"sh", "-c", "setsid sleep 30 & echo $!; exit 0"});
  const auto before = Clock::now();
  // The deadline leaves the shell ample time to exit even on a loaded
  // machine; the grace after its exit then outlasts the deadline.
  auto r = run(c, RunOptions{.deadline = Clock::now() + 2s, .output_grace_after_exit = 4s});
  ASSERT_TRUE(r) << r.error().message;
  if (!r->stdout_bytes.empty()) ::kill(static_cast<pid_t>(std::stol(r->stdout_bytes)), SIGKILL);
  EXPECT_TRUE(r->output_abandoned);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, 0);
  EXPECT_GE(Clock::now() - before, 3500ms);
}

TEST(ProcessRunOutputGrace, ClosedPipesEndTheRunWithoutWaitingForGrace) {
  const auto before = Clock::now();
  auto r = run(Command::argv({"sh", "-c", "echo done"}), RunOptions{.output_grace_after_exit = 5000ms});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->output_abandoned);
  EXPECT_EQ(r->stdout_bytes, "done\n");
  EXPECT_LT(Clock::now() - before, 3s);
}

TEST(ProcessRunOutputGrace, DeadlineStillWinsWhileChildRuns) {
  auto r = run(Command::argv({"sleep", "30"}),
               RunOptions{.deadline = Clock::now() + 200ms, .kill_grace = 0ms, .output_grace_after_exit = 100ms});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->output_abandoned);
}

}  // namespace
}  // namespace support::process
