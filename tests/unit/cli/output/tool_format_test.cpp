// Start boxes, progress descriptions, the tool timeline, internal progress
// lines and the shared text functions.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/render/tool_format.h"

namespace velq::cli::format {
namespace {

using namespace std::chrono_literals;
using runtime::session::ContentBlock;
using runtime::session::ConversationMessage;
using runtime::session::MessageRole;
using runtime::session::ToolResultBlock;
using runtime::session::ToolUseBlock;

// Checks the functions that turn tool calls and progress into terminal text. Most tests are tables
// of input and exact output, escape codes included, and no state is shared between them. The small
// text functions come first because the larger forms show their rules again: paths fall back to a
// question mark, long text ends in an ellipsis, and box borders follow the display width. After
// them come the start box, the one-line description of a running tool, the timeline of finished
// tools and the internal progress lines.
TEST(TextFunctions, TruncateForSummary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"abc", 3, "abc"}, {"abcd", 3, "abc…"}, {"abc", 0, "…"}, {"", 0, ""}, {"äöü", 2, "äö…"}, {"日本語", 1, "日…"},
  };
  // The limit counts characters, not bytes: two of the three two-byte letters in "äöü" are kept.
  // The ellipsis comes on top of the limit and appears only when something was cut, so an empty
  // text with limit 0 stays empty.
  for (const auto& c : cases) EXPECT_EQ(truncate_for_summary(c.text, c.limit), c.expected) << c.text;
}

// An escape that no bracket follows loses just itself, so the "x" after it survives. A bracket
// sequence runs to its final letter, or to the end of the text if it has none. In a doubled escape
// the first is dropped alone and the second still opens a sequence.
TEST(TextFunctions, StripAnsiCodes) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"\x1b[1;31mred\x1b[0m", "red"},
      {"\x1bxkeep", "xkeep"},
      {"end\x1b", "end"},
      {"a\x1b[12", "a"},
      {"\x1b\x1b[0mz", "z"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi_codes(c.text), c.expected);
}

// Widths add up by code point: "日本" is 2 + 2 = 4, and "e" with its accent is 1 + 0 = 1.
TEST(TextFunctions, DisplayWidth) {
  struct Case {
    std::string text;
    std::size_t width;
  } cases[] = {
      {"abc", 3},
      {"日本", 4},                // wide
      {"🔧", 2},                  // emoji presentation
      {"e\u0301", 1},             // combining acute
      {"\x1b[1;36mBash\x1b[0m", 4},  // escapes do not count
      {"a\tb", 2},                // control characters are zero
      {"✏️", 1},                   // U+270F is narrow; the selector adds nothing
      {"ｗ", 2},                  // fullwidth
      {"한", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

// Lines of nothing but whitespace are skipped and a trailing carriage return is dropped. When no
// line is visible the text comes back unchanged rather than empty.
TEST(TextFunctions, FirstVisibleLine) {
  EXPECT_EQ(first_visible_line("\n  \r\nsecond\r\nthird"), "second");
  EXPECT_EQ(first_visible_line("  \n\t"), "  \n\t");
  EXPECT_EQ(first_visible_line("only"), "only");
}

// The keys are tried in the order file_path, filePath, path, and the first one present decides. A
// number under file_path therefore gives "?" even though filePath holds a usable string.
TEST(TextFunctions, ExtractToolPath) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"file_path":5,"filePath":"notes.txt"})", "?"},
      {R"({"path":"src/a.rs"})", "src/a.rs"},
      {R"({"filePath":"b.txt","path":"c"})", "b.txt"},
      {R"(["not","an","object"])", "?"},
      {R"({})", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_tool_path(nlohmann::json::parse(c.input)), c.expected) << c.input;
}

// JSON is written again in compact form with its keys sorted, so the order in the input does not
// matter. Other text is trimmed, and the result is cut at 96 characters.
TEST(TextFunctions, SummarizeToolPayload) {
  EXPECT_EQ(summarize_tool_payload(R"({"b": 1, "a": "x"})"), R"({"a":"x","b":1})");
  EXPECT_EQ(summarize_tool_payload("  plain text  "), "plain text");
  std::string long_payload(200, 'z');
  EXPECT_EQ(summarize_tool_payload(long_payload), std::string(96, 'z') + "…");
}

