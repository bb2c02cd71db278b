// Result blocks: the bounds, notices and per-tool forms.
#include <gtest/gtest.h>

#include <string>

#include "cli/render/tool_format.h"
#include "cli/render/tool_result.h"

namespace velq::cli::format {
namespace {

// Checks the block printed after a tool has run. Tests pass a tool name and its raw output through
// result(), which calls the formatter with a fixed width and a colourless environment, and compare
// the text, escape codes included. The constants and more() hold the markers and notices that many
// blocks share. Each tool family has its own header, body form and limits on lines or characters;
// failed calls and attached hook feedback are handled apart from these.
const std::string kOk = "\x1b[1;32m⏺\x1b[0m";
const std::string kFail = "\x1b[1;31m⏺\x1b[0m";
// Shown when a character limit cuts the text. When whole lines are dropped, the notice from more()
// appears instead.
const std::string kTrunc = "\x1b[2m… output truncated for display; full result preserved in session.\x1b[0m";

// The number is the count of hidden lines, not of those shown, and one hidden line takes the
// singular.
std::string more(std::size_t n) {
  return "\x1b[2m… +" + std::to_string(n) + (n == 1 ? " more line" : " more lines") +
         " · full output preserved in session\x1b[0m";
}

// The environment turns off colouring of file snippets, so they can be compared as plain text.
// Headers and notices keep their escape codes. No column count stands for output without a
// terminal.
ResultContext plain(std::optional<std::size_t> columns = 80) {
  return ResultContext{columns, render::RenderEnvironment{std::string("1"), std::string("xterm"), std::nullopt}};
}

std::string result(std::string_view name, std::string_view output, bool failed = false,
                   std::optional<std::size_t> columns = 80) {
  return format_tool_result_with(name, output, failed, plain(columns));
}

// Appends a backslash and an "n", not a real line break, because the result goes inside a JSON
// string and becomes a line break when parsed. Each line ends with one, so n lines also test that
// the last break adds no empty line.
std::string lines_json(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) out += std::string("l") + std::to_string(i) + "\\n";
  return out;
}

// The message is trimmed and cut at 160 characters, and a blank one leaves the header alone. The
// output is shown as text under the given tool name, with no form of its own for Read.
TEST(ToolResult, FailedCalls) {
  EXPECT_EQ(result("Read", "  file not found\n", true),
            kFail + " \x1b[38;5;245mRead\x1b[0m\n  \x1b[38;5;203mfile not found\x1b[0m");
  EXPECT_EQ(result("Read", "", true), kFail + " \x1b[38;5;245mRead\x1b[0m");
  std::string long_error(300, 'e');
  EXPECT_EQ(result("X", long_error, true),
            kFail + " \x1b[38;5;245mX\x1b[0m\n  \x1b[38;5;203m" + std::string(160, 'e') + "…\x1b[0m");
  // Hook feedback stays inside the message of a failed call.
  EXPECT_EQ(result("X", "bad\n\nHook feedback:\nno", true),
            kFail + " \x1b[38;5;245mX\x1b[0m\n  \x1b[38;5;203mbad\n\nHook feedback:\nno\x1b[0m");
}

// Lines of stdout come first, then those of stderr; blank lines and carriage returns are dropped.
// The first line gets the corner and the others are indented to match. A background task id takes
// the place of the exit text. Output that is not JSON leaves just the header, which says "Bash"
// however the tool name was spelled.
TEST(ToolResult, ShellBlocks) {
  const std::string header = kOk + " \x1b[38;5;245mBash\x1b[0m";
  struct Case {
    std::string output;
    std::string expected;
  } cases[] = {
      {R"({"stdout":"","stderr":""})", header},
      {R"({"command":"ls","stdout":"a\n\n  \nb\n"})", header + "(ls)\n  └ a\n    b"},
      {R"({"stdout":"x","stderr":"warn\r\n"})", header + "\n  └ x\n    warn"},
      {R"({"backgroundTaskId":"t1","returnCodeInterpretation":"exit 1"})", header + " backgrounded (t1)"},
      {R"({"returnCodeInterpretation":"exit 2","stdout":"o"})", header + " exit 2\n  └ o"},
      {"plain text, not JSON", header},
  };
  for (const auto& c : cases) EXPECT_EQ(result("bash", c.output), c.expected) << c.output;
}

// Fifteen lines are shown. Sixteen hide one and seventeen hide two, while exactly fifteen bring no
// notice.
TEST(ToolResult, ShellLineBound) {
  std::string sixteen = R"({"stdout":")" + lines_json(16) + R"("})";
  std::string out = result("Bash", sixteen);
  EXPECT_NE(out.find("\n    l15\n  " + more(1)), std::string::npos) << out;
  EXPECT_EQ(out.find("l16"), std::string::npos);
  std::string seventeen = R"({"stdout":")" + lines_json(17) + R"("})";
  EXPECT_NE(result("Bash", seventeen).find(more(2)), std::string::npos);
  std::string fifteen = R"({"stdout":")" + lines_json(15) + R"("})";
  EXPECT_EQ(result("Bash", fifteen).find("more line"), std::string::npos);
}

TEST(ToolResult, ShellLinesCutToTerminalWidth) {
  std::string ascii = R"({"stdout":")" + std::string(50, 'a') + R"("})";
  // 40 columns less 6 leave 34, and the ellipsis takes one of them, so 33 letters remain.
  EXPECT_EQ(result("bash", ascii, false, 40), kOk + " \x1b[38;5;245mBash\x1b[0m\n  └ " + std::string(33, 'a') + "…");
  // 20 wide characters are 40 columns; 34 usable columns keep 16 of them.
  std::string wide = R"({"stdout":")";
  for (int i = 0; i < 20; ++i) wide += "日";
  wide += R"("})";
  std::string kept;
  // 16 characters fill 32 columns and the ellipsis makes 33. A seventeenth would fill all 34 and
  // leave no room for it.
  for (int i = 0; i < 16; ++i) kept += "日";
  EXPECT_EQ(result("bash", wide, false, 40), kOk + " \x1b[38;5;245mBash\x1b[0m\n  └ " + kept + "…");
  // Without a terminal 74 columns are usable.
  std::string line74 = R"({"stdout":")" + std::string(74, 'b') + R"("})";
  EXPECT_EQ(result("bash", line74, false, std::nullopt).find("…"), std::string::npos);
  std::string line75 = R"({"stdout":")" + std::string(75, 'b') + R"("})";
  // One letter too many costs two: 75 do not fit in 74 columns, so 73 stay and the ellipsis takes
  // the last.
  EXPECT_NE(result("bash", line75, false, std::nullopt).find(std::string(73, 'b') + "…"), std::string::npos);
}

