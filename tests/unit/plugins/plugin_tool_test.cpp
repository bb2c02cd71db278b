/*
 * Runs plugin tools as real child processes, mostly small shell scripts written to a temporary
 * directory, and compares their exact output or error text. tool_at fills a PluginTool with a
 * fixed identity, and the tests vary the command, its arguments and the input. execute then gives
 * either the captured output or a PluginError; an abort signal and a Landlock confinement go in
 * through its optional parameters. resolve_tools is checked on its own, without starting a
 * process.
 */
#include "plugins/plugin_tool.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"

namespace plugins {
namespace {

using plugins_test::TempDir;

// The identity set here is repeated literally in the expected error texts below, so both must
// change together. The tool holds the path of `dir`, not the directory itself, so callers keep the
// TempDir alive while the tool runs.
PluginTool tool_at(const TempDir& dir, std::string command, std::vector<std::string> args = {}) {
  PluginTool tool;
  tool.plugin_id = "demo@external";
  tool.plugin_name = "demo";
  tool.definition.name = "lint";
  tool.command = std::move(command);
  tool.args = std::move(args);
  tool.root = dir.path();
  return tool;
}

TEST(PluginTool, InputAndEnvironment) {
  TempDir dir;
  auto script = dir.write("bin/echo-env", R"sh(#!/bin/sh
input=$(cat)
printf '%s\n' "$input" "$VELLOQ_TOOL_INPUT" "$VELLOQ_PLUGIN_ID" "$VELLOQ_PLUGIN_NAME" "$VELLOQ_TOOL_NAME" \
  "$VELLOQ_PLUGIN_ROOT" "$(pwd -P)" "$1"
printf '  \n')sh",
                          true);
  // The keys go in as b, a and are expected as a, b, because nlohmann::json keeps object keys
  // sorted. The same dump must arrive on standard input and in the environment variable.
  auto out = tool_at(dir, script, {"config.json"}).execute(nlohmann::json::parse(R"({"b":1,"a":"x"})"));
  ASSERT_TRUE(out) << out.error().text();
  // `pwd -P` resolves symbolic links, so the working directory is compared with the canonical
  // path, while the root variable carries the path as given.
  auto root = std::filesystem::canonical(dir.path()).string();
  // The script ends with two blanks and a newline, yet the expected text stops at `config.json`:
  // trailing whitespace is trimmed from the output.
  EXPECT_EQ(*out, "{\"a\":\"x\",\"b\":1}\n{\"a\":\"x\",\"b\":1}\ndemo@external\ndemo\nlint\n" + dir.path().string() +
                      "\n" + root + "\nconfig.json");
}

TEST(PluginTool, BareProgramNameFromSearchPathRunsInRoot) {
  TempDir dir;
  dir.write("config.json", "{\"k\": 1}");
  // The relative `config.json` opens only because the child's working directory is the tool's
  // root.
  auto out = tool_at(dir, "cat", {"config.json"}).execute(nlohmann::json::object());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "{\"k\": 1}");
}

TEST(PluginTool, Failures) {
  TempDir dir;
  struct Case {
    const char* script;
    std::string detail;
  };
  // The detail is the trimmed standard error if there is some, otherwise the way the process
  // ended. Standard output, `ignored` in the second case, does not reach the message.
  const Case cases[] = {
      {"exit 1", "exit status 1"},
      {"echo '  lint failed: 3 problems ' >&2; echo ignored; exit 1", "lint failed: 3 problems"},
      {"kill -9 $$", "signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    auto script = dir.write("bin/lint", std::string("#!/bin/sh\n") + c.script + "\n", true);
    auto out = tool_at(dir, script).execute(nlohmann::json::object());
    ASSERT_FALSE(out) << c.script;
    EXPECT_EQ(out.error().kind, PluginError::Kind::CommandFailed);
    EXPECT_EQ(out.error().text(), "plugin tool `lint` from `demo@external` failed for `" + script + "`: " +
                                      c.detail);
  }
  // Not startable: an Io error, also for a command line with blanks (it is one program name).
  for (std::string command : {(dir.path() / "bin/missing").string(), std::string("cat -n")}) {
    auto out = tool_at(dir, command).execute(nlohmann::json::object());
    ASSERT_FALSE(out) << command;
    EXPECT_EQ(out.error().kind, PluginError::Kind::Io);
    EXPECT_EQ(out.error().text(), "No such file or directory (os error 2)");
  }
}

TEST(PluginTool, LargeOutputBeforeReadingAndLargeInput) {
  TempDir dir;
  // Writes 1 MiB before it reads its 200 KiB input: both pipes must move at once.
  auto script = dir.write("bin/big", R"(#!/bin/sh
head -c 1048576 /dev/zero | tr '\0' a
echo
if [ -z "${VELLOQ_TOOL_INPUT+set}" ]; then echo unset; fi
wc -c | tr -d ' '
)",
                          true);
  // The dump is 204800 characters plus the 11 of `{"text":""}`, 204811 bytes in all. Linux limits
  // a single environment string to 128 KiB on common page sizes, so the input is expected on
  // standard input alone and the script prints `unset`.
  nlohmann::json input = {{"text", std::string(200 * 1024, 'x')}};
  auto out = tool_at(dir, script).execute(input);
  ASSERT_TRUE(out) << out.error().text();
  // 1048576 bytes of `a`, 7 for the two newlines around `unset`, and the 6 digits of 204811 make
  // 1048589; the newline after the count is trimmed.
  EXPECT_EQ(out->size(), 1048576 + std::string("\nunset\n").size() + std::to_string(input.dump().size()).size());
  EXPECT_TRUE(out->ends_with("\nunset\n" + std::to_string(input.dump().size())));
}

