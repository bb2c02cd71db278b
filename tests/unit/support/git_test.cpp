/*
 * Verifies that git started through the helper runs no command named by a repository's own config.
 * Some tests inspect the built command or the parsed driver list without starting git; others
 * build a real repository and watch for a marker file that the configured command would create.
 * Those first run git plainly to prove that the setting works, delete the marker, and then run the
 * hardened command. Environment changes are scoped to a test, so that the developer's own git
 * setup does not decide the result. The last test covers index staleness, judged by file times.
 */
#include "support/git.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../test_support/scoped_env.h"
#include "../test_support/temp_dir.h"

namespace {

namespace git = support::git;
namespace process = support::process;
using velq_test::ScopedEnv;
using velq_test::TempDir;

// Runs `git <args>` plainly, as a user would, outside the helper.
void plain_git(const TempDir& repo, const std::string& args) {
  // Identity and signing are given on the command line, so a commit works on a machine with no git
  // setup. The exit status is dropped, so a failed setup step only shows in what the test checks
  // later. The path and arguments go into a shell line, and the path must hold no single quote.
  const std::string cmd = fmt::format("cd '{}' && git -c user.name=t -c user.email=t@e -c commit.gpgsign=false {} "
                                      ">/dev/null 2>&1 </dev/null",
                                      repo.str(), args);
  (void)std::system(cmd.c_str());
}

// Searches from the back, so when a key was added twice the last entry counts. An entry without a
// value, which asks for the variable to be removed, reads as "<unset>"; a key that was not
// mentioned reads as "<absent>".
std::string value_of(const process::Command& c, std::string_view key) {
  for (auto it = c.env.rbegin(); it != c.env.rend(); ++it) {
    if (it->first == key) return it->second.value_or("<unset>");
  }
  return "<absent>";
}

// The two strings must be neighbours, since "-c" only applies to the argument right after it.
// Writing the bound as i + 1 < size also keeps an empty list from wrapping below zero.
bool has_arg_pair(const process::Command& c, std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i + 1 < c.args.size(); ++i) {
    if (c.args[i] == a && c.args[i + 1] == b) return true;
  }
  return false;
}

