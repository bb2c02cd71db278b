#include "support/process_owner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

namespace po = support::process_owner;

TEST(ProcessOwner, ThisProcessIsAliveAndKnowsItsStartTime) {
  const po::Owner self = po::current();
  EXPECT_EQ(self.pid, ::getpid());
  EXPECT_GT(self.start_time, 0u);
  EXPECT_EQ(po::state(self), po::State::alive);
}

// The states an owner can be found in, from real processes: this one, a
// child that has been reaped, one not yet reaped, and this pid with another
// start time (what a recycled pid looks like).
TEST(ProcessOwner, OwnersByWhatBecameOfThem) {
  const pid_t reaped = ::fork();
  if (reaped == 0) ::_exit(0);
  ASSERT_GT(reaped, 0);
  const po::Owner reaped_owner{reaped, po::read_process(reaped) ? po::read_process(reaped)->start_time : 1};
  ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);

  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  std::optional<po::ProcessInfo> zombie_info;
  for (int i = 0; i < 200; ++i) {
    zombie_info = po::read_process(zombie);
    if (zombie_info && zombie_info->zombie) break;
    ::usleep(5000);
  }

  const po::Owner self = po::current();
  struct Case {
    std::string name;
    po::Owner owner;
    po::State expected;
  };
  const Case cases[] = {
      {"this process", self, po::State::alive},
      {"same pid, another start time", {self.pid, self.start_time + 1}, po::State::gone},
      {"a reaped child", reaped_owner, po::State::gone},
      {"an unreaped, exited child", {zombie, zombie_info ? zombie_info->start_time : 0}, po::State::gone},
      {"pid 0", {0, 5}, po::State::gone},
  };
  for (const Case& c : cases) EXPECT_EQ(po::state(c.owner), c.expected) << c.name;
  ::waitpid(zombie, nullptr, 0);
}

TEST(ProcessOwner, AnUnreadableStartTimeCountsAsAlive) {
  const auto reader = [](std::int64_t pid) -> std::optional<po::ProcessInfo> {
    if (pid == 7) return po::ProcessInfo{0, false};
    if (pid == 8) return po::ProcessInfo{55, false};
    return std::nullopt;
  };
  EXPECT_EQ(po::state_with({7, 55}, reader), po::State::unknown);
  EXPECT_EQ(po::state_with({8, 55}, reader), po::State::alive);
  EXPECT_EQ(po::state_with({8, 56}, reader), po::State::gone);
  EXPECT_EQ(po::state_with({9, 55}, reader), po::State::gone);
  EXPECT_FALSE(po::gone({::getpid(), 0}));  // no start time recorded: never taken over
}

}  // namespace