// An exit code is shown only when it is a whole number other than zero, and an empty language
// leaves out its brackets. The older spelling exit_code is read only if exitCode is absent, so a
// present but unusable exitCode hides a valid exit_code.
TEST(ToolResult, ReplHeaders) {
  const std::string repl = kOk + " \x1b[38;5;245mREPL\x1b[0m";
  struct Case {
    std::string output;
    std::string expected;
  } cases[] = {
      {R"({"language":"python","exitCode":0,"stdout":"4"})", repl + "(python)\n  └ 4"},
      {R"({"language":"node","exitCode":-1})", repl + "(node) exit -1"},
      {R"({"language":"","exit_code":3})", repl + " exit 3"},
      {R"({"exitCode":"x","exit_code":3})", repl},  // a present exitCode decides
      {R"({"exitCode":1.5})", repl},
  };
  for (const auto& c : cases) EXPECT_EQ(result("repl", c.output), c.expected) << c.output;
}

// A missing or negative count is shown as 0, so the summary line keeps its form for any object.
TEST(ToolResult, SearchSummaries) {
  EXPECT_EQ(result("Glob", R"({"numFiles":3,"filenames":["a","b","c"]})"), kOk + " \x1b[2mFound 3 files\x1b[0m");
  EXPECT_EQ(result("glob_search", "{}"), kOk + " \x1b[2mFound 0 files\x1b[0m");
  EXPECT_EQ(result("Grep", R"({"numMatches":7,"numFiles":2})"), kOk + " \x1b[2m7 matches across 2 files\x1b[0m");
  EXPECT_EQ(result("grep_search", R"({"numMatches":-1})"), kOk + " \x1b[2m0 matches across 0 files\x1b[0m");
}