TEST(PluginTool, AbortStopsTheTool) {
  TempDir dir;
  auto script = dir.write("bin/slow", "#!/bin/sh\nsleep 30\n", true);
  support::AbortSignal abort;
  // The thread aborts its own copy of the signal while execute watches the original, so this
  // relies on copies sharing one state. The delay gives the script time to start.
  std::thread firer([abort]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    abort.abort();
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = tool_at(dir, script).execute(nlohmann::json::object(), &abort);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the whole process.
  firer.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "plugin tool `lint` from `demo@external` was cancelled");
  // Far below the script's 30 seconds, so simply waiting for `sleep` to end would fail here.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(PluginTool, ResolveToolsFromManifest) {
  PluginToolManifest entry{"lint", "Lint", api::types::JsonValue(nlohmann::json::object()), "./bin/lint", {"-q"},
                           PluginToolPermission::ReadOnly};
  PluginToolManifest literal = entry;
  literal.name = "fmt";
  literal.command = "gofmt";
  // `./bin/lint` is joined to the root and loses its `./`, while `gofmt` has no slash and stays a
  // name for the search path.
  auto tools = resolve_tools("/p", "demo@external", "demo", {entry, literal});
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].command, "/p/bin/lint");
  EXPECT_EQ(tools[0].definition.description, "Lint");
  EXPECT_EQ(tools[0].root, std::filesystem::path("/p"));
  EXPECT_EQ(tools[1].command, "gofmt");
}

// A confined tool writes where the confinement allows; a refused write is
// the tool's failure with the caller's line last, and the caller hears what
// the command got.
TEST(PluginTool, ConfinedToolWritesOnlyWhereAllowed) {
  if (support::landlock::kernel_abi() == 0) GTEST_SKIP() << "the kernel offers no Landlock";
  TempDir dir;
  // The script lies in neither directory, so it must stay readable and executable under a
  // confinement that names just `ws`.
  const auto allowed = dir.path() / "ws";
  const auto outside = dir.path() / "outside";
  std::filesystem::create_directories(allowed);
  std::filesystem::create_directories(outside);
  auto script = dir.write("bin/write", "#!/bin/sh\necho in > \"$1/f\"\n", true);
  std::vector<support::landlock::Outcome> heard;
  ToolConfinement confinement{support::landlock::Confinement{{allowed}}, "velq: widen the mode",
                              [&](support::landlock::Outcome o) { heard.push_back(o); }};

  auto in = tool_at(dir, script, {allowed.string()}).execute(nlohmann::json::object(), nullptr, &confinement);
  EXPECT_TRUE(in) << in.error().text();
  EXPECT_TRUE(std::filesystem::exists(allowed / "f"));

  auto out = tool_at(dir, script, {outside.string()}).execute(nlohmann::json::object(), nullptr, &confinement);
  ASSERT_FALSE(out);
  EXPECT_FALSE(std::filesystem::exists(outside / "f"));
  EXPECT_NE(out.error().text().find("Permission denied"), std::string::npos) << out.error().text();
  EXPECT_TRUE(out.error().text().ends_with("\nvelq: widen the mode")) << out.error().text();
  // The refused run reports `applied` as well: the outcome says that the confinement took hold,
  // not that the command succeeded.
  EXPECT_EQ(heard, (std::vector{support::landlock::Outcome::applied, support::landlock::Outcome::applied}));
}

}  // namespace
}  // namespace plugins
