/*
 * Feeds a terminal view the events of a turn and compares the exact bytes it writes. The fixture
 * shares its writer, line channel and abort signal with the view, so a test can read the output or
 * cancel from outside. Event order matters: text waits until a paragraph ends, a tool call or the
 * end of the message flushes it, and a tool result is normally drawn only after its start was
 * told.
 */
#include "cli/client/terminal_view.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velq::cli::view {
namespace {

// Counts the attempts, which lets a test tell a view that gave up after the first failure from one
// that keeps trying.
class FailingWriter final : public output::OutputWriter {
 public:
  int writes = 0;
  std::expected<void, std::string> write(std::string_view) override {
    ++writes;
    return std::unexpected(std::string("Broken pipe"));
  }
};

struct Fixture {
  std::shared_ptr<output::CaptureWriter> out = std::make_shared<output::CaptureWriter>();
  std::vector<std::string> lines;
  support::AbortSignal abort;

  TerminalViewOptions options(bool with_lines = false) {
    TerminalViewOptions o;
    o.out = out;
    o.width = 80;
    o.render_env = render::RenderEnvironment{std::string("1"), std::string("xterm"), std::nullopt};
    // The copy shares its state with the original: aborting `f.abort` after the view is built
    // still reaches the view.
    o.abort = abort;
    if (with_lines) {
      // Captures the fixture, which therefore has to outlive the view; the tests declare it first.
      o.lines = [this](std::string line) {
        lines.push_back(std::move(line));
        return true;
      };
    }
    return o;
  }
};

// Bold red followed by the block's glyph. Searching for both together keeps a successful block
// from matching.
const std::string kFailedMarker = "\x1b[1;31m\u23fa";

TEST(TerminalView, ResultBlocksOnlyForCallsThatRan) {
  Fixture f;
  TerminalView view(f.options());
  // A denied call never started: its block shows why, once.
  view.on_tool_result("denied", "bash", "permission denied", true);
  EXPECT_NE(f.out->text.find(kFailedMarker), std::string::npos);
  EXPECT_NE(f.out->text.find("permission denied"), std::string::npos);
  view.on_tool_result("denied", "bash", "permission denied", true);
  // The first and the last occurrence being the same means that the text was written exactly once.
  EXPECT_EQ(f.out->text.find("permission denied"), f.out->text.rfind("permission denied"));
  // A result of a call that never started and did not fail is not shown.
  const auto shown = f.out->text.size();
  view.on_tool_result("unstarted", "read_file", "file body", false);
  EXPECT_EQ(f.out->text.size(), shown);
  // The denied call's marker is still in the captured text and would break the check below that a
  // successful block has none.
  f.out->text.clear();

  view.on_tool_started("t1", "read_file");
  view.on_tool_result("t1", "read_file", "file body", false);
  EXPECT_FALSE(f.out->text.empty());
  EXPECT_EQ(f.out->text.find(kFailedMarker), std::string::npos);

  view.on_tool_started("t2", "read_file");
  view.on_tool_result("t2", "read_file", "no such file", true);
  EXPECT_NE(f.out->text.find(kFailedMarker), std::string::npos);

  // One block per call, even if the result were told twice.
  auto before = f.out->text.size();
  view.on_tool_result("t2", "read_file", "no such file", true);
  EXPECT_EQ(f.out->text.size(), before);
}

TEST(TerminalView, SuccessAfterTheTurnWasCancelledIsShownFailed) {
  Fixture f;
  TerminalView view(f.options());
  // Aborted before the result arrives, so a result with no error flag must still be drawn with the
  // failed marker.
  f.abort.abort();
  view.on_tool_started("t", "bash");
  view.on_tool_result("t", "bash", "done", false);
  EXPECT_NE(f.out->text.find(kFailedMarker), std::string::npos);
}

TEST(TerminalView, WholeLinesGoToTheChannelWhenThereIsOne) {
  Fixture f;
  TerminalView view(f.options(true));
  view.on_tool_progress("bash", "\u27f3 building\x1b[2J  (3 lines, 12 B)");
  view.on_tool_started("t", "bash");
  view.on_tool_result("t", "bash", "ok", false);
  // One line for the progress and one for the result; the start adds none.
  ASSERT_EQ(f.lines.size(), 2u);
  // The command's own bytes are made visible, never sent to the terminal raw.
  EXPECT_EQ(f.lines[0].find("\x1b[2J"), std::string::npos);
  // `rfind` with position 0 tests for a prefix: the line starts with the dimmed progress text.
  EXPECT_EQ(f.lines[0].rfind("  \x1b[2m\u27f3 building", 0), 0u);
  EXPECT_TRUE(f.out->text.empty());

  Fixture direct;
  TerminalView plain(direct.options());
  plain.on_tool_progress("bash", "\u27f3 x  (1 lines, 1 B)");
  EXPECT_EQ(direct.out->text, "  \x1b[2m\u27f3 x  (1 lines, 1 B)\x1b[0m\n");
}

TEST(TerminalView, ReplyIsDrawnAsMarkdownWithToolLines) {
  Fixture f;
  TerminalView view(f.options());
  view.on_model_request(1);
  view.on_text_delta("Looking ");
  view.on_text_delta("**now**");
  EXPECT_TRUE(f.out->text.empty());  // no blank line yet: the paragraph waits
  // A tool call flushes the waiting paragraph first, so the text stands above the tool line as it
  // was spoken.
  view.on_tool_use("t1", "read_file", R"({"path":"a.txt"})");
  auto text_at = f.out->text.find("Looking");
  auto tool_at = f.out->text.find("a.txt");
  ASSERT_NE(text_at, std::string::npos);
  ASSERT_NE(tool_at, std::string::npos);
  EXPECT_LT(text_at, tool_at);
  EXPECT_EQ(f.out->text.find("**"), std::string::npos);

  // A new reply gets its own bullet.
  view.on_model_request(2);
  view.on_text_delta("Done.");
  view.on_message_stop();
  const std::string bullet(api_client::kReplyBullet);
  auto first = f.out->text.find(bullet);
  // The first bullet opens the output, so the search for the second has to start one byte later or
  // it would find the same one.
  EXPECT_EQ(first, 0u);
  auto second = f.out->text.find(bullet, first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(second, f.out->text.find("Done."));
}

// A long stretch without a blank line shows as it streams, and the bytes are
// those of the whole text rendered at once: a paragraph goes on on its next
// line, a code block keeps one frame.
TEST(TerminalView, LongStretchesShowWhileStreamingWithTheBytesOfTheWhole) {
  std::string paragraph, code = "Before the code.\n\n```text\n";
  for (int i = 0; i < 1500; ++i) paragraph += fmt::format("line {} of a paragraph without blank lines\n", i);
  for (int i = 0; i < 1500; ++i) code += fmt::format("code line {}\n\n", i);
  code += "```\n\nAfter the code.";
  for (const std::string& text : {paragraph, code}) {
    Fixture streamed;
    TerminalView view(streamed.options());
    view.on_model_request(1);
    std::size_t written_midway = 0;
    // Steps of 97 bytes do not line up with the line lengths, so deltas end in the middle of lines
    // and fence markers.
    for (std::size_t i = 0; i < text.size(); i += 97) {
      view.on_text_delta(text.substr(i, 97));
      // Sampled after the halfway point until it is non-zero, so it stays 0 only if nothing was
      // written before `on_message_stop`.
      if (i > text.size() / 2 && written_midway == 0) written_midway = streamed.out->text.size();
    }
    view.on_message_stop();
    EXPECT_GT(written_midway, 0u) << "shown before the end: " << text.substr(0, 40);

    Fixture whole;
    render::TerminalRenderer renderer(whole.options().render_env);
    // The reference renders the text in one go with the same environment and the same width of 80;
    // a different width would wrap elsewhere.
    api_client::ResponseGlyphState glyph(80);
    EXPECT_EQ(streamed.out->text, glyph.apply(renderer.render_markdown(text))) << text.substr(0, 40);
  }
}

TEST(TerminalView, ThinkingNotices) {
  Fixture f;
  TerminalView view(f.options());
  view.on_thinking_block(std::nullopt, true);
  view.on_thinking_block(12, false);
  view.on_thinking_delta("twelve chars");  // its block's notice is shown already
  // Text ends the thinking block, so the next thinking delta gets a notice of its own. The "x" is
  // missing from the expected output because its paragraph is still waiting.
  view.on_text_delta("x");
  view.on_thinking_delta("without a block");
  EXPECT_EQ(f.out->text,
            "\n  \u25b6 Thinking block hidden by provider\n\n  \u25b6 Thinking (12 chars hidden)\n\n  \u25b6 Thinking "
            "hidden\n");
}

TEST(TerminalView, FailedWriteStopsTheTurnAndIsKept) {
  auto failing = std::make_shared<FailingWriter>();
  support::AbortSignal abort;
  TerminalViewOptions o;
  o.out = failing;
  o.abort = abort;
  TerminalView view(std::move(o));
  view.on_tool_use("t", "bash", R"({"command":"ls"})");
  ASSERT_TRUE(view.write_error());
  EXPECT_EQ(*view.write_error(), "Broken pipe");
  EXPECT_TRUE(abort.is_aborted());
  // The blank line would make this paragraph due at once, so a count that stays at 1 shows the
  // write was suppressed and not merely delayed.
  view.on_text_delta("more\n\n");
  EXPECT_EQ(failing->writes, 1);  // nothing more is tried
}

}  // namespace
}  // namespace velq::cli::view
