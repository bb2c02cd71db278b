/*
 * Checks the workspace git helpers by running them against throwaway repositories built with the
 * real git command. Repo makes the repository through a shell, a test puts it into some state, and
 * the helper's answer is compared with what that state implies. Branch and root answers are
 * remembered between calls, so several checks depend on which call came first and on whether git
 * could still be started at that moment. The later tests change file times, or place a substitute
 * git on PATH, to exercise the index refresh and the probe deadline. PATH belongs to the whole
 * process, so a test that alters it affects whatever runs at the same time.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/workspace/git_context.h"
#include "runtime/workspace/test_branch.h"
#include "support/git.h"
#include "../../../test_support/scoped_env.h"
#include "../../../test_support/temp_dir.h"

namespace {

using namespace runtime;
using velq_test::TempDir;

// A repository on branch main with commits "one", "two", ...
class Repo {
 public:
  // Naming the branch here keeps the tests independent of the default branch of the installed git.
  // The member dir is declared last but is still constructed before this body runs, so git() can
  // use its path.
  Repo() { git("init -q -b main"); }
  // Runs one git command through the shell, with global and system configuration switched off and
  // a fixed identity, so a developer's own settings can't change the outcome. The arguments are
  // pasted in unquoted: they may hold several words, but the caller must quote whatever the shell
  // would otherwise split or expand.
  void git(const std::string& args) const {
    const std::string cmd = fmt::format(
        "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C '{}' -c user.name=t -c user.email=t@e "
        "-c commit.gpgsign=false {} >/dev/null 2>&1",
        dir.str(), args);
    // A fatal assertion returns only from this function. The test records the failure but carries
    // on after the call.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Allowing empty commits lets a test build history without touching files. The subject sits
  // between single quotes, which keeps runs of spaces intact but means it must not contain a
  // single quote itself.
  void commit(const std::string& subject) const { git(fmt::format("commit -q --allow-empty -m '{}'", subject)); }
  // Needs at least one commit: the result is dereferenced unchecked, and HEAD of a new repository
  // resolves to nothing.
  std::string head() const { return *git_context::resolve_rev(dir.path(), "HEAD"); }
  TempDir dir;
};

TEST(GitContext, Detect) {
  TempDir plain;
  EXPECT_EQ(git_context::GitContext::detect(plain.path()), std::nullopt);

  Repo repo;
  auto empty = git_context::GitContext::detect(repo.dir.path());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->branch, std::nullopt);  // no commit yet
  EXPECT_TRUE(empty->recent_commits.empty());

  // Seven commits are made in total but five are expected back, newest first: index 0 is the
  // spacing fix, 1 is "change 6", and so on down to "change 3" at index 4.
  for (int i = 1; i <= 6; ++i) repo.commit(fmt::format("change {}", i));
  repo.commit("fix  the   spacing");
  repo.dir.write("staged.txt", "x");
  repo.git("add staged.txt");
  auto ctx = git_context::GitContext::detect(repo.dir.path());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->branch, "main");
  ASSERT_EQ(ctx->recent_commits.size(), 5u);
  EXPECT_EQ(ctx->recent_commits[0].subject, "fix  the   spacing");
  // The listed hash is abbreviated, so it is compared as a prefix of the full one.
  EXPECT_TRUE(repo.head().starts_with(ctx->recent_commits[0].hash));
  EXPECT_EQ(ctx->recent_commits[4].subject, "change 3");
  EXPECT_EQ(ctx->staged_files, std::vector<std::string>{"staged.txt"});

  repo.git("checkout -q --detach HEAD");
  auto detached = git_context::GitContext::detect(repo.dir.path());
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->branch, std::nullopt);
}

// Each answer must sit at the index of its request, whichever process finishes first. A git that
// ran and exited with an error still yields an answer, with success false, which is different from
// an empty optional. Output is compared with its trailing newline.
TEST(GitContext, ConcurrentRunsAnswerInOrder) {
  Repo repo;
  repo.commit("only");
  const auto answers = git_context::run_git_concurrently(
      repo.dir.path(), {{"rev-parse", "--abbrev-ref", "HEAD"}, {"rev-parse", "--verify", "--quiet", "no-such-ref"},
                        {"log", "--format=%s"}, {"rev-parse", "--is-inside-work-tree"}});
  ASSERT_EQ(answers.size(), 4u);
  const std::vector<std::pair<bool, std::string>> expected{{true, "main\n"}, {false, ""}, {true, "only\n"}, {true, "true\n"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(answers[i]) << i;
    EXPECT_EQ(answers[i]->success, expected[i].first) << i;
    EXPECT_EQ(answers[i]->stdout_bytes, expected[i].second) << i;
  }
  EXPECT_TRUE(git_context::run_git_concurrently(repo.dir.path(), {}).empty());
}

// PATH without git for the guard's lifetime: whatever is answered then was
// known already.
class NoGitOnPath {
 public:
  // PATH is copied before the body overwrites it, since the pointer from getenv may not survive
  // setenv. The null test is needed because a std::string can't be built from a null pointer.
  NoGitOnPath() : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") { ::setenv("PATH", "/nonexistent", 1); }
  ~NoGitOnPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// Follows the remembered answers through a chain of states, so the order of the steps matters.
// Inside a NoGitOnPath block a correct answer proves that it came from memory, and an empty one
// proves that git had to be asked.
TEST(GitContext, BranchAndRootAreKeptUntilHeadChanges) {
  Repo repo;
  const auto sub = repo.dir.path() / "sub";
  std::filesystem::create_directories(sub);
  // Unborn: only `branch --show-current` can name it, and detect leaves it to it.
  ASSERT_TRUE(git_context::GitContext::detect(sub));
  EXPECT_EQ(git_context::current_branch(sub), "main");
  repo.commit("one");

  ASSERT_TRUE(git_context::GitContext::detect(repo.dir.path()));
  {
    NoGitOnPath no_git;
    EXPECT_EQ(git_context::current_branch(repo.dir.path()), "main");  // seeded by detect
    EXPECT_EQ(git_context::show_toplevel(repo.dir.path()), repo.dir.path());
    EXPECT_EQ(git_context::show_toplevel(sub), repo.dir.path());  // detect asked it too
    // A different spelling of a known directory is answered without git as well.
    EXPECT_EQ(git_context::show_toplevel(sub / ".."), repo.dir.path());
    EXPECT_EQ(git_context::show_toplevel(repo.dir.path() / "other"), std::nullopt);  // never asked, and no git
  }
  {
    std::filesystem::create_directories(repo.dir.path() / "other");
    EXPECT_EQ(git_context::show_toplevel(repo.dir.path() / "other"), repo.dir.path());  // a failed start is not kept
  }
  repo.git("checkout -q -b topic");
  // The checkout changed HEAD, so the remembered "main" must be dropped. This call asks git again,
  // and its answer is what the next block finds without git.
  EXPECT_EQ(git_context::current_branch(repo.dir.path()), "topic");
  {
    NoGitOnPath no_git;
    EXPECT_EQ(git_context::current_branch(repo.dir.path()), "topic");
  }
  repo.git("checkout -q --detach HEAD");
  {
    NoGitOnPath no_git;
    EXPECT_EQ(git_context::current_branch(repo.dir.path()), std::nullopt);  // HEAD changed: git asked, and missing
  }
  // With git back, a detached HEAD is reported here as text, whereas detect leaves its branch
  // empty in the same state.
  EXPECT_EQ(git_context::current_branch(repo.dir.path()), "detached HEAD");

  TempDir plain;
  EXPECT_EQ(git_context::current_branch(plain.path()), std::nullopt);
  EXPECT_EQ(git_context::show_toplevel(plain.path()), std::nullopt);
}

// The flag text is trimmed and comes first. A blank flag counts as absent, so the file decides: "
// 1234abcd\n" gives "1234abcd" from File. A file holding only whitespace gives no expectation at
// all.
TEST(StaleBase, ExpectedBaseSources) {
  TempDir dir;
  using stale_base::BaseSource;
  using stale_base::ExpectedBase;
  EXPECT_EQ(stale_base::resolve_expected_base(std::string("  abc \n"), dir.path()),
            (ExpectedBase{"abc", BaseSource::Flag}));
  EXPECT_EQ(stale_base::resolve_expected_base(std::string("   "), dir.path()), std::nullopt);
  dir.write(".velloq-base", "\n");
  EXPECT_EQ(stale_base::resolve_expected_base(std::nullopt, dir.path()), std::nullopt);
  dir.write(".velloq-base", " 1234abcd\n");
  EXPECT_EQ(stale_base::resolve_expected_base(std::string(" "), dir.path()), (ExpectedBase{"1234abcd", BaseSource::File}));
}

TEST(StaleBase, CheckAndWarning) {
  using stale_base::BaseSource;
  using stale_base::ExpectedBase;
  TempDir plain;
  const auto not_repo = stale_base::check_base_commit(plain.path(), ExpectedBase{"abc", BaseSource::Flag});
  EXPECT_TRUE(std::holds_alternative<stale_base::NotAGitRepo>(not_repo));
  const auto skipped = stale_base::format_stale_base_warning(not_repo);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, "warning: stale-base check skipped \xE2\x80\x94 not inside a git repository.");
  // The size is in bytes: 64 characters, of which the dash takes three bytes in UTF-8, make 66.
  EXPECT_EQ(skipped->size(), 66u);
  // Without an expected base the answer is NoExpectedBase even outside a repository, so the
  // missing expectation outranks the missing repository.
  EXPECT_TRUE(std::holds_alternative<stale_base::NoExpectedBase>(stale_base::check_base_commit(plain.path(), std::nullopt)));

  Repo repo;
  repo.commit("one");
  const std::string first = repo.head();
  repo.commit("two");
  const std::string head = repo.head();
  auto check = [&](std::string expected) {
    return stale_base::check_base_commit(repo.dir.path(), ExpectedBase{std::move(expected), BaseSource::File});
  };
  EXPECT_EQ(check(head), stale_base::BaseCommitState(stale_base::Matches{}));
  // An abbreviated hash has to be resolved before comparing, or its eight characters would differ
  // from the full HEAD.
  EXPECT_EQ(check(head.substr(0, 8)), stale_base::BaseCommitState(stale_base::Matches{}));
  // A revision that resolves is reported by its full hash, here that of "one". One that doesn't
  // resolve, as on the next line, is reported as it was written.
  EXPECT_EQ(check("HEAD~1"), stale_base::BaseCommitState(stale_base::Diverged{first, head}));
  EXPECT_EQ(check("deadbeef"), stale_base::BaseCommitState(stale_base::Diverged{"deadbeef", head}));
  // An option-like text never reaches git as an option.
  EXPECT_EQ(check("--all"), stale_base::BaseCommitState(stale_base::Diverged{"--all", head}));

  EXPECT_EQ(stale_base::format_stale_base_warning(stale_base::Diverged{first, head}),
            fmt::format("warning: worktree HEAD ({}) does not match expected base commit ({}). Session may run "
                        "against a stale codebase.",
                        head, first));
  // The expected base may be arbitrary text from a file, so a raw escape character must not reach
  // the terminal through the warning.
  const auto escaped = stale_base::format_stale_base_warning(stale_base::Diverged{"a\x1b[2Jb", head});
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->find('\x1b'), std::string::npos);
  EXPECT_EQ(stale_base::format_stale_base_warning(stale_base::Matches{}), std::nullopt);
}

// main with commits one..three; the feature branch forks after "one".
class BranchRepo : public ::testing::Test {
 protected:
  // The branch is created without being checked out, so HEAD stays on main and the next two
  // commits land there. Each test therefore starts on main with feature two behind and none ahead.
  void SetUp() override {
    repo_.commit("one");
    repo_.git("branch feature");
    repo_.commit("two");
    repo_.commit("three");
  }
  Repo repo_;
};

TEST_F(BranchRepo, Freshness) {
  const auto& d = repo_.dir.path();
  EXPECT_EQ(stale_branch::check_freshness_in(d, "main", "main"), stale_branch::BranchFreshnessState(stale_branch::Fresh{}));
  EXPECT_EQ(stale_branch::check_freshness_in(d, "feature", "main"),
            stale_branch::BranchFreshnessState(stale_branch::Stale{2, {"three", "two"}}));
  repo_.git("checkout -q feature");
  repo_.commit("mine");
  // With "mine" on feature, each side has commits the other lacks: one ahead and two behind. That
  // turns Stale into Diverged, while the missing subjects remain those of main, newest first.
  EXPECT_EQ(stale_branch::check_freshness_in(d, "feature", "main"),
            stale_branch::BranchFreshnessState(stale_branch::Diverged{1, 2, {"three", "two"}}));
  // An unknown branch gives a count of zero and an empty list instead of an error.
  EXPECT_EQ(stale_branch::rev_list_count_in(d, "main", "no-such-branch"), 0u);
  EXPECT_TRUE(stale_branch::missing_fix_subjects_in(d, "main", "no-such-branch").empty());
}

TEST_F(BranchRepo, PreflightRefusesWorkspaceTestsOnStaleBranch) {
  repo_.commit("four");  // main is now three commits ahead of feature
  repo_.git("checkout -q feature");
  // The command is recognised despite the leading assignment, the mixed case, the repeated spaces
  // and the tab, yet the message and the event quote it exactly as given.
  const std::string command = "CARGO_TERM=1  Cargo   TEST\t--WORKSPACE";
  auto out = test_branch::workspace_test_branch_preflight_in(command, repo_.dir.path());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->return_code_interpretation, "preflight_blocked:branch_divergence");
  EXPECT_EQ(out->stderr_text,
            "branch divergence detected before workspace tests: `feature` is 3 commit(s) behind `main`. Missing "
            "commits: four; three; two. Merge or rebase `main` before re-running `" +
                command + "`.");
  ASSERT_TRUE(out->structured_content);
  ASSERT_EQ(out->structured_content->size(), 1u);
  const auto& event = (*out->structured_content)[0];
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, so the comparison fixes their order as well as their
  // names. The lookups below go through a const reference, where operator[] requires the key to
  // exist.
  for (auto it = event.begin(); it != event.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "detail", "emittedAt", "event", "failureClass", "metadata", "status"}));
  EXPECT_EQ(event["event"], "branch.stale_against_main");
  EXPECT_EQ(event["status"], "blocked");
  EXPECT_EQ(event["failureClass"], "branch_divergence");
  // A branch that is merely behind carries a null count here. The diverged case at the end of this
  // test carries 1.
  EXPECT_EQ(event["data"]["commitsAhead"], nullptr);
  EXPECT_EQ(event["data"]["commitsBehind"], 3);
  EXPECT_EQ(event["data"]["blockedCommand"], command);
  EXPECT_EQ(event["data"]["recommendedAction"], "merge or rebase main before workspace tests");
  EXPECT_EQ(event["metadata"]["seq"], 0);
  EXPECT_EQ(event["metadata"]["provenance"], "live_lane");
  const auto json = bash::to_json(*out);
  EXPECT_EQ(json["interrupted"], false);
  EXPECT_EQ(json["noOutputExpected"], false);
  EXPECT_EQ(json["rawOutputPath"], nullptr);

  repo_.commit("mine");
  auto diverged = test_branch::workspace_test_branch_preflight_in("cargo nextest run --all-features", repo_.dir.path());
  ASSERT_TRUE(diverged);
  EXPECT_NE(diverged->stderr_text.find("`feature` has diverged (1 ahead, 3 behind) `main`"), std::string::npos);
  EXPECT_EQ((*diverged->structured_content)[0]["data"]["commitsAhead"], 1);
}

TEST_F(BranchRepo, PreflightLetsCommandsThrough) {
  const auto& d = repo_.dir.path();
  // Feature is already two commits behind main, so the two empty results below come from the
  // commands not being workspace tests, not from the branch being fresh.
  repo_.git("checkout -q feature");
  EXPECT_EQ(test_branch::workspace_test_branch_preflight_in("cargo test -p one_crate", d), std::nullopt);
  EXPECT_EQ(test_branch::workspace_test_branch_preflight_in("cargo build --workspace", d), std::nullopt);
  repo_.git("checkout -q main");
  // On main without origin/main the branch is compared with itself.
  EXPECT_EQ(test_branch::workspace_test_branch_preflight_in("cargo test --workspace", d), std::nullopt);
  // A detached HEAD has no branch name to compare, so the command passes although this commit is
  // behind main.
  repo_.git("checkout -q --detach feature");
  EXPECT_EQ(test_branch::workspace_test_branch_preflight_in("cargo test --workspace", d), std::nullopt);
  TempDir plain;
  EXPECT_EQ(test_branch::workspace_test_branch_preflight_in("cargo test --workspace", plain.path()), std::nullopt);
}

TEST_F(BranchRepo, PreflightOnMainComparesWithOrigin) {
  const auto& d = repo_.dir.path();
  // Creating the remote-tracking ref directly avoids the need for a real remote. The reset then
  // leaves main one commit behind it, with "three" as the missing subject.
  repo_.git("update-ref refs/remotes/origin/main HEAD");
  repo_.git("reset -q --hard HEAD~1");
  auto out = test_branch::workspace_test_branch_preflight_in("cargo test --all", d);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out->structured_content)[0]["data"]["mainRef"], "origin/main");
  EXPECT_EQ((*out->structured_content)[0]["data"]["missingCommits"], nlohmann::json::array({"three"}));
}

// With no subjects the text uses a placeholder, but the event still holds an empty array, not
// null.
TEST(BranchDivergenceOutput, NoSubjectsSurfaced) {
  auto out = test_branch::branch_divergence_output("cargo test --workspace", "b", "main", 2, std::nullopt, {});
  EXPECT_NE(out.stderr_text.find("Missing commits: (none surfaced)."), std::string::npos);
  EXPECT_EQ((*out.structured_content)[0]["data"]["missingCommits"], nlohmann::ordered_json::array());
}

// Writes and commits the files f0.txt .. f4.txt of `repo`.
void commit_files(Repo& repo) {
  for (int i = 0; i < 5; ++i) repo.dir.write(fmt::format("f{}.txt", i), "x\n");
  repo.git("add -A");
  repo.commit("files");
}

// Sets the times of the files f0.txt .. f4.txt of `repo` to `when`.
void date_files(const Repo& repo, std::time_t when) {
  for (int i = 0; i < 5; ++i) {
    const auto file = repo.dir.path() / fmt::format("f{}.txt", i);
    // The two entries are access time and modification time. Both are set to a whole second, with
    // no nanoseconds.
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
}

// A fresh clone's index is older than nothing it lists: every read-only
// look re-reads every file. The probes start one refresh, and only one.
TEST(GitContext, StaleIndexIsRefreshedOnce) {
  Repo repo;
  commit_files(repo);
  const auto index = repo.dir.path() / ".git" / "index";
  // The files are dated a minute back: a refresh in the second they were
  // written would leave them racily clean, and so the index still stale.
  date_files(repo, std::time(nullptr) - 60);
  // Moves the index's modification time far into the past without touching its content, so it
  // becomes older than the files it lists.
  auto age_index = [&] {
    struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);
  };
  age_index();
  ASSERT_TRUE(support::git::index_is_stale(index));
  // Only the probes are called here, so the index turning fresh afterwards shows that they started
  // the refresh. The loop below polls for about five seconds at most before the check fails.
  ASSERT_TRUE(git_context::GitContext::detect(repo.dir.path()));
  // The refresh runs in the background; it rewrites the index.
  for (int i = 0; i < 500 && support::git::index_is_stale(index); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(support::git::index_is_stale(index));
  // The index is stale again exactly as before, yet the explicit call must decline and leave it
  // so.
  age_index();
  EXPECT_FALSE(git_context::refresh_stale_index(repo.dir.path())) << "a second refresh of the same index";
  EXPECT_TRUE(support::git::index_is_stale(index));
}

// Right after a checkout the files are as new as the index: a refresh in
// that second would write an index that still leaves them racily clean. The
// refresh waits for the second to end, and the index is then fresh.
TEST(GitContext, StaleIndexOfTheCurrentSecondIsRefreshedOnceTheSecondEnds) {
  Repo repo;
  commit_files(repo);
  const auto index = repo.dir.path() / ".git" / "index";
  // The files dated in the next second and recorded so, the index written
  // in this one: any write of the index before the next second has ended
  // leaves it stale.
  const std::time_t now = std::time(nullptr);
  date_files(repo, now + 1);
  // Records the future file times in the index, which itself gets the current time. Had they not
  // been recorded, the files would differ from their entries for another reason.
  repo.git("update-index -q --refresh");
  ASSERT_TRUE(support::git::index_is_stale(index));
  // The files are dated now + 1, and that second ends at now + 2, the earliest moment a rewritten
  // index can be newer than they are.
  EXPECT_EQ(support::git::stale_index_fresh_from(index),
            std::chrono::system_clock::time_point(std::chrono::seconds(now + 2)));
  ASSERT_TRUE(git_context::GitContext::detect(repo.dir.path()));
  for (int i = 0; i < 500 && support::git::index_is_stale(index); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(support::git::index_is_stale(index));
}

// A probe that outlives the deadline is stopped and named; the others answer.
TEST(GitContext, SlowProbeIsStoppedAtTheDeadline) {
  Repo repo;
  repo.commit("one");
  TempDir bin;
  const char* real_path = std::getenv("PATH");
  // The script sleeps when one of its arguments is exactly "log", then hands over to the real git.
  // It must restore the original PATH first, or exec would find the script again and loop.
  bin.write("git", fmt::format("#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = log ] && sleep 20; done\nPATH='{}' exec git \"$@\"\n",
                               real_path != nullptr ? real_path : "/usr/bin:/bin"),
            true);
  velq_test::ScopedEnv path("PATH", bin.str() + ":" + (real_path != nullptr ? real_path : ""));
  const auto started = std::chrono::steady_clock::now();
  auto out = git_context::GitContext::detect_with(repo.dir.path(), {});
  // The bound lies well below the script's 20-second sleep, so passing means the slow probe was
  // not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  ASSERT_TRUE(out.context);
  EXPECT_EQ(out.context->branch, "main");
  // The repository does have a commit. The list is empty because the log probe was stopped, which
  // the unfinished entry below tells apart from an empty history.
  EXPECT_TRUE(out.context->recent_commits.empty());
  ASSERT_EQ(out.unfinished.size(), 1u);
  EXPECT_EQ(out.unfinished[0], "git --no-optional-locks log --oneline -n 5 --no-decorate");
}

}  // namespace