// The fields are read from the "file" object or, without one, from the top level. The line count
// comes from totalLines and is left out if that is not a number or the content is empty. The
// snippet has two limits: ten lines, so twelve hide two, and 2000 characters, which cut even a
// single long line.
TEST(ToolResult, ReadViews) {
  const std::string header = kOk + " \x1b[2mRead a.txt\x1b[0m";
  // No colour: the snippet comes back as it is.
  EXPECT_EQ(result("Read", R"({"file":{"filePath":"a.txt","content":"x\ny\n","totalLines":2}})"),
            header + " \x1b[2m(2 lines)\x1b[0m\n  x\n  y");
  EXPECT_EQ(result("Read", R"({"file":{"filePath":"a.txt","content":"","totalLines":9}})"), header);
  EXPECT_EQ(result("read_file", R"({"path":"a.txt","content":"z","total_lines":"many"})"), header + "\n  z");

  std::string twelve = R"({"file":{"filePath":"a.txt","content":")" + lines_json(12) + R"("}})";
  std::string out = result("Read", twelve);
  EXPECT_NE(out.find("  l10\n  " + more(2)), std::string::npos) << out;
  EXPECT_EQ(out.find("l11"), std::string::npos);

  std::string wide = R"({"file":{"filePath":"a.txt","content":")" + std::string(3000, 'q') + R"("}})";
  EXPECT_EQ(result("Read", wide), header + "\n  " + std::string(2000, 'q') + "\n  " + kTrunc);
}

// The diff skips the lines equal at the start and at the end of both versions and shows what lies
// between. Equal lines at the end may not reuse those already matched at the start: going from
// three "a" lines to two, the start matches two, so the end matches none and the hunk is -3,1
// +3,0. Counting them twice would make the new side negative.
TEST(ToolResult, WriteHeadersAndDiffs) {
  const std::string m = kOk + " \x1b[1;32m✏️ ";
  // A created file gets no diff and no "was" count, even when the original text is given.
  EXPECT_EQ(result("Write", R"({"type":"create","filePath":"n.txt","content":"a\nb\n","originalFile":"old"})"),
            m + "Wrote n.txt\x1b[0m \x1b[2m(2 lines)\x1b[0m");
  // With equal contents there is no hunk, just the header with both counts.
  EXPECT_EQ(result("Write", R"({"type":"update","filePath":"n.txt","content":"a\nb\n","originalFile":"a\nb\n"})"),
            m + "Updated n.txt\x1b[0m \x1b[2m(2 lines, was 2)\x1b[0m");
  EXPECT_EQ(result("write_file", R"({"type":"update","filePath":"n.txt","content":"a\n","originalFile":null})"),
            m + "Updated n.txt\x1b[0m \x1b[2m(1 lines)\x1b[0m");

  // The last of five lines changed: no context lines.
  EXPECT_EQ(result("Write", R"({"type":"update","filePath":"f","content":"1\n2\n3\n4\nX\n","originalFile":"1\n2\n3\n4\n5\n"})"),
            m + "Updated f\x1b[0m \x1b[2m(5 lines, was 5)\x1b[0m\n  \x1b[38;5;245m@@ -5,1 +5,1 @@\x1b[0m\n"
                "  \x1b[38;5;203m- 5\x1b[0m\n  \x1b[38;5;70m+ X\x1b[0m");
  // Two lines appended after line 5.
  EXPECT_EQ(result("Write", R"({"type":"update","filePath":"f","content":"1\n2\n3\n4\n5\n6\n7\n","originalFile":"1\n2\n3\n4\n5\n"})"),
            m + "Updated f\x1b[0m \x1b[2m(7 lines, was 5 +2)\x1b[0m\n  \x1b[38;5;245m@@ -6,0 +6,2 @@\x1b[0m\n"
                "  \x1b[38;5;70m+ 6\x1b[0m\n  \x1b[38;5;70m+ 7\x1b[0m");
  // A change in the middle shows up to three lines after it.
  EXPECT_EQ(result("Write", R"({"type":"update","filePath":"f","content":"1\n2\nB\n4\n5\n6\n7\n","originalFile":"1\n2\n3\n4\n5\n6\n7\n"})"),
            m + "Updated f\x1b[0m \x1b[2m(7 lines, was 7)\x1b[0m\n  \x1b[38;5;245m@@ -3,1 +3,1 @@\x1b[0m\n"
                "  \x1b[38;5;203m- 3\x1b[0m\n  \x1b[38;5;70m+ B\x1b[0m\n  \x1b[2m  4\x1b[0m\n  \x1b[2m  5\x1b[0m\n"
                "  \x1b[2m  6\x1b[0m");
  // Shrinking: prefix and suffix never overlap.
  EXPECT_NE(result("Write", R"({"type":"update","filePath":"f","content":"a\na\n","originalFile":"a\na\na\n"})")
                .find("@@ -3,1 +3,0 @@"),
            std::string::npos);
}

