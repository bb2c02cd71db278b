#include "support/exit_actions.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace support::exit_actions {
namespace {

int g_pipe = -1;

void note_a() noexcept { [[maybe_unused]] auto n = ::write(g_pipe, "a", 1); }
void note_b() noexcept { [[maybe_unused]] auto n = ::write(g_pipe, "b", 1); }

struct Outcome {
  std::string ran;  // what the actions wrote, in order
  int status = 0;   // as from waitpid
};

// Runs `body` in a child that installed the hooks and registered two
// actions; returns what they wrote and how the child ended.
Outcome run_child(const std::function<void()>& body, bool ignore_hup = false) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_pipe = fds[1];
    if (ignore_hup) ::signal(SIGHUP, SIG_IGN);
    install();
    add(note_a);
    add(note_b);
    // Nothing may return into the test runner from here.
    try {
      body();
    } catch (...) {
      std::_Exit(99);
    }
    std::exit(7);
  }
  ::close(fds[1]);
  Outcome out;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.ran.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &out.status, 0);
  return out;
}

TEST(ExitActions, EveryWayOutRunsTheActionsOnceNewestFirst) {
  struct Case {
    std::string name;
    std::function<void()> body;
    int signal;  // 0: a normal exit with status 7
  };
  const std::vector<Case> cases = {
      {"return from main", [] {}, 0},
      {"SIGTERM", [] { ::kill(::getpid(), SIGTERM); }, SIGTERM},
      {"SIGHUP", [] { ::kill(::getpid(), SIGHUP); }, SIGHUP},
      {"SIGINT", [] { ::kill(::getpid(), SIGINT); }, SIGINT},
      {"uncaught exception", [] { std::thread([] { throw std::runtime_error("boom"); }).join(); }, SIGABRT},
      {"run before _Exit, then exit", [] { run(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_child(c.body);
    EXPECT_EQ(out.ran, "ba");
    if (c.signal == 0) {
      ASSERT_TRUE(WIFEXITED(out.status));
      EXPECT_EQ(WEXITSTATUS(out.status), 7);
    } else {
      ASSERT_TRUE(WIFSIGNALED(out.status));
      EXPECT_EQ(WTERMSIG(out.status), c.signal);
    }
  }
}

TEST(ExitActions, ASignalIgnoredAtStartStaysIgnored) {
  auto out = run_child([] { ::kill(::getpid(), SIGHUP); }, /*ignore_hup=*/true);
  ASSERT_TRUE(WIFEXITED(out.status));
  EXPECT_EQ(WEXITSTATUS(out.status), 7);
  EXPECT_EQ(out.ran, "ba");  // by the normal exit after it
}

}  // namespace
}  // namespace support::exit_actions