// Each side shows its first visible line, cut at 72 characters. Nothing is returned only when both
// sides are empty; if just one is, its marker is still drawn with no text after it.
TEST(TextFunctions, PatchPreview) {
  EXPECT_EQ(format_patch_preview("", ""), std::nullopt);
  EXPECT_EQ(format_patch_preview("", "x"), "\x1b[38;5;203m- \x1b[0m\n\x1b[38;5;70m+ x\x1b[0m");
  EXPECT_EQ(format_patch_preview("\n\nold", "  \nnew\nmore"), "\x1b[38;5;203m- old\x1b[0m\n\x1b[38;5;70m+ new\x1b[0m");
  auto cut = format_patch_preview(std::string(80, 'o'), "n");
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->find(std::string(72, 'o') + "…"), std::string::npos);
}

// Builds the expected box. The top border holds the name plus six columns of corners, dashes and
// spaces, so the bottom needs width + 4 dashes between its two corners: for "Read", 8 dashes and
// 10 columns in all.
std::string box(std::string_view name, std::string_view body, std::size_t width) {
  std::string rule;
  // The dash takes several bytes in UTF-8, so it is appended as a string and cannot be a fill
  // character.
  for (std::size_t i = 0; i < width + 4; ++i) rule += "─";
  return fmt::format(
      "  \x1b[38;5;245m╭─ \x1b[1;36m{}\x1b[0;38;5;245m ─╮\x1b[0m\n  \x1b[38;5;245m│\x1b[0m {}\n  "
      "\x1b[38;5;245m╰{}╯\x1b[0m",
      name, body, rule);
}