TEST(ToolResult, EditPreviews) {
  const std::string m = kOk + " \x1b[1;33m📝 Edited ";
  std::string prev = R"("originalFile":"one\ntwo\nthree\nfour\nfive\nsix\n")";
  // At line 2: one context line before, three after.
  EXPECT_EQ(result("Edit", R"({"filePath":"e.txt","oldString":"two","newString":"2",)" + prev + "}"),
            m + "e.txt\x1b[0m\n  \x1b[38;5;245m@@ -2,1 +2,1 @@\x1b[0m\n  \x1b[2m  one\x1b[0m\n"
                "  \x1b[38;5;203m- two\x1b[0m\n  \x1b[38;5;70m+ 2\x1b[0m\n  \x1b[2m  three\x1b[0m\n"
                "  \x1b[2m  four\x1b[0m\n  \x1b[2m  five\x1b[0m");
  // At line 6: three context lines before, none after.
  std::string at_six = result("Edit", R"({"filePath":"e.txt","oldString":"si","newString":"SI",)" + prev + "}");
  EXPECT_NE(at_six.find("@@ -6,1 +6,1 @@\x1b[0m\n  \x1b[2m  three"), std::string::npos) << at_six;
  // The edit replaces part of a line, but the diff shows whole lines: "si" to "SI" turns "six"
  // into "SIx".
  EXPECT_NE(at_six.find("- six\x1b[0m\n  \x1b[38;5;70m+ SIx\x1b[0m"), std::string::npos) << at_six;

  // The count comes from searching the original for the old text, here three times. A single
  // occurrence, as in the next check, leaves the number out.
  EXPECT_NE(result("Edit", R"({"filePath":"e","oldString":"a","newString":"b","replaceAll":true,"originalFile":"a a a"})")
                .find(m + "e (replace all, 3 occurrences)\x1b[0m\n  "),
            std::string::npos);
  EXPECT_NE(result("Edit", R"({"filePath":"e","oldString":"a","newString":"b","replaceAll":true,"originalFile":"xa"})")
                .find("e (replace all)\x1b[0m"),
            std::string::npos);
  // Not found, or no original: the two-line preview.
  EXPECT_EQ(result("Edit", R"({"filePath":"e","oldString":"zz","newString":"yy","originalFile":"abc"})"),
            m + "e\x1b[0m\n  \x1b[38;5;203m- zz\x1b[0m\n  \x1b[38;5;70m+ yy\x1b[0m");
  // Two empty sides have no preview, so the header stands alone.
  EXPECT_EQ(result("edit_file", R"({"filePath":"e","oldString":"","newString":""})"), m + "e\x1b[0m");
}

