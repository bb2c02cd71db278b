// Local reports and the replay of saved conversations.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "cli/render/reports.h"
#include "cli/render/tool_format.h"

namespace velq::cli::format {
namespace {

using runtime::session::ConversationMessage;
using runtime::session::MessageRole;
using runtime::session::TextBlock;
using runtime::session::ToolResultBlock;
using runtime::session::ToolUseBlock;

// Covers the two mode tables. The row of the active mode gets the filled mark and the word
// "current", and the others are listed as available.
TEST(Reports, ModeRows) {
  std::string proxy = format_auth_report("proxy");
  EXPECT_NE(proxy.find("\n  proxy              ● current   Proxy bearer token\n"), std::string::npos) << proxy;
  EXPECT_NE(proxy.find("\n  subscription       ○ available OAuth subscription token\n"), std::string::npos);
  // Mode names are compared with their case: "API-KEY" marks no row as current, just like a name
  // that does not exist. The report still repeats the given text as the active mode.
  for (std::string_view mode : {"API-KEY", "unknown"}) {
    std::string report = format_auth_report(mode);
    EXPECT_EQ(report.find("● current"), std::string::npos) << mode;
    EXPECT_NE(report.find("  Active mode      " + std::string(mode) + "\n"), std::string::npos);
  }
  EXPECT_EQ(format_permissions_report("danger-full-access"),
            "Permissions\n  Active mode      danger-full-access\n  Mode status      live session default\n\nModes\n"
            "  read-only          ○ available Read/search tools only\n"
            "  workspace-write    ○ available Edit files inside the workspace\n"
            "  danger-full-access ● current   Unrestricted tool access\n\nUsage\n"
            "  Inspect current mode with /permissions\n  Switch modes with /permissions <mode>");
}

TEST(Reports, CountsAndFixedForms) {
  runtime::session::MessageUsage u;
  u.input_tokens = 10;
  u.output_tokens = 20;
  u.cache_creation_input_tokens = 30;
  u.cache_read_input_tokens = 40;
  // The total counts all four kinds of tokens: 10 + 20 + 30 + 40 = 100.
  EXPECT_EQ(format_cost_report(u),
            "Cost\n  Input tokens     10\n  Output tokens    20\n  Cache create     30\n  Cache read       40\n"
            "  Total tokens     100");
  // The sum would be 8000000070, more than 32 bits can hold. The total has to stop at 4294967295,
  // the largest unsigned 32-bit value, where plain unsigned arithmetic would wrap round to
  // 3705032774.
  u.input_tokens = u.output_tokens = 4000000000u;
  EXPECT_NE(format_cost_report(u).find("Total tokens     4294967295"), std::string::npos);

  EXPECT_EQ(format_compact_report(4, 6, false),
            "Compact\n  Result           compacted\n  Messages removed 4\n  Messages kept    6");
  // When compaction is skipped, the row of removed messages gives way to the reason, even though a
  // count of 4 was passed in.
  EXPECT_EQ(format_compact_report(4, 6, true),
            "Compact\n  Result           skipped\n  Reason           session below compaction threshold\n"
            "  Messages kept    6");
  // With no branch the row says "unknown" instead of being left out, and a count of zero changed
  // files still gives the result "ready".
  EXPECT_EQ(format_commit_preflight_report(std::nullopt, 0, "clean"),
            "Commit\n  Result           ready\n  Branch           unknown\n  Workspace        clean\n"
            "  Changed files    0\n  Action           create a git commit from the current workspace changes");
  EXPECT_EQ(render_version_report_with({"0.1.18", "abc1234", "x86_64-unknown-linux-gnu", "2026-01-02"}),
            "Velloq\n  Version          0.1.18\n  Git SHA          abc1234\n  Target           x86_64-unknown-linux-gnu\n"
            "  Build date       2026-01-02");
}

TEST(Reports, SandboxWithoutMountsOrMarkers) {
  runtime::sandbox::SandboxStatus s;
  s.enabled = true;
  s.filesystem_mode = runtime::sandbox::FilesystemIsolationMode::AllowList;
  std::string report = format_sandbox_report(s);
  EXPECT_NE(report.find("\n  Allowed mounts    <none>\n  Markers           <none>\n  Fallback reason   <none>"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\n  Filesystem mode   allow-list\n"), std::string::npos);
  s.allowed_mounts = {"/a", "/b"};
  s.fallback_reason = "no unshare";
  report = format_sandbox_report(s);
  EXPECT_NE(report.find("Allowed mounts    /a, /b\n"), std::string::npos);
  EXPECT_NE(report.find("Fallback reason   no unshare"), std::string::npos);
}

TEST(Reports, ModelList) {
  runtime::config::VelloqConfig config;
  runtime::config::ModelConfigEntry sonnet;
  sonnet.name = "Sonnet";
  // The providers are added in the reverse of the order the report lists them in, which shows that
  // the list is sorted by name.
  sonnet.providers["subscription"] = {};
  sonnet.providers["api-key"] = {};
  config.models["sonnet"] = sonnet;
  std::vector<std::string> ids = {"Claude-X", "SONNET", "gpt-5"};
  // Names are matched without regard to case. "SoNNeT" puts the star on the configured "sonnet"
  // but is repeated as typed in the first row, and "SONNET" from the id list is dropped because
  // the configured entry already stands for it.
  EXPECT_EQ(format_model_report_with("SoNNeT", 3, 1, config, ids),
            "Model\n  Current model    SoNNeT\n  Available models\n    sonnet           Sonnet (api-key, subscription) *"
            "\n    Claude-X\n    gpt-5\n  Session messages 3\n  Session turns    1\n\nUsage\n"
            "  Switch models with /model <name>");
  // Without configured models the ids are listed as they come, in their given order and spelling.
  EXPECT_EQ(format_model_report_with("gpt-5", 0, 0, {}, ids),
            "Model\n  Current model    gpt-5\n  Available models\n    Claude-X\n    SONNET\n    gpt-5 *\n"
            "  Session messages 0\n  Session turns    0\n\nUsage\n  Switch models with /model <name>");
  // With nothing to list, the heading stays and the session rows follow it directly, without an
  // empty line.
  EXPECT_NE(format_model_report_with("m", 0, 0, {}, {}).find("Available models\n  Session messages"), std::string::npos);
}

ConversationMessage message(MessageRole role, std::vector<runtime::session::ContentBlock> blocks) {
  ConversationMessage m;
  m.role = role;
  m.blocks = std::move(blocks);
  return m;
}

// Built once on the first call and shared by the tests of this file. The returned reference stays
// valid after the call because the object is static.
const render::TerminalRenderer& plain_renderer() {
  static const render::TerminalRenderer r(render::RenderEnvironment{std::string("1"), std::string("xterm"), std::nullopt});
  return r;
}

// Only the message width varies. The context for tool results stays at 80 columns, so a narrow
// replay does not change how results are laid out for these tests.
std::string replay(const std::vector<ConversationMessage>& messages, std::size_t width) {
  return render_messages_with(messages, width, plain_renderer(),
                              ResultContext{80, render::RenderEnvironment{std::string("1"), std::nullopt, std::nullopt}});
}

TEST(Replay, UserBars) {
  const std::string rule = "\x1b[2m──────────\x1b[0m";
  // The bar is filled up to the width so that its background reaches the edge: a prefix of three
  // columns, two for "hi" and five spaces make ten.
  EXPECT_EQ(replay({message(MessageRole::User, {TextBlock{"hi"}})}, 10),
            rule + "\n\x1b[48;5;236m › hi     \x1b[0m\n" + rule);
  // The text is trimmed as a whole before it is split, so the leading and trailing spaces vanish.
  // The second line is indented by three columns, under the text of the first.
  EXPECT_EQ(replay({message(MessageRole::User, {TextBlock{"  first\nsecond  "}})}, 10),
            rule + "\n\x1b[48;5;236m › first  \x1b[0m\n\x1b[48;5;236m   second \x1b[0m\n" + rule);
  // A line wider than the bar is neither cut nor wrapped, and gets no filling.
  EXPECT_EQ(replay({message(MessageRole::User, {TextBlock{"a line wider than ten"}})}, 10),
            rule + "\n\x1b[48;5;236m › a line wider than ten\x1b[0m\n" + rule);
  // Text of blanks alone trims to nothing but still draws its bar, unlike an empty assistant
  // message, which renders to nothing.
  EXPECT_EQ(replay({message(MessageRole::User, {TextBlock{"   "}})}, 4),
            "\x1b[2m────\x1b[0m\n\x1b[48;5;236m ›  \x1b[0m\n\x1b[2m────\x1b[0m");
}

TEST(Replay, RolesAndJoins) {
  ToolUseBlock read{"1", "Read", R"({"file_path":"a"})", std::nullopt};
  ToolUseBlock bash{"2", "bash", R"({"command":"ls"})", std::nullopt};
  // The system message and the empty assistant text leave no trace, not even a blank line. What
  // remains is joined by single line breaks, between the blocks of a message as well as between
  // messages.
  std::vector<ConversationMessage> messages = {
      message(MessageRole::System, {TextBlock{"system prompt"}}),
      message(MessageRole::Assistant, {TextBlock{""}}),
      message(MessageRole::Assistant, {TextBlock{"Done."}, read, bash}),
      message(MessageRole::Tool, {ToolResultBlock{"1", "Read", "denied", true}}),
  };
  std::string expected = plain_renderer().render_markdown("Done.") + "\n" +
                         format_tool_call_start("Read", read.input) + "\n" + format_tool_call_start("bash", bash.input) +
                         "\n\x1b[1;31m⏺\x1b[0m \x1b[38;5;245mRead\x1b[0m\n  \x1b[38;5;203mdenied\x1b[0m";
  EXPECT_EQ(replay(messages, 20), expected);
  EXPECT_EQ(replay({message(MessageRole::Assistant, {TextBlock{""}})}, 20), "");
}

// A resumed conversation shows the screenful of its newest messages, each
// whole, under a line counting those left out; short ones show whole.
TEST(Replay, TailFillsTheScreen) {
  std::vector<ConversationMessage> messages;
  for (int i = 0; i < 5; ++i) messages.push_back(message(MessageRole::User, {TextBlock{fmt::format("p{}", i)}}));
  messages.push_back(message(MessageRole::Assistant, {TextBlock{""}}));  // renders to nothing
  const ResultContext results{80, render::RenderEnvironment{std::string("1"), std::nullopt, std::nullopt}};
  // Messages are taken from the newest backwards until the rows are filled, and the one that
  // crosses the limit is still shown whole. The assistant message that renders to nothing takes no
  // rows and is not counted as left out.
  auto tail = [&](std::size_t rows) { return render_messages_tail(messages, 10, rows, plain_renderer(), results); };
  // Each user message is three lines: the newest two fill five rows, the
  // second one crossing the last row.
  const std::string last_two = replay({messages[3], messages[4]}, 10);
  EXPECT_EQ(tail(5), "\x1b[2m… 3 earlier messages not shown (/export writes the whole conversation)\x1b[0m\n" + last_two);
  // Two messages of three lines fill six rows exactly, so no third one is added. The line with the
  // count does not use up a row of the screen, or five and six rows would not be the limits here.
  EXPECT_EQ(tail(6), tail(5));
  // Six lines fall short of seven rows, so a third message joins and two are left out.
  EXPECT_EQ(tail(7), "\x1b[2m… 2 earlier messages not shown (/export writes the whole conversation)\x1b[0m\n" +
                         replay({messages[2], messages[3], messages[4]}, 10));
  EXPECT_EQ(tail(10), "\x1b[2m… 1 earlier message not shown (/export writes the whole conversation)\x1b[0m\n" +
                          replay({messages[1], messages[2], messages[3], messages[4]}, 10));
  // Four messages give twelve lines, one short of thirteen, so the fifth is added too. With
  // nothing left out there is no line with a count, and a taller screen changes nothing.
  EXPECT_EQ(tail(13), replay(messages, 10));
  EXPECT_EQ(tail(100), replay(messages, 10));
}

}  // namespace
}  // namespace velq::cli::format
