/*
 * Checks two text reports: a search for a target in a workspace, and a replay of the last recorded
 * tool call. The search tests write small temporary trees and run the real search, so ripgrep must
 * be installed for them to pass. The tool call tests need no files, as they build a session in
 * memory, message by message. `indent_block`, which the second report's layout depends on, is also
 * tested directly.
 */
#include "cli/admin/teleport.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace velq::cli::help {
namespace {

using runtime::session::ContentBlock;
using runtime::session::ConversationMessage;
using runtime::session::MessageRole;
using runtime::session::Session;
using runtime::session::ToolResultBlock;
using runtime::session::ToolUseBlock;
using test::TempDir;

// `{T}` marks where the target goes. There is no final newline, because each result adds its own
// separator.
const std::string kHeader =
    "Teleport\n  Target           {T}\n  Action           search workspace files and content for the target";

std::string header(const std::string& target) {
  // Works on a copy, so the shared template keeps its marker for the next test; 3 is the length of
  // `{T}`.
  std::string h = kHeader;
  return h.replace(h.find("{T}"), 3, target);
}

TEST(TeleportReport, NothingFound) {
  TempDir dir;
  test::write_file(dir / "a.txt", "alpha\n");
  auto r = render_teleport_report_for(dir.path(), "zebra");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, header("zebra") + "\n  Result           no matches found");
}

// File names and file contents are searched separately. `src/widget.cpp` matches both ways and is
// listed twice: as a plain relative path, then as a `./` path with line number and text.
TEST(TeleportReport, FileAndContentMatches) {
  TempDir dir;
  test::write_file(dir / "src/widget.cpp", "int widget = 1;\n");
  test::write_file(dir / "notes.txt", "no match here\n");
  auto r = render_teleport_report_for(dir.path(), "widget");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, header("widget") +
                    "\n\nFile matches\n  src/widget.cpp\n\nContent matches\n./src/widget.cpp:1:int widget = 1;");
}

// Twelve names match, but only ten may be listed. The body `x` does not contain the target, so the
// content section must be missing.
TEST(TeleportReport, ListsAtMostTenPaths) {
  TempDir dir;
  for (int i = 0; i < 12; ++i) test::write_file(dir / ("match-" + std::to_string(i) + ".txt"), "x\n");
  auto r = render_teleport_report_for(dir.path(), "match");
  ASSERT_TRUE(r.has_value()) << r.error();
  std::size_t listed = 0;
  // Each search resumes one character after the last hit, so the loop counts every listed row
  // once.
  for (std::size_t at = r->find("\n  match-"); at != std::string::npos; at = r->find("\n  match-", at + 1)) ++listed;
  EXPECT_EQ(listed, 10u) << *r;
  EXPECT_EQ(r->find("Content matches"), std::string::npos);
}

TEST(TeleportReport, LongContentIsCut) {
  TempDir dir;
  std::string body;
  // 400 lines of 21 bytes make 8400 bytes before any path prefix, enough to exceed the limit on
  // the content section.
  for (int i = 0; i < 400; ++i) body += "needle needle needle\n";
  test::write_file(dir / "big.txt", body);
  auto r = render_teleport_report_for(dir.path(), "needle");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_NE(r->find("\nContent matches\n"), std::string::npos);
  EXPECT_TRUE(r->ends_with("\n\u2026[truncated]")) << r->substr(r->size() - 40);
}

// `--pre` is a real ripgrep option, so the target has to be passed in a way that keeps it a search
// pattern.
TEST(TeleportReport, TargetThatLooksLikeAnOptionIsAPattern) {
  TempDir dir;
  test::write_file(dir / "flags.txt", "use --pre=cat here\n");
  auto r = render_teleport_report_for(dir.path(), "--pre=cat");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->ends_with("\nContent matches\n./flags.txt:1:use --pre=cat here")) << *r;
}

TEST(TeleportReport, MissingRipgrepIsTheError) {
  TempDir dir;
  // With PATH reduced to an empty directory, the search program cannot be found.
  test::ScopedEnv path("PATH", dir.path().string());
  auto r = render_teleport_report_for(dir.path(), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}

ConversationMessage message(MessageRole role, std::vector<ContentBlock> blocks) {
  ConversationMessage m;
  m.role = role;
  m.blocks = std::move(blocks);
  return m;
}

TEST(LastToolDebugReport, NoToolCall) {
  Session s;
  s.messages.push_back(ConversationMessage::user_text("hi"));
  auto r = render_last_tool_debug_report(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no prior tool call found in session");
}

// The last call wins, and among the results with its id the last one does: `t2` has two, and the
// report shows the second with its error status. The carriage return in the input is dropped, and
// the blank line in the result still gets its four spaces.
TEST(LastToolDebugReport, LatestCallAndItsLatestResult) {
  Session s;
  s.messages.push_back(message(MessageRole::Assistant, {ToolUseBlock{"t1", "read_file", "{\"path\":\"a\"}", {}}}));
  s.messages.push_back(message(MessageRole::User, {ToolResultBlock{"t1", "read_file", "old", false}}));
  s.messages.push_back(message(MessageRole::Assistant, {ToolUseBlock{"t2", "bash", "{\n  \"command\": \"ls\"\r\n}", {}}}));
  s.messages.push_back(message(MessageRole::User, {ToolResultBlock{"t2", "bash", "first", false}}));
  s.messages.push_back(message(MessageRole::User, {ToolResultBlock{"t2", "bash", "line 1\n\nline 3", true}}));
  auto r = render_last_tool_debug_report(s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r,
            "Debug tool call\n"
            "  Action           inspect the last recorded tool call and its result\n"
            "  Tool id          t2\n"
            "  Tool name        bash\n"
            "  Input\n"
            "    {\n      \"command\": \"ls\"\n    }\n"
            "  Result\n"
            "    name           bash\n"
            "    status         error\n"
            "    line 1\n    \n    line 3");
}

// Empty input leaves a blank line below its label, because indenting an empty string adds nothing.
// A call without a result gets a single row in place of the result block.
TEST(LastToolDebugReport, CallWithoutResultAndEmptyInput) {
  Session s;
  s.messages.push_back(message(MessageRole::Assistant, {ToolUseBlock{"t9", "glob", "", {}}}));
  auto r = render_last_tool_debug_report(s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->ends_with("  Tool name        glob\n  Input\n\n  Result           missing tool result")) << *r;
}

// A final newline does not produce an extra indented line, but an empty line in the middle does.
TEST(IndentBlock, PrefixesEveryLine) {
  EXPECT_EQ(indent_block(""), "");
  EXPECT_EQ(indent_block("a"), "    a");
  EXPECT_EQ(indent_block("a\r\n\nb\n"), "    a\n    \n    b");
}

}  // namespace
}  // namespace velq::cli::help
