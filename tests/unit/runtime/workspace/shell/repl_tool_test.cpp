/*
 * Runs short programs through execute_repl and checks either the error text or the output, exit
 * code and language of the result. A table covers language names, exit codes, decoding, time-outs
 * and aborts, while separate tests narrow PATH to see how interpreters are chosen. One test starts
 * this same test binary again under a home with a slow profile, and the last checks the JSON text
 * of a result.
 */
#include "runtime/workspace/repl_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/workspace/powershell.h"
#include "shell_test_support.h"
#include "support/process.h"

namespace runtime::repl {
namespace {

using namespace std::chrono_literals;
using runtime::bash::testing::ScopedEnv;
using runtime::bash::testing::TempDir;

// One row of the table. When error is set, stdout_text and exit_code are not looked at, so their
// values in such rows are only fillers.
struct ReplCase {
  const char* name;
  ReplRequest request;
  bool abort_first;
  // Expected: either an error text, or stdout and exit code.
  std::optional<std::string> error;
  std::string stdout_text;
  std::int32_t exit_code;
};

class ReplCases : public ::testing::TestWithParam<ReplCase> {};

TEST_P(ReplCases, Runs) {
  const ReplCase& c = GetParam();
  support::AbortSignal abort;
  // The signal is set before the call, so the aborted row tests a request that is already
  // cancelled when it starts.
  if (c.abort_first) abort.abort();
  const auto started = std::chrono::steady_clock::now();
  auto out = execute_repl(c.request, &abort);
  // The limit also proves the abort: that row's command sleeps for 5 s, so it can pass only if the
  // run is cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  if (c.error) {
    ASSERT_FALSE(out) << out->stdout_text;
    EXPECT_EQ(out.error(), *c.error);
    return;
  }
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, c.stdout_text);
  EXPECT_EQ(out->exit_code, c.exit_code);
  // The result repeats the language as the request spelled it: "  PyThOn " keeps its spaces and
  // capitals although it selects python.
  EXPECT_EQ(out->language, c.request.language);
}

// Blank code is reported before an unknown language, as the "cobol" row with blank code shows. The
// byte written as \377 is not valid UTF-8 and becomes the three bytes EF BF BD. The expected
// literal is split before "b" because a hex escape would otherwise take that letter as another
// digit.
INSTANTIATE_TEST_SUITE_P(
    Languages, ReplCases,
    ::testing::Values(
        ReplCase{"python_mixed_case_and_spaces", {"print('hi')", "  PyThOn ", {}}, false, {}, "hi\n", 0},
        ReplCase{"py", {"import sys; sys.stdout.write('x'); sys.exit(7)", "py", {}}, false, {}, "x", 7},
        ReplCase{"node", {"console.log(6 * 7)", "node", {}}, false, {}, "42\n", 0},
        ReplCase{"js", {"process.exit(2)", "JS", {}}, false, {}, "", 2},
        ReplCase{"sh_runs_bash", {"[ -n \"$BASH_VERSION\" ] && echo bash", "sh", {}}, false, {}, "bash\n", 0},
        ReplCase{"killed_by_signal_is_exit_1", {"kill -9 $$", "shell", {}}, false, {}, "", 1},
        ReplCase{"invalid_utf8_replaced", {"printf 'a\\377b'", "bash", {}}, false, {}, "a\xEF\xBF\xBD" "b", 0},
        ReplCase{"blank_code_first", {" \n  ", "cobol", {}}, false, "code must not be empty", "", 0},
        ReplCase{"unsupported_language_lowercased", {"x", " COBOL ", {}}, false, "unsupported REPL language: cobol",
                 "", 0},
        ReplCase{"blank_language", {"x", "  ", {}}, false, "unsupported REPL language: ", "", 0},
        ReplCase{"timeout", {"sleep 1", "sh", 50}, false, "REPL execution exceeded timeout of 50 ms", "", 0},
        ReplCase{"aborted", {"sleep 5", "sh", {}}, true, "REPL execution interrupted by user", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Repl, MissingInterpreterNamesTheRuntime) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(execute_repl({"print(1)", "python", {}}, nullptr).error(), "python runtime not found");
  EXPECT_EQ(execute_repl({"1", "javascript", {}}, nullptr).error(), "node runtime not found");
  EXPECT_EQ(execute_repl({"true", "bash", {}}, nullptr).error(), "shell runtime not found");
}

TEST(Repl, FallsBackToTheSecondInterpreter) {
  TempDir bin;
  // PATH holds only this directory, which has no bash, so the lookup must move on to sh. The
  // script runs the code only if its first argument is -lc, and it names /bin/bash in full because
  // PATH cannot find it.
  bin.write("sh", "#!/bin/bash\n[ \"$1\" = -lc ] && exec /bin/bash -c \"$2\"\n", true);
  ScopedEnv path("PATH", bin.path().string());
  auto out = execute_repl({"echo via-sh", "bash", {}}, nullptr);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "via-sh\n");
}

// The REPL's shells are login shells, which read the home's profile: on a
// machine whose profile is slow (a `pyenv init` that waits on a lock a killed
// shell left behind) every shell case would miss its time limit. The test
// main gives each run a home of its own, so two runs from such a home pass.
TEST(ReplHome, CasesPassTwiceInARowFromAHomeWithASlowProfile) {
  TempDir machine_home;
  // Six seconds is longer than the 5 s limit in ReplCases, so one shell that read this profile
  // would fail its row.
  machine_home.write(".profile", "sleep 6\n");
  // The filter leaves out ReplHome, since "Repl.*" needs a dot straight after "Repl"; otherwise
  // the child would start itself without end.
  auto command = support::process::Command::argv({"/proc/self/exe", "--gtest_filter=*/ReplCases.*:Repl.*"});
  command.set_env("HOME", machine_home.str());
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                           "VELLOQ_CONFIG_HOME"}) {
    command.unset_env(name);
  }
  support::process::RunOptions options;
  // The deadline is fixed once, before the loop, so both runs together have 120 s.
  options.deadline = support::process::Clock::now() + 120s;
  for (int run = 1; run <= 2; ++run) {
    auto result = support::process::run(command, options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->status.success()) << "run " << run << ": " << result->status.to_string() << "\n"
                                          << result->stdout_bytes.substr(0, 8000);
  }
}

TEST(Repl, RecordKeysInOrder) {
  ReplOutput out{"Python", "a\n", "", 0, 12};
  EXPECT_EQ(render_pretty(out),
            "{\n  \"language\": \"Python\",\n  \"stdout\": \"a\\n\",\n  \"stderr\": \"\",\n  \"exitCode\": 0,\n"
            "  \"durationMs\": 12\n}");
}

}  // namespace
}  // namespace runtime::repl
