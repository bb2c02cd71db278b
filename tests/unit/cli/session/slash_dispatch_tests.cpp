// The REPL's slash-command dispatch on a real live session (offline: no
// command here reaches the model), the completion list and /config set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "cli/client/output.h"
#include "cli/session/mode_handlers.h"
#include "cli/session/report_handlers.h"
#include "cli/session/resume.h"
#include "cli/session/session_controller.h"
#include "cli/session/slash_dispatch.h"
#include "commands/slash_command.h"
#include "live_session_fixture.h"

namespace velq {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Unwraps a line that is expected to parse. ADD_FAILURE marks the test as failed without
// returning, which a function with a return value needs, as the fatal assertions work only in void
// functions. The Unknown command then gives the caller something to go on with.
commands::SlashCommand parse(std::string_view line) {
  auto parsed = commands::SlashCommand::parse(line);
  if (!parsed || !*parsed) {
    ADD_FAILURE() << "does not parse: " << line;
    return commands::SlashCommand{commands::SlashCommand::Unknown{"unparsed"}};
  }
  return **parsed;
}

// The streams are kept apart because the tests also check which of the two a message went to.
struct Captured {
  std::string out;
  std::string err;
};

// Runs the action with both standard streams redirected and returns what was printed. GoogleTest
// allows one capture per stream at a time, so calls must not be nested.
template <typename F>
Captured capture(F&& action) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  action();
  Captured c;
  c.out = testing::internal::GetCapturedStdout();
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

// Three results are possible: true, false, or no value for a word that is not accepted. Nothing is
// trimmed, so " on" and "on " are refused, as are "yes" and "2".
TEST(ParseOnOff, AcceptsTheSixWordsInAnyAsciiCase) {
  const std::map<std::string, std::optional<bool>> cases = {
      {"on", true},       {"ON", true},        {"1", true},        {"True", true},   {"off", false},
      {"OFF", false},     {"0", false},        {"false", false},   {"yes", std::nullopt},
      {"", std::nullopt}, {" on", std::nullopt}, {"on ", std::nullopt}, {"2", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_on_off(text), expected) << "'" << text << "'";
}

// The cell packs two switches: value 1 is queue and value 2 is auto-interrupt. Turning
// auto-interrupt off takes 3 to 1, and turning queue on takes 2 to 3, the other bit staying as it
// was. Each key has a second spelling, but the reply uses the hyphenated or short one.
TEST(ConfigSet, ChangesOnlyTheSelectedBit) {
  struct Case {
    std::uint8_t before;
    std::string key;
    std::string value;
    std::uint8_t after;
    std::string out;
  };
  const Case cases[] = {
      {3, "auto-interrupt", "off", 1, "auto-interrupt: off\n"},
      {0, "autoInterrupt", "on", 2, "auto-interrupt: on\n"},
      {0, "queue", "ON", 1, "queue: on\n"},
      {2, "messageQueue", "1", 3, "queue: on\n"},
      {3, "queue", "false", 2, "queue: off\n"},
  };
  for (const auto& c : cases) {
    std::atomic<std::uint8_t> cell{c.before};
    Captured got;
    // The handler reports through these two functions, so the text can be collected without
    // capturing the process's streams. They refer to got, which has to outlive the call below.
    const SessionController::Reports reports{[&](std::string_view t) { got.out += t; },
                                             [&](std::string_view t) { got.err += t; }};
    handle_config_set(&cell, c.key, c.value, reports);
    EXPECT_EQ(cell.load(), c.after) << c.key << " " << c.value;
    // Dim on a terminal; what a pipe or file gets is the plain line.
    EXPECT_EQ(cli::output::EscapeFilter(cli::output::Escapes::DropAll).apply(got.out), c.out);
    EXPECT_EQ(got.err, "");
  }
}

// Keys are matched by exact case, so "Queue" is unknown while "queue" is not. A null cell means
// the session has no such switches, and a valid key and value are then refused with a message
// naming the async mode.
TEST(ConfigSet, RejectionsGoToStandardErrorAndChangeNothing) {
  struct Case {
    std::string key;
    std::string value;
    bool with_cell;
    std::string err;
  };
  const Case cases[] = {
      {"theme", "dark", true, "Unknown config key 'theme'. Available: auto-interrupt, queue\n"},
      {"Queue", "on", true, "Unknown config key 'Queue'. Available: auto-interrupt, queue\n"},
      {"queue", "yes", true, "Usage: /config set queue on|off\n"},
      {"auto-interrupt", "maybe", true, "Usage: /config set auto-interrupt on|off\n"},
      {"queue", "on", false, "queue is only available in async REPL mode\n"},
      {"autoInterrupt", "off", false, "auto-interrupt is only available in async REPL mode\n"},
  };
  for (const auto& c : cases) {
    // Starting from 1 instead of 0 makes a wrongly set bit and a wrongly cleared one both visible.
    std::atomic<std::uint8_t> cell{1};
    // No report functions are passed here, so the handler's default output is used, and that goes
    // to the real standard streams.
    auto got = capture([&] { handle_config_set(c.with_cell ? &cell : nullptr, c.key, c.value); });
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(cell.load(), 1);
  }
}

// Makes candidates easy to look up by command. Duplicates would vanish in the map, so tests that
// care about them have to look at the list itself.
std::map<std::string, std::string> as_map(const CompletionList& list) {
  return std::map<std::string, std::string>(list.begin(), list.end());
}

TEST(CompletionList, TableRowsFixedFormsInByteOrderWithoutUnimplementedNames) {
  // Empty inputs leave only the entries that depend on no model or session.
  auto list = completion_list_from({});
  // The comparison is strict, so it proves the byte order and also that no command is listed
  // twice.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].first, list[i].first);
  auto map = as_map(list);
  EXPECT_EQ(map.at("/undo"), "Revert the most recent edit_file or write_file in this session");
  for (const char* absent : {"/cron", "/workspace", "/exit", "/vim", "/login", "/agent"}) {
    EXPECT_FALSE(map.contains(absent)) << absent;
  }
  for (const char* present : {"/help", "/tokens", "/cache", "/providers", "/approve", "/yes", "/y", "/deny", "/no",
                              "/n", "/plugins", "/marketplace", "/skill"}) {
    EXPECT_TRUE(map.contains(present)) << present;
  }
  for (const char* fixed : {"/bughunter ", "/clear --confirm", "/mcp show ", "/permissions danger-full-access",
                            "/plugin uninstall ", "/session fork ", "/skills help"}) {
    // A missing key has to stop the test here, as at() on the next line would throw for it.
    ASSERT_TRUE(map.contains(fixed)) << fixed;
    EXPECT_EQ(map.at(fixed), "") << fixed;
  }
  for (const auto& entry : list) {
    // Entries with a space are fixed forms that include an argument or wait for one. Only bare
    // command names can be looked up in the list of unimplemented names.
    if (entry.first.find(' ') != std::string::npos) continue;
    EXPECT_FALSE(is_unimplemented_slash_command(entry.first.substr(1))) << entry.first;
  }
}

// Model candidates come from the configured names, the capability ids, and the current model both
// as typed and as resolved. The resolved name is also among the capability ids here, so two
// sources offer the same entry.
TEST(CompletionList, ModelsAndTheCurrentAndFirstTenSavedSessions) {
  CompletionInputs inputs;
  inputs.configured_models = {"local-model"};
  inputs.capability_ids = {"claude-opus-4-6", "claude-haiku-4-5-20251213"};
  inputs.model = "opus";
  inputs.resolved_model = "claude-opus-4-6";
  inputs.current_session_id = "current";
  inputs.saved_session_ids.push_back("  ");  // blank: skipped and not counted
  for (int i = 0; i < 25; ++i) inputs.saved_session_ids.push_back("s" + std::to_string(i));
  auto map = as_map(completion_list_from(inputs));
  for (const char* model : {"/model local-model", "/model claude-opus-4-6", "/model claude-haiku-4-5-20251213",
                            "/model opus"}) {
    EXPECT_TRUE(map.contains(model)) << model;
  }
  EXPECT_TRUE(map.contains("/resume current"));
  EXPECT_TRUE(map.contains("/session switch current"));
  for (int i = 0; i < 25; ++i) {
    auto id = std::string("s") + std::to_string(i);
    // The saved sessions s0 to s9 are offered and s10 onwards are not. The current session comes
    // on top of these ten, and if the blank id were counted, s9 would already be cut off.
    EXPECT_EQ(map.contains("/resume " + id), i < 10) << id;
    EXPECT_EQ(map.contains("/session switch " + id), i < 10) << id;
  }
  // This is the entry that the blank id of two spaces would have produced.
  EXPECT_FALSE(map.contains("/resume   "));
}

// A blank model as typed also suppresses its resolved name, even though that name is not blank
// itself.
TEST(CompletionList, BlankModelAddsNoModelOfItsOwn) {
  CompletionInputs inputs;
  inputs.model = " ";
  inputs.resolved_model = "resolved-from-blank";
  auto map = as_map(completion_list_from(inputs));
  EXPECT_FALSE(map.contains("/model resolved-from-blank"));
}

// A live session in a scratch workspace with its own config home; the
// model server is never contacted.
class SlashDispatchTest : public LiveSessionTest {
 protected:
  // Runs one command line; the result and what it printed.
  std::pair<std::expected<bool, std::string>, Captured> run(std::string_view line) {
    return run(parse(line));
  }
  // Takes a command object, so a test can also hand the handler a form that the parser would
  // refuse.
  std::pair<std::expected<bool, std::string>, Captured> run(const commands::SlashCommand& command) {
    // The handler's result leaves the lambda through this variable, since capture() returns only
    // the printed text. The initial value is overwritten by the call.
    std::expected<bool, std::string> result = false;
    auto got = capture([&] { result = handle_repl_command(*live_, commands_, command); });
    return {result, got};
  }

};

// Without an argument each report fills in its own default, such as "the current repository" for
// /bughunter and "none" for /issue.
TEST_F(SlashDispatchTest, FixedActionReportsUseTheTextAsTypedOrTheDefault) {
  struct Case {
    std::string line;
    std::string out;
  };
  const Case cases[] = {
      {"/bughunter",
       "Bughunter\n  Scope            the current repository\n  Action           inspect the selected code for likely "
       "bugs and correctness issues\n  Output           findings should include file paths, severity, and suggested "
       "fixes\n"},
      {"/issue",
       "Issue\n  Context          none\n  Action           draft or create a GitHub issue from the current context\n"
       "  Output           title and markdown body suitable for GitHub\n"},
      {"/ultraplan ship it",
       "Ultraplan\n  Task             ship it\n  Action           break work into a multi-step execution plan\n"
       "  Output           plan should cover goals, risks, sequencing, verification, and rollback\n"},
  };
  for (const auto& c : cases) {
    auto [result, got] = run(c.line);
    ASSERT_TRUE(result.has_value()) << c.line << ": " << result.error();
    // This looks at the bool inside the result; that there is one at all was settled by the
    // assertion before it.
    EXPECT_FALSE(*result) << c.line;
    EXPECT_EQ(got.out, c.out) << c.line;
    EXPECT_EQ(got.err, "") << c.line;
  }
  auto [result, got] = run("/bughunter src/a.cpp  and  b");
  // The double spaces inside the argument have to survive, which shows that the text is not split
  // into words and joined again.
  EXPECT_THAT(got.out, HasSubstr("  Scope            src/a.cpp  and  b\n"));

  // The parser refuses a bare /teleport; a blank target reaching the
  // handler is a usage line, not an error.
  std::expected<void, std::string> teleported;
  auto usage = capture([&] { teleported = run_teleport(*live_, " \t "); });
  EXPECT_TRUE(teleported.has_value());
  EXPECT_EQ(usage.out, "Usage: /teleport <symbol-or-path>\n");
}

TEST_F(SlashDispatchTest, UnimplementedAndUnknownCommandsPrintOnStandardErrorAndGoOn) {
  {
    auto [result, got] = run("/vim");
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_EQ(got.err, "/vim is not yet implemented in this build.\n");
    EXPECT_EQ(got.out, "");
  }
  {
    auto [result, got] = run("/output-style dark");
    // Only the command's name is reported; the argument "dark" does not appear.
    EXPECT_EQ(got.err, "/output-style is not yet implemented in this build.\n");
  }
  // Replacing the session's formatter fixes the text for unknown commands. It receives the name
  // without the slash and returns no newline, so the one expected below is added by the handler.
  live_->format_unknown_slash_command = [](std::string_view name) { return "no such: " + std::string(name); };
  {
    auto [result, got] = run("/approve");
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_EQ(got.err, "no such: approve\n");
  }
}

TEST_F(SlashDispatchTest, McpServerSwitchesNeedANameAndRunningServers) {
  {
    // The parser refuses this form; the handler guards it all the same.
    auto [result, got] = run(commands::SlashCommand{commands::SlashCommand::Mcp{"enable", std::nullopt}});
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_EQ(got.out, "usage: /mcp enable <server>\n");
  }
  {
    // The server name is given this time, so the call gets past the usage check and stops because
    // nothing is running. That is a hint on standard output and a normal result, not an error.
    auto [result, got] = run("/mcp reconnect alpha");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(*result);
    const std::string hint =
        "No MCP servers are running in this session.\nHint: if you just added a server via `/mcp add-json`, "
        "restart velq to load it.";
    EXPECT_EQ(got.out, hint + "\n");
  }
}

// In the first block commands_ has no queue cell yet, so the setting is refused. The order of the
// two blocks matters, because the cell set afterwards stays in the fixture.
TEST_F(SlashDispatchTest, ConfigSetWritesTheSessionsQueueCellWhenThereIsOne) {
  {
    auto [result, got] = run("/config set queue on");
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_EQ(got.err, "queue is only available in async REPL mode\n");
  }
  // The test and commands_ share ownership of the cell, so the handler's write can be read back
  // here. It starts with the queue bit set, and adding auto-interrupt gives 1 + 2 = 3.
  auto cell = std::make_shared<QueueModeCell>(1);
  commands_.queue_mode = cell;
  auto [result, got] = run("/config set auto-interrupt on");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(cell->load(), 3);
  // Standard output is no terminal here: the line carries no escape codes.
  EXPECT_EQ(got.out, "auto-interrupt: on\n");
}

// No model call has been made in this session, so the counts are all 0 and the three commands must
// print the same text.
TEST_F(SlashDispatchTest, CostAndStatsShareTheLayout) {
  for (const char* line : {"/cost", "/stats", "/tokens"}) {
    auto [result, got] = run(line);
    ASSERT_TRUE(result.has_value()) << line;
    EXPECT_EQ(got.out,
              "Cost\n  Input tokens     0\n  Output tokens    0\n  Cache create     0\n  Cache read       0\n"
              "  Total tokens     0\n")
        << line;
  }
}

TEST_F(SlashDispatchTest, SandboxReportSurvivesABrokenSettingsFile) {
  fs::create_directories(work() / ".orvane" / "velloq");
  // The stream is a temporary and closes at the end of the statement, so the broken JSON is on
  // disk before the command reads the settings.
  std::ofstream(work() / ".orvane" / "velloq" / "settings.json") << "{ not json";
  auto [result, got] = run("/sandbox");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_THAT(got.out, ::testing::StartsWith("Sandbox\n"));
}

TEST_F(SlashDispatchTest, MemoryCreatesAgentsMdAndReportsTheEditor) {
  ::unsetenv("VISUAL");
  auto script = root_ / "editor.sh";
  // The script leaves a marker file beside the one it is given. That proves the editor was started
  // with the path of AGENTS.md as its argument, and AGENTS.md itself is not touched.
  std::ofstream(script) << "#!/bin/sh\necho \"edited $1\" > \"$1.seen\"\n";
  // A newly written file has no execute permission, and without it the script could not be started
  // by its path.
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("EDITOR", script.c_str(), 1);
  auto [result, got] = run("/memory");
  ASSERT_TRUE(result.has_value()) << result.error();
  auto agents = work() / "AGENTS.md";
  EXPECT_TRUE(fs::exists(agents));
  // The command creates the file with no content, and the editor script adds none.
  EXPECT_EQ(fs::file_size(agents), 0u);
  EXPECT_TRUE(fs::exists(agents.string() + ".seen"));
  EXPECT_EQ(got.out, "No instruction files found. Creating AGENTS.md in the current directory.\n"
                     "Opened memory file at " + agents.string() + "\n> Using $EDITOR=\"" + script.string() +
                         "\". To change editor, set $EDITOR or $VISUAL environment variable.\n");

  // VISUAL wins; a failing editor is the command's error and nothing is
  // reported as opened. The existing file is kept as it is.
  std::ofstream(agents) << "keep me\n";
  ::setenv("VISUAL", "false", 1);
  // The program false exits with status 1 without doing anything, which makes it a failing editor
  // that needs no script.
  auto [failed, failed_out] = run("/memory");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Editor 'false' exited with exit status: 1");
  EXPECT_THAT(failed_out.out, ::testing::Not(HasSubstr("Opened memory file")));
  std::ifstream in(agents);
  // The extra parentheses round the first iterator are needed; without them the line would declare
  // a function instead of reading the file.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me\n");
}

TEST_F(SlashDispatchTest, CompletionsOfferTheCurrentSession) {
  // This overload takes the live session, from which it can offer the session's id and models, and
  // it can fail, unlike the one without arguments.
  auto list = repl_completion_candidates(*live_);
  ASSERT_TRUE(list.has_value()) << list.error();
  auto map = as_map(*list);
  EXPECT_TRUE(map.contains("/resume " + live_->session_handle().id));
  EXPECT_TRUE(map.contains("/model claude-opus-4-6"));
}

}  // namespace
}  // namespace velq
