/*
 * Checks the notice written to standard error when a command looks like a push to the main branch.
 * The tests go from the text match, through the branch and actor read from a repository, to the
 * finished line and its appearance during a real run. Repositories are made in scratch directories
 * with the git command, and the fixture shuts out the machine's own git settings so that names
 * come only from the test.
 */
#include "runtime/workspace/ship_prepared.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "runtime/workspace/bash.h"
#include "shell_test_support.h"
#include "support/process.h"

namespace runtime::bash {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(ShipPrepared, MatchesPlainSubstrings) {
  struct Case {
    const char* command;
    bool matches;
  };
  const Case cases[] = {
      {"git push origin main", true},
      {"git push origin master", true},
      {"  git push origin main  \n", true},
      {"git push origin maintenance", true},  // "main" is a substring
      {"echo git push main", true},           // mentioning the words is enough
      {"git push", false},
      {"git push origin feature", false},
      {"git  push origin main", false},  // two spaces: no "git push"
      {"GIT PUSH origin MAIN", false},   // case-sensitive
      {"git pull origin main", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ship_push(c.command), c.matches) << c.command;
}

// ASSERT_TRUE returns only from this helper, so after a failed git step the calling test goes on
// with its next line.
void git(const TempDir& repo, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  auto command = support::process::Command::argv(std::move(args));
  command.current_dir(repo.path());
  auto r = support::process::run(command);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error().message);
}

class ShipFactsTest : public ::testing::Test {
 protected:
  // No global or system git configuration: only the repository's counts.
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  // Without both variables, a user name set on the machine could stand in for the one the test
  // configures.
  ScopedEnv system_{"GIT_CONFIG_NOSYSTEM", "1"};
};

TEST_F(ShipFactsTest, BranchAndActorOfARepository) {
  TempDir repo;
  // The branch is named with -b so that the result does not depend on git's default for the first
  // branch.
  git(repo, {"init", "-q", "-b", "feature/x"});
  git(repo, {"config", "user.name", "Ada Lovelace"});
  git(repo, {"config", "user.email", "ada@example.com"});
  // An empty commit is enough to give HEAD a commit, which the short hash and the later detached
  // checkout both need.
  git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
  const ShipFacts facts = read_ship_facts(repo.path());
  EXPECT_EQ(facts.branch, "feature/x");
  EXPECT_EQ(facts.actor, "Ada Lovelace");
  EXPECT_FALSE(facts.short_commit.empty());
  // The command pushes to master, yet the line names main as the target, and commits stays 0
  // although the repository has one commit.
  EXPECT_EQ(ship_prepared_line("git push origin master", repo.path()),
            "[ship.prepared] branch=feature/x -> main, commits=0, actor=Ada Lovelace\n");
  EXPECT_EQ(ship_prepared_line("git push origin feature/x", repo.path()), std::nullopt);

  // A detached HEAD gives an empty branch, which differs from the "unknown" expected outside a
  // repository.
  git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(format_ship_prepared_line(read_ship_facts(repo.path())),
            "[ship.prepared] branch= -> main, commits=0, actor=Ada Lovelace\n");
}

TEST_F(ShipFactsTest, OutsideARepositoryEverythingIsUnknown) {
  TempDir plain;
  const ShipFacts facts = read_ship_facts(plain.path());
  EXPECT_EQ(facts.branch, "unknown");
  EXPECT_EQ(facts.actor, "unknown");
  EXPECT_EQ(facts.short_commit, "");
}

// Captures this process's standard error for the duration of a call.
std::string capture_stderr(const std::function<void()>& body) {
  TempDir dir;
  const auto file = dir.path() / "stderr";
  // Text already buffered is flushed first, so that it goes to the real standard error and not
  // into the capture. The second flush, after the body, must come before descriptor 2 is put back,
  // or late text would miss the file.
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ShipFactsTest, ForegroundRunAnnouncesAndBackgroundRunDoesNot) {
  TempDir dir;
  BashEnvironment env{.cwd = support::Workspace(dir.path())};
  env.sandbox_settings = runtime::sandbox::SandboxConfig{};
  BashCommandInput in;
  // The command only echoes the words, so nothing is pushed, but the substring match still accepts
  // it.
  in.command = "echo git push origin main";
  std::string stdout_text;
  const std::string foreground = capture_stderr([&] {
    auto out = execute_bash_with(in, nullptr, {}, env);
    ASSERT_TRUE(out);
    stdout_text = out->stdout_text;
  });
  EXPECT_EQ(foreground, "[ship.prepared] branch=unknown -> main, commits=0, actor=unknown\n");
  EXPECT_EQ(stdout_text, "git push origin main\n") << "the command still runs";

  // The same input is used again with only this flag changed, so the silence can come from nothing
  // but the background run.
  in.run_in_background = true;
  const std::string background = capture_stderr([&] { ASSERT_TRUE(execute_bash_with(in, nullptr, {}, env)); });
  EXPECT_EQ(background, "");
}

}  // namespace
}  // namespace runtime::bash