// The family is chosen by exact name, but the title keeps the name as the caller spelled it. A
// shell call with an empty, missing or unreadable command still gets a box, with an empty body.
// Search without a path shows ".", and a tool of no family shows its compact payload.
TEST(StartBox, BodiesByFamily) {
  struct Case {
    const char* name;
    std::string input;
    std::string body;
  } cases[] = {
      {"bash", R"({"command":"make test"})", "\x1b[48;5;236;38;5;255m $ make test \x1b[0m"},
      {"Bash", R"({"command":""})", ""},
      {"bash", "{}", ""},
      {"bash", "not json", ""},
      {"Read", R"({"file_path":"README.md"})", "\x1b[2m📄 Reading README.md…\x1b[0m"},
      {"write_file", R"({"path":"a.txt","content":"a\nb\n"})", "\x1b[1;32m✏️ Writing a.txt\x1b[0m \x1b[2m(2 lines)\x1b[0m"},
      {"Write", R"({"path":"a.txt"})", "\x1b[1;32m✏️ Writing a.txt\x1b[0m \x1b[2m(0 lines)\x1b[0m"},
      {"Edit", R"({"file_path":"x.c","oldString":"a","new_string":"b"})",
       "\x1b[1;33m📝 Editing x.c\x1b[0m\n  \x1b[38;5;203m- a\x1b[0m\n  \x1b[38;5;70m+ b\x1b[0m"},
      {"edit_file", R"({"path":"x.c"})", "\x1b[1;33m📝 Editing x.c\x1b[0m"},
      {"Glob", R"({"pattern":"**/*.rs"})", "🔎 Glob **/*.rs\n  \x1b[2min .\x1b[0m"},
      {"grep_search", R"({"pattern":"TODO","path":"src"})", "🔎 Grep TODO\n  \x1b[2min src\x1b[0m"},
      {"WebSearch", R"({"query":"cmake presets"})", "cmake presets"},
      {"web_search", "{}", "?"},
      {"mcp__fs__list", R"({"z":1,"a":[true]})", R"({"a":[true],"z":1})"},
      {"read", R"({"file_path":"x"})", R"({"file_path":"x"})"},  // lower-case "read" is no family
  };
  for (const auto& c : cases) {
    std::size_t width = display_width(c.name);
    EXPECT_EQ(format_tool_call_start(c.name, c.input), box(c.name, c.body, width)) << c.name << " " << c.input;
  }
}

TEST(StartBox, BordersFollowDisplayWidth) {
  std::string out = format_tool_call_start("🔧tool", "{}");
  // "🔧tool" is 6 columns: both borders are 6 + 6 columns wide.
  std::string rule;
  // Six columns of name plus four. Counting the name's 8 bytes instead would give 12 dashes, and
  // the corners in the search string rule out a longer line.
  for (int i = 0; i < 10; ++i) rule += "─";
  EXPECT_NE(out.find("╰" + rule + "╯"), std::string::npos) << out;
}

// A blank command is not a missing one: it gives "command " with nothing after it, while no
// command at all gives the general phrase. Shell commands are trimmed, search queries are not, and
// a query of the wrong type counts as missing.
TEST(Progress, Descriptions) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"bash", R"({"command":"  make test  "})", "command make test"},
      {"bash", R"({"command":"   "})", "command "},
      {"bash", "{}", "running shell command"},
      {"Read", R"({"file_path":"README.md"})", "reading README.md"},
      {"Write", R"({"filePath":"out.txt"})", "writing out.txt"},
      {"Edit", "{}", "editing ?"},
      {"glob_search", R"({"pattern":"*.md"})", "glob `*.md` in ."},
      {"Grep", R"({"pattern":"fn","path":"src"})", "grep `fn` in src"},
      {"WebSearch", R"({"query":" spaced "})", "query  spaced "},
      {"WebSearch", R"({"query":7})", "running web search"},
      {"mcp__x__y", R"({"k":"v"})", R"(mcp__x__y: {"k":"v"})"},
      {"mcp__x__y", "", "running mcp__x__y"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_tool_progress(c.name, c.input), c.expected) << c.input;
  std::string long_command = R"({"command":")" + std::string(150, 'c') + R"("})";
  EXPECT_EQ(describe_tool_progress("bash", long_command), "command " + std::string(100, 'c') + "…");
}

ConversationMessage tool_message(std::vector<ContentBlock> blocks) {
  ConversationMessage m;
  m.role = MessageRole::Tool;
  m.blocks = std::move(blocks);
  return m;
}

TEST(Timeline, CountsToolResultsOnly) {
  EXPECT_EQ(format_tool_timeline({}, 1s), std::nullopt);
  std::vector<ConversationMessage> uses = {tool_message({ToolUseBlock{"1", "Bash", "{}", std::nullopt}})};
  EXPECT_EQ(format_tool_timeline(uses, 1s), std::nullopt);

  // The use and the result belong to the same call, so this counts as one tool and not two.
  std::vector<ConversationMessage> one_failed = {
      tool_message({ToolUseBlock{"1", "Bash", "{}", std::nullopt}, ToolResultBlock{"1", "Bash", "boom", true}})};
  EXPECT_EQ(format_tool_timeline(one_failed, 300ms), "🔧 \x1b[1mBash\x1b[0m \x1b[31m✗\x1b[0m \x1b[2m(1 tool, 0.3s)\x1b[0m");

  std::vector<ConversationMessage> two = {tool_message({ToolResultBlock{"1", "Read", "ok", false}}),
                                          tool_message({ToolResultBlock{"2", "Grep", "ok", false}})};
  // 2.25 is exact in binary and lies halfway between two tenths; formatting rounds it to the even
  // one, hence 2.2s.
  EXPECT_EQ(format_tool_timeline(two, 2s + 250ms),
            "🔧 \x1b[1mRead\x1b[0m \x1b[32m✓\x1b[0m  \x1b[1mGrep\x1b[0m \x1b[32m✓\x1b[0m \x1b[2m(2 tools, 2.2s)\x1b[0m");
}

// Step 0 is shown as "pending", and on completion the step number becomes the total. A missing
// detail leaves out its part with the separator, and a failure without a message says "unknown
// error". The 12 passed in is the elapsed seconds, which the Started and Update lines do not show.
TEST(InternalProgress, LinesByEvent) {
  InternalPromptProgressState state{"Planner", "tool", std::string("reading a.md"), 3};
  InternalPromptProgressState pending{"Planner", "model", std::nullopt, 0};
  using E = InternalPromptProgressEvent;
  struct Case {
    E event;
    const InternalPromptProgressState* state;
    std::optional<std::string_view> error;
    std::string expected;
  } cases[] = {
      {E::Started, &pending, std::nullopt, "🧭 Planner status · planning started · current step pending · phase model"},
      {E::Update, &state, std::nullopt, "… Planner status · current step 3 · phase tool · reading a.md"},
      {E::Heartbeat, &state, std::nullopt, "… Planner heartbeat · 12s elapsed · current step 3 · phase tool · reading a.md"},
      {E::Complete, &state, std::nullopt, "✔ Planner status · completed · 12s elapsed · 3 steps total"},
      {E::Failed, &state, std::nullopt, "✘ Planner status · failed · 12s elapsed · unknown error"},
      {E::Failed, &state, "quota", "✘ Planner status · failed · 12s elapsed · quota"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_internal_prompt_progress_line(c.event, *c.state, 12, c.error), c.expected);
}

}  // namespace
}  // namespace velq::cli::format