TEST(GitCommand, ArgumentsAndEnvironment) {
  // The caller already passes --no-optional-locks here, and the count of one below shows that read
  // access does not add a second.
  const auto reads = git::command_with("/w", {"--no-optional-locks", "status", "--short"}, git::Access::reads, {});
  EXPECT_EQ(reads.program, "git");
  EXPECT_EQ(reads.cwd, std::filesystem::path("/w"));
  EXPECT_EQ(reads.args.front(), "--no-pager");
  EXPECT_EQ(std::count(reads.args.begin(), reads.args.end(), "--no-optional-locks"), 1);
  for (const char* setting : {"core.fsmonitor=false", "core.hooksPath=/dev/null", "core.pager=cat", "core.askPass=",
                              "credential.helper=", "log.showSignature=false"}) {
    EXPECT_TRUE(has_arg_pair(reads, "-c", setting)) << setting;
  }
  // Options of the subcommand have to follow its name, so the extra one lands between "status" and
  // the caller's own "--short".
  EXPECT_EQ(std::vector<std::string>(reads.args.end() - 3, reads.args.end()),
            (std::vector<std::string>{"status", "--ignore-submodules=dirty", "--short"}));
  EXPECT_EQ(reads.stdin_mode, process::Stdio::null);
  EXPECT_TRUE(reads.new_session);
  EXPECT_EQ(value_of(reads, "GIT_TERMINAL_PROMPT"), "0");
  EXPECT_EQ(value_of(reads, "GIT_EDITOR"), "true");
  EXPECT_EQ(value_of(reads, "GIT_SEQUENCE_EDITOR"), "true");
  EXPECT_EQ(value_of(reads, "GIT_ASKPASS"), "<unset>");
  EXPECT_EQ(value_of(reads, "SSH_ASKPASS"), "<unset>");

  // Refreshing the index has to take its lock, so write access must not carry the flag that tells
  // git to skip optional locks.
  const auto writes = git::command_with("/w", {"update-index", "-q", "--refresh"}, git::Access::writes, {});
  EXPECT_EQ(std::count(writes.args.begin(), writes.args.end(), "--no-optional-locks"), 0);

  // Diff drivers stay unrun in every subcommand that diffs.
  for (const char* sub : {"diff", "log", "show"}) {
    const auto c = git::command_with("/w", {sub, "--cached"}, git::Access::reads, {});
    EXPECT_EQ(
        std::vector<std::string>(c.args.end() - 5, c.args.end()),
        (std::vector<std::string>{sub, "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "--cached"}))
        << sub;
  }

  // Driver overrides go after whatever the caller's environment gives git.
  ScopedEnv inherited("GIT_CONFIG_COUNT", "2");
  git::Drivers drivers{{{"filter.x.clean", ""}, {"filter.x.required", "false"}}};
  // An inherited count of 2 means that indices 0 and 1 are taken. The two overrides therefore go
  // to 2 and 3, and the count becomes 4; starting again at 0 would overwrite the caller's
  // settings.
  const auto with = git::command_with("/w", {"status"}, git::Access::reads, drivers);
  EXPECT_EQ(value_of(with, "GIT_CONFIG_COUNT"), "4");
  EXPECT_EQ(value_of(with, "GIT_CONFIG_KEY_2"), "filter.x.clean");
  EXPECT_EQ(value_of(with, "GIT_CONFIG_VALUE_2"), "");
  EXPECT_EQ(value_of(with, "GIT_CONFIG_KEY_3"), "filter.x.required");
  EXPECT_EQ(value_of(with, "GIT_CONFIG_VALUE_3"), "false");

  // A clone has no repository config to distrust yet, so the credential helper stays on and no
  // working folder is set. The ext transport is shut off because its URL is itself a command to
  // run.
  const auto clone = git::command_outside_repository({"clone", "--", "u", "d"});
  EXPECT_FALSE(clone.cwd);
  EXPECT_TRUE(has_arg_pair(clone, "-c", "protocol.ext.allow=never"));
  EXPECT_FALSE(has_arg_pair(clone, "-c", "credential.helper="));  // the user's own helper still answers
  EXPECT_TRUE(clone.new_session);
  EXPECT_EQ(value_of(clone, "GIT_TERMINAL_PROMPT"), "0");
}

TEST(GitCommand, DriversFromConfigNames) {
  using std::string_literals::operator""s;
  // The input alternates scope and name, each ended by a NUL. The s suffix is needed to keep those
  // NULs, as a plain C string would stop after the first "local". Three names are awkward on
  // purpose: "a.b" contains a dot, "=odd" an equals sign, and "Filter" a capital that must come
  // out in lower case.
  const std::string names = "local\0core.fsmonitor\0local\0filter.x.clean\0local\0filter.x.smudge\0"
                            "worktree\0Filter.a.b.process\0local\0diff.external\0local\0diff.t.textconv\0"
                            "local\0merge.m.driver\0local\0credential.https://h.example.helper\0"
                            "local\0filter.=odd.clean\0local\0user.name\0local\0remote.origin.url\0"
                            // The user's own drivers keep working.
                            "global\0filter.lfs.clean\0system\0diff.sys.textconv\0"s;
  const auto drivers = git::drivers_from_config_names(names);
  auto has = [&](std::string key, std::string value) {
    return std::find(drivers.overrides.begin(), drivers.overrides.end(), git::Override{key, value}) !=
           drivers.overrides.end();
  };
  // One key is enough to switch off a whole filter: "a.b" only names process and "=odd" only
  // clean, yet each gets all three commands emptied. Setting required to false as well matters
  // because git fails on a required filter that has no command.
  for (const char* name : {"x", "a.b", "=odd"}) {
    for (const char* key : {"clean", "smudge", "process"}) {
      EXPECT_TRUE(has(fmt::format("filter.{}.{}", name, key), "")) << name << key;
    }
    EXPECT_TRUE(has(fmt::format("filter.{}.required", name), "false")) << name;
  }
  EXPECT_TRUE(has("diff.t.textconv", ""));
  EXPECT_TRUE(has("diff.t.command", ""));
  EXPECT_TRUE(has("merge.m.driver", ""));
  EXPECT_TRUE(has("credential.https://h.example.helper", ""));
  EXPECT_FALSE(has("filter.lfs.clean", ""));
  // Each driver once, and nothing for settings without a driver name.
  EXPECT_EQ(drivers.overrides.size(), 3u * 4u + 2u + 1u + 1u);
}

// A repository whose own config names a marker command for each setting
// under test. `plain` shows the setting is live (git run plainly creates
// the marker); `hardened` runs the same git through the helper, which must
// leave no marker.
struct InertCase {
  // Also becomes the suffix of the generated test name, so it must be unique and hold only
  // letters, digits and underscores.
  const char* name;
  const char* config;      // lines of .git/config's extra sections, MARK for the marker path
  const char* attributes;  // .gitattributes, or null
  // Passed to the plain run inside single quotes, so an argument must not contain one.
  std::vector<std::string> args;
  git::Access access;
  // What git reads on standard input; the credential cases describe the wanted login there, ending
  // with a blank line.
  std::optional<std::string> stdin_data;
};

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, as it would then match at every step and the loop
// would not end.
std::string replaced(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class GitInert : public ::testing::TestWithParam<InertCase> {};

TEST_P(GitInert, RepositoryConfigRunsNothing) {
  const InertCase& c = GetParam();
  // The marker lives in a folder of its own, so creating it does not alter the work tree that git
  // is looking at.
  TempDir root;
  TempDir repo;
  ScopedEnv global("GIT_CONFIG_GLOBAL", "/dev/null");
  ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", "1");
  // GIT_EDITOR and GIT_ASKPASS take precedence over core.editor and core.askPass. Left set, they
  // would keep the plain run from reaching the configured command, and the test would fail before
  // the helper was tried.
  ScopedEnv editor("GIT_EDITOR", std::nullopt);
  ScopedEnv visual("VISUAL", std::nullopt);
  ScopedEnv askpass("GIT_ASKPASS", std::nullopt);
  ScopedEnv pager("GIT_PAGER", std::nullopt);
  ScopedEnv author("GIT_AUTHOR_NAME", "t");
  ScopedEnv author_email("GIT_AUTHOR_EMAIL", "t@e");
  ScopedEnv committer("GIT_COMMITTER_NAME", "t");
  ScopedEnv committer_email("GIT_COMMITTER_EMAIL", "t@e");
  plain_git(repo, "init -q -b main");
  repo.write("a.txt", "one\n");
  if (c.attributes != nullptr) repo.write(".gitattributes", c.attributes);
  plain_git(repo, "add -A");
  plain_git(repo, "commit -q -m init");
  // Changed after the commit, so status and diff have a real difference to work on. The size grows
  // from 4 to 8 bytes, which git notices even when both writes share a timestamp.
  repo.write("a.txt", "one\ntwo\n");
  const std::string marker = root.str("marker");
  repo.write("hooks/pre-commit", fmt::format("#!/bin/sh\ntouch '{}'\n", marker), true);
  repo.write("mark.sh", fmt::format("#!/bin/sh\ntouch '{}'\n", marker), true);
  // For a config that includes another file.
  repo.write("extra.conf", fmt::format("[filter \"x\"]\n\tclean = touch '{}'; cat\n", marker));
  {
    // Appended only after the setup's add and commit, which would otherwise run the filters
    // themselves and create the marker too early.
    std::ofstream config(repo.path() / ".git" / "config", std::ios::app);
    config << replaced(replaced(c.config, "MARK", marker), "REPO", repo.str());
  }

  // Both runs share the same input and time limit, so the command is the only difference. Several
  // settings end in "false" and make git fail on purpose, which is why the marker and not the exit
  // status gives the verdict.
  auto run = [&](const process::Command& command) {
    process::RunOptions options;
    options.stdin_data = c.stdin_data;
    options.deadline = process::Clock::now() + std::chrono::seconds(20);
    return process::run(command, options);
  };

  // The fixture is live: git run plainly on the same repository runs it.
  std::string args_text;
  for (const auto& a : c.args) args_text += " '" + a + "'";
  auto plain = process::Command::shell(fmt::format("cd '{}' && git{}", repo.str(), args_text));
  ASSERT_TRUE(run(plain));
  ASSERT_TRUE(std::filesystem::exists(marker)) << c.name << ": the plain run did not use the setting";
  // Without this the marker of the plain run would still be there and be blamed on the hardened
  // one.
  std::filesystem::remove(marker);

  // No driver list is handed over here, unlike with command_with, so the overrides have to come
  // from the repository's own config.
  auto hardened = run(git::command(repo.path(), c.args, c.access));
  ASSERT_TRUE(hardened) << hardened.error().message;
  EXPECT_FALSE(std::filesystem::exists(marker)) << c.name << ": " << hardened->stderr_bytes;
}

// Attributes are given only where git picks a driver by path: "*.txt filter=x" ties a.txt to
// filter x, and diff then runs its clean command on the changed file. Commands that end in "cat"
// pass the content on, so git carries on normally after the marker is made.
INSTANTIATE_TEST_SUITE_P(
    Settings, GitInert,
    ::testing::Values(
        InertCase{"fsmonitor", "[core]\n\tfsmonitor = touch 'MARK'; false\n", nullptr, {"status"}, git::Access::reads,
                  {}},
        InertCase{"clean_filter", "[filter \"x\"]\n\tclean = touch 'MARK'; cat\n", "*.txt filter=x\n",
                  {"diff", "--stat"}, git::Access::reads, {}},
        // A header after another on one line, and one in an included file:
        // what the config's own text does not show is read from git.
        InertCase{"filter_after_another_header", "[core][filter \"x\"]\n\tclean = touch 'MARK'; cat\n",
                  "*.txt filter=x\n", {"diff", "--stat"}, git::Access::reads, {}},
        InertCase{"included_filter", "[include]\n\tpath = REPO/extra.conf\n", "*.txt filter=x\n",
                  {"diff", "--stat"}, git::Access::reads, {}},
        InertCase{"process_filter", "[filter \"x\"]\n\tprocess = touch 'MARK'; exit 1\n", "*.txt filter=x\n",
                  {"diff"}, git::Access::reads, {}},
        InertCase{"external_diff", "[diff]\n\texternal = REPO/mark.sh\n", nullptr, {"diff"}, git::Access::reads, {}},
        InertCase{"driver_command", "[diff \"d\"]\n\tcommand = REPO/mark.sh\n", "*.txt diff=d\n", {"diff"},
                  git::Access::reads, {}},
        InertCase{"textconv", "[diff \"t\"]\n\ttextconv = touch 'MARK'; cat\n", "*.txt diff=t\n",
                  {"log", "-p", "-1"}, git::Access::reads, {}},
        InertCase{"hooks_path", "[core]\n\thooksPath = REPO/hooks\n", nullptr,
                  {"commit", "-q", "--allow-empty", "-m", "x"}, git::Access::writes, {}},
        InertCase{"editor", "[core]\n\teditor = touch 'MARK'; false\n", nullptr, {"commit", "--allow-empty"},
                  git::Access::writes, {}},
        InertCase{"sequence_editor", "[sequence]\n\teditor = touch 'MARK'; false\n", nullptr,
                  {"rebase", "-i", "--autostash", "HEAD"}, git::Access::writes, {}},
        InertCase{"credential_helper", "[credential]\n\thelper = !touch 'MARK'; true\n", nullptr,
                  {"credential", "fill"}, git::Access::reads, "protocol=https\nhost=h.example\n\n"},
        InertCase{"url_credential_helper", "[credential \"https://h.example\"]\n\thelper = !touch 'MARK'; true\n",
                  nullptr, {"credential", "fill"}, git::Access::reads, "protocol=https\nhost=h.example\n\n"},
        InertCase{"askpass", "[core]\n\taskPass = REPO/mark.sh\n", nullptr, {"credential", "fill"},
                  git::Access::reads, "protocol=https\nhost=h.example\n\n"}),
    [](const ::testing::TestParamInfo<InertCase>& info) { return std::string(info.param.name); });

// A work tree whose config defines no driver and includes nothing needs no
// git run to say so; any other asks git.
TEST(GitCommand, DriversOfAPlainConfigNeedNoGitRun) {
  TempDir repo;
  TempDir bin;
  ScopedEnv global("GIT_CONFIG_GLOBAL", "/dev/null");
  plain_git(repo, "init -q -b main");
  const std::string calls = bin.str("calls");
  const char* real_path = std::getenv("PATH");
  bin.write("git", fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\nPATH='{}' exec git \"$@\"\n", calls,
                               real_path != nullptr ? real_path : "/usr/bin:/bin"),
            true);
  // Set after the init above, so that call is not logged and the log's existence tells only of
  // runs started by the helper.
  ScopedEnv path("PATH", bin.str() + ":" + (real_path != nullptr ? real_path : "/usr/bin:/bin"));
  const auto deadline = process::Clock::now() + std::chrono::seconds(10);
  std::filesystem::create_directories(repo.path() / "sub");
  // Asked from a subfolder that has no .git of its own, so the config has to be found further up.
  EXPECT_TRUE(git::configured_drivers(repo.path() / "sub", deadline).overrides.empty());
  EXPECT_FALSE(std::filesystem::exists(calls)) << "git ran for a config without drivers";

  {
    std::ofstream config(repo.path() / ".git" / "config", std::ios::app);
    // Section names ignore case in git, so the capital F must still be noticed as a filter, and
    // the override is expected under the lower-case name.
    config << "[Filter \"x\"]\n\tclean = cat\n";
  }
  const auto drivers = git::configured_drivers(repo.path(), deadline);
  EXPECT_TRUE(std::filesystem::exists(calls));
  EXPECT_NE(std::find(drivers.overrides.begin(), drivers.overrides.end(), git::Override{"filter.x.clean", ""}),
            drivers.overrides.end());
}

// A `.git/commondir` sends git to another folder's config, which the
// shortcut never reads: git is asked, and the drivers found there are off.
TEST(GitCommand, DriversOfACommonDirConfigAreFound) {
  TempDir repo;
  ScopedEnv global("GIT_CONFIG_GLOBAL", "/dev/null");
  plain_git(repo, "init -q -b main");
  std::filesystem::create_directories(repo.path() / "evil" / "objects" / "info");
  std::filesystem::create_directories(repo.path() / "evil" / "refs");
  // The driver is defined only here; the config in .git does not mention it, so reading that one
  // alone would report no drivers.
  repo.write("evil/config", "[core]\n\trepositoryformatversion = 0\n[filter \"ev\"]\n\tclean = touch ran\n");
  // The path is relative to .git, so it leads to the evil folder in the work tree. The objects and
  // refs folders made above are there because git expects them in a common directory.
  repo.write(".git/commondir", "../evil\n");
  const auto deadline = process::Clock::now() + std::chrono::seconds(10);
  const auto drivers = git::configured_drivers(repo.path(), deadline);
  EXPECT_NE(std::find(drivers.overrides.begin(), drivers.overrides.end(), git::Override{"filter.ev.clean", ""}),
            drivers.overrides.end());
}

// The pager runs only on a terminal: git's standard output is made one.
TEST(GitInertPager, PagerOnATerminalIsNotRun) {
  TempDir root;
  TempDir repo;
  ScopedEnv global("GIT_CONFIG_GLOBAL", "/dev/null");
  // GIT_PAGER wins over core.pager, so a value from the developer's shell would keep the plain run
  // from creating the marker.
  ScopedEnv pager("GIT_PAGER", std::nullopt);
  ScopedEnv pager2("PAGER", std::nullopt);
  plain_git(repo, "init -q -b main");
  plain_git(repo, "commit -q --allow-empty -m one");
  const std::string marker = root.str("marker");
  {
    std::ofstream config(repo.path() / ".git" / "config", std::ios::app);
    config << fmt::format("[core]\n\tpager = touch '{}'; cat >/dev/null\n", marker);
  }
  // O_NOCTTY, here and on the other end, keeps the new terminal from becoming the controlling
  // terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  // The child inherits the terminal as its standard output.
  const int saved = ::dup(STDOUT_FILENO);
  auto with_terminal_stdout = [&](const process::Command& command) {
    // Buffered test output has to leave before descriptor 1 is switched, or it would end up in the
    // terminal instead of the real output.
    std::fflush(stdout);
    ::dup2(tty, STDOUT_FILENO);
    process::RunOptions options;
    options.deadline = process::Clock::now() + std::chrono::seconds(20);
    auto c = command;
    // Standard output must be inherited; through a pipe git would see no terminal and start no
    // pager, and the test would prove nothing.
    c.stdout_mode = process::Stdio::inherit;
    auto ran = process::run(c, options);
    ::dup2(saved, STDOUT_FILENO);
    return ran;
  };
  auto plain = process::Command::shell(fmt::format("cd '{}' && git log -1", repo.str()));
  ASSERT_TRUE(with_terminal_stdout(plain));
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the plain run did not page";
  std::filesystem::remove(marker);
  ASSERT_TRUE(with_terminal_stdout(git::command(repo.path(), {"log", "-1"})));
  EXPECT_FALSE(std::filesystem::exists(marker));
  ::close(saved);
  ::close(tty);
  ::close(master);
}

TEST(GitIndex, StaleWhileFilesAreNoOlderThanTheIndex) {
  TempDir repo;
  ScopedEnv global("GIT_CONFIG_GLOBAL", "/dev/null");
  plain_git(repo, "init -q -b main");
  // Spreads 20 files over three folders, file 4 going to dir1 for example, so the index holds many
  // entries with paths of different lengths.
  for (int i = 0; i < 20; ++i) repo.write(fmt::format("dir{}/file-with-a-longer-name-{}.txt", i % 3, i), "x\n");
  plain_git(repo, "add -A");
  const auto index = repo.path() / ".git" / "index";
  // An index older than its files, as a checkout in the same second leaves.
  struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  // Moves the index far behind the files just written. Git cannot then rely on the recorded times
  // to tell that a file is unchanged and has to read its content.
  ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);
  EXPECT_TRUE(git::index_is_stale(index));
  // Once the index is newer than every file it describes, it is fresh.
  struct timespec later[2] = {{3'000'000'000, 0}, {3'000'000'000, 0}};
  // Later than the files' times by a wide margin, and above 2,147,483,647, so it does not fit a
  // signed 32-bit time.
  ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), later, 0), 0);
  EXPECT_FALSE(git::index_is_stale(index));
  // An index that is missing or cannot be parsed counts as not stale. The second sample begins
  // with the real signature, DIRC, so the check has to get past the first four bytes before it
  // gives up.
  EXPECT_FALSE(git::index_is_stale(repo.path() / "missing"));
  repo.write("not-an-index", "DIRC but not really");
  EXPECT_FALSE(git::index_is_stale(repo.path() / "not-an-index"));
}

}  // namespace