// One side of a diff takes at most eight lines, notice included. Eight fit as they are; nine
// become seven lines and a notice for the other two.
TEST(DiffWindow, SidesOfEightAndNine) {
  std::vector<std::string> eight(8, "o"), nine(9, "n");
  std::vector<std::string> out;
  push_body_lines(out, eight, '-', "R");
  EXPECT_EQ(out.size(), 8u);
  // The function appends to the list, so the first side must be removed before the second is
  // counted.
  out.clear();
  push_body_lines(out, nine, '+', "G");
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out.back(), "\x1b[2m+ … +2 more lines\x1b[0m");
  EXPECT_EQ(out.front(), "G+ n\x1b[0m");
}

// A single line goes on the header after a colon; more lines go below it, indented. Blank output
// and JSON null leave the header alone. Other JSON is printed indented with its keys sorted, so an
// object takes several lines even when its input was one.
TEST(ToolResult, GenericBounds) {
  const std::string name = " \x1b[38;5;245mmcp\x1b[0m";
  EXPECT_EQ(result("mcp", "done"), kOk + " \x1b[38;5;245mmcp:\x1b[0m done");
  EXPECT_EQ(result("mcp", "null"), kOk + name);
  EXPECT_EQ(result("mcp", "\n\n\n"), kOk + name);
  EXPECT_EQ(result("mcp", "true"), kOk + " \x1b[38;5;245mmcp:\x1b[0m true");
  EXPECT_EQ(result("mcp", R"({"b":1,"a":[]})"), kOk + name + "\n  {\n    \"a\": [],\n    \"b\": 1\n  }");

  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += std::string("r") + std::to_string(i) + "\n";
  std::string out = result("mcp", twenty);
  // Fifteen of the twenty lines are shown, which hides five.
  EXPECT_NE(out.find("  r15\n  " + more(5)), std::string::npos) << out;
  EXPECT_EQ(out.find("r16"), std::string::npos);

  EXPECT_EQ(result("mcp", std::string(5000, 'w')), kOk + name + "\n  " + std::string(4000, 'w') + "\n  " + kTrunc);
  // The character budget counts the line breaks too.
  std::string two_lines = std::string(3999, 'a') + "\n" + std::string(10, 'b');
  // The first line and its break use 3999 + 1 = 4000 characters, so the second line has no budget
  // left. It is dropped whole and counted as a hidden line, not reported as cut text.
  EXPECT_EQ(result("mcp", two_lines), kOk + name + "\n  " + std::string(3999, 'a') + "\n  " + more(1));
}

// The split needs an empty line before the words "Hook feedback"; after a single line break they
// stay part of the output. The marker itself stays with the feedback and the empty line is
// dropped.
TEST(ToolResult, HookFeedback) {
  EXPECT_EQ(split_hook_feedback("ok\n\nHook feedback:\nlint failed"),
            std::make_pair(std::string("ok"), std::optional<std::string>("Hook feedback:\nlint failed")));
  EXPECT_EQ(split_hook_feedback("ok\n\nHook feedback (error):\nx").second, "Hook feedback (error):\nx");
  EXPECT_EQ(split_hook_feedback("ok\nHook feedback:\nx").second, std::nullopt);
  EXPECT_EQ(result("mcp", "ok\n\nHook feedback:\nlint failed"),
            kOk + " \x1b[38;5;245mmcp:\x1b[0m ok\n  \x1b[38;5;214mHook feedback:\n  lint failed\x1b[0m");
  // The feedback must come off before the rest is parsed. With it attached the output would not be
  // JSON, and the shell block would show its header without "hi".
  EXPECT_EQ(result("bash", "{\"stdout\":\"hi\"}\n\nHook feedback (error):\nblocked"),
            kOk + " \x1b[38;5;245mBash\x1b[0m\n  └ hi\n  \x1b[38;5;214mHook feedback (error):\n  blocked\x1b[0m");
}

}  // namespace
}  // namespace velq::cli::format
