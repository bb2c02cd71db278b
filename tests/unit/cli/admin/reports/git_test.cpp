/*
 * Tests how git status text is turned into counts and a branch name, how git is queried in a real
 * repository, and how the guard against running in a very broad directory decides. The parsing
 * tests work on fixed strings. The probe tests run git in a scratch directory, first inside a
 * repository and then outside one. The guard tests go through run_guard, which replaces the
 * terminal and the environment with plain values and string streams, so the verdict and the exact
 * messages can be compared.
 */
#include "cli/admin/git.h"

#include <sstream>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace velq::cli::git {
namespace {

using test::TempDir;

TEST(GitWorkspaceSummary, CountsEntriesByTheirStatusLetters) {
  struct Case {
    std::string status;
    GitWorkspaceSummary expected;
  };
  // The expected numbers are files, staged, unstaged, untracked and conflicted. The first status
  // letter counts as staged and the second as unstaged. AA and DU are conflicts, but AM is only a
  // staged file changed again. A lone "M" has no second letter and is just staged. Carriage
  // returns and blank lines add nothing.
  const Case cases[] = {
      // The untracked entry is neither staged nor unstaged; UU is all three.
      {"## main...origin/main\n M a\nA  b\n?? c\nUU d\n", {4, 2, 2, 1, 1}},
      {"AA x\n", {1, 1, 1, 0, 1}},
      {"DU x\n", {1, 1, 1, 0, 1}},
      {"AM x\n", {1, 1, 1, 0, 0}},
      {"## main", {0, 0, 0, 0, 0}},
      {"M", {1, 1, 0, 0, 0}},
      {"## main\r\n M a\r\n\r\n   \r\n", {1, 0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_git_workspace_summary(c.status), c.expected) << c.status;
  }
  // No status at all gives the same zero counts as a clean tree.
  EXPECT_EQ(parse_git_workspace_summary(std::nullopt), GitWorkspaceSummary{});
}

TEST(GitWorkspaceSummary, Headline) {
  EXPECT_EQ(parse_git_workspace_summary("## main").headline(), "clean");
  // Parts with a zero count are left out, so this headline mentions neither unstaged nor
  // conflicted files.
  EXPECT_EQ((GitWorkspaceSummary{3, 2, 0, 1, 0}).headline(), "dirty \u00b7 3 files \u00b7 2 staged, 1 untracked");
  EXPECT_EQ((GitWorkspaceSummary{4, 2, 2, 1, 1}).headline(),
            "dirty \u00b7 4 files \u00b7 2 staged, 2 unstaged, 1 untracked, 1 conflicted");
}

TEST(ParseGitStatusBranch, ReadsTheBranchLine) {
  struct Case {
    std::optional<std::string> status;
    std::optional<std::string> expected;
  };
  // Only the first line may name the branch, so a "## main" further down is ignored.
  const Case cases[] = {
      {"## main...origin/main [ahead 1]\n M a", "main"},
      {"## HEAD (no branch)", "detached HEAD"},
      {"## release-1.2...origin/release-1.2", "release-1"},
      {"## No commits yet on main", "No"},
      {"## feature", "feature"},
      {" M a\n## main", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_git_status_branch(c.status), c.expected) << c.status.value_or("<none>");
}

TEST(GitProbes, BranchRootAndOutputInARepository) {
  TempDir dir;
  test::init_repo(dir.path());
  test::write_file(dir / "a.txt", "a\n");
  test::git(dir.path(), {"add", "a.txt"});
  // HEAD needs a commit before rev-parse can resolve it or checkout can detach it. The name main
  // comes from init.defaultBranch in the git helper, not from the user's configuration.
  test::git(dir.path(), {"commit", "-q", "-m", "first"});

  EXPECT_EQ(resolve_git_branch_for(dir.path()), "main");
  GitMetadata meta = parse_git_status_metadata(dir.path(), std::nullopt);
  EXPECT_EQ(meta.branch, "main");
  EXPECT_EQ(meta.project_root, dir.path());

  auto out = git_output_in(dir.path(), {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "main\n");  // untrimmed

  test::git(dir.path(), {"checkout", "-q", "--detach"});
  EXPECT_EQ(resolve_git_branch_for(dir.path()), "detached HEAD");
  // git names the branch, so the status text is not consulted.
  EXPECT_EQ(parse_git_status_metadata(dir.path(), "## other").branch, "detached HEAD");
}

TEST(GitProbes, OutsideARepository) {
  TempDir dir;
  test::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", dir.path().parent_path().string());
  EXPECT_EQ(resolve_git_branch_for(dir.path()), std::nullopt);
  EXPECT_EQ(run_git_capture_in(dir.path(), {"status"}), std::nullopt);

  // When git cannot answer, the branch is taken from the status text, but there is no such
  // substitute for the project root.
  GitMetadata meta = parse_git_status_metadata(dir.path(), "## fallback...origin/fallback");
  EXPECT_EQ(meta.project_root, std::nullopt);
  EXPECT_EQ(meta.branch, "fallback");

  // Unlike run_git_capture_in, which gives just an empty optional on failure, git_output_in keeps
  // the arguments and git's message.
  auto out = git_output_in(dir.path(), {"rev-parse", "--show-toplevel"});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with("git rev-parse --show-toplevel failed: fatal: not a git repository"))
      << out.error();
}

// Pairs the guard's verdict with everything it wrote to the error stream, prompts included.
struct GuardRun {
  std::expected<BroadCwdVerdict, std::string> verdict;
  std::string error_text;
};

// The environment holds pointers to the local streams, so it must not be used after this function
// returns. With the default answer the input is at its end from the start.
GuardRun run_guard(bool allow, bool json, std::filesystem::path cwd, std::optional<std::string> home,
                   std::optional<std::string> userprofile, bool terminal, std::string answer = "") {
  std::istringstream in(answer);
  std::ostringstream err;
  BroadCwdEnvironment env{std::move(cwd), std::move(home), std::move(userprofile), terminal, &in, &err};
  auto verdict = check_broad_cwd_with(allow, json, env);
  return {verdict, err.str()};
}

TEST(BroadCwdGuard, RefusesTheHomeDirectoryWithoutATerminal) {
  const std::string message =
      "velq is running from a very broad directory (/home/u). The agent can read and search everything under this "
      "path. Use --allow-broad-cwd to proceed anyway, or run from inside your project: cd /path/to/project && velq";
  GuardRun text = run_guard(false, false, "/home/u", "/home/u", std::nullopt, false);
  EXPECT_EQ(text.verdict, BroadCwdVerdict::refuse);
  EXPECT_EQ(text.error_text, "error: " + message + "\n");

  // HOME has a trailing slash here and must still match the working directory. The JSON form
  // carries the same message as one line.
  GuardRun json = run_guard(false, true, "/home/u", "/home/u/", std::nullopt, false);
  EXPECT_EQ(json.verdict, BroadCwdVerdict::refuse);
  EXPECT_EQ(json.error_text, "{\"error\":\"" + message + "\",\"type\":\"error\"}\n");

  GuardRun allowed = run_guard(true, false, "/home/u", "/home/u", std::nullopt, false);
  EXPECT_EQ(allowed.verdict, BroadCwdVerdict::proceed);
  EXPECT_EQ(allowed.error_text, "");
}

TEST(BroadCwdGuard, AsksAtATerminal) {
  const std::string warning =
      "Warning: velq is running from a very broad directory (/).\nThe agent can read and search everything under "
      "this path.\nConsider running from inside your project: cd /path/to/project && velq\nContinue anyway? [y/N]: ";
  // The root directory is broad whatever HOME says. The answer is trimmed and compared without
  // regard to case.
  GuardRun yes = run_guard(false, false, "/", "/home/u", std::nullopt, true, "  YES \n");
  EXPECT_EQ(yes.verdict, BroadCwdVerdict::proceed);
  EXPECT_EQ(yes.error_text, warning);

  // Anything short of a yes stops the run: a plain no, an empty line and the end of input all give
  // aborted, which is a separate verdict from refuse.
  for (std::string answer : {"n\n", "\n", ""}) {
    GuardRun no = run_guard(false, false, "/", "/home/u", std::nullopt, true, answer);
    EXPECT_EQ(no.verdict, BroadCwdVerdict::aborted) << answer;
    EXPECT_EQ(no.error_text, warning + "Aborted.\n");
  }
}

TEST(BroadCwdGuard, WhichDirectoriesAreBroad) {
  EXPECT_TRUE(is_broad_directory("/work/p", std::nullopt, "/work/p"));  // USERPROFILE when HOME is unset
  EXPECT_FALSE(is_broad_directory("/work/p", "/home/u", "/work/p"));    // HOME wins
  EXPECT_FALSE(is_broad_directory("/work/p", std::nullopt, std::nullopt));
  EXPECT_TRUE(is_broad_directory("/", std::nullopt, std::nullopt));
  // A directory below the home directory is not broad, so the comparison is for the same path, not
  // for a common prefix. The guard then proceeds even without a terminal.
  EXPECT_FALSE(is_broad_directory("/home/u/project", "/home/u", std::nullopt));
  EXPECT_EQ(run_guard(false, false, "/home/u/project", "/home/u", std::nullopt, false).verdict,
            BroadCwdVerdict::proceed);
}

}  // namespace
}  // namespace velq::cli::git
