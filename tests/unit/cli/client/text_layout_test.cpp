#include "cli/client/text_layout.h"

#include <gtest/gtest.h>

namespace velq::cli::api_client {
namespace {

struct CutCase {
  const char* name;
  std::string buffer;
  std::optional<std::size_t> cut;
};

TEST(MarkdownCutPoint, Table) {
  const std::string fence_open = "```rust\nlet x = 1;\n\n";
  const CutCase cases[] = {
      {"paragraph then unfinished word", "Hello\n\nWor", 7},
      {"no blank line", "Hello\nWorld\n", std::nullopt},
      {"blank line inside an open fence", fence_open, std::nullopt},
      {"closed fence", fence_open + "```\nnext", fence_open.size() + 4},
      {"shorter closing run", "~~~~\ncode\n~~~\n", std::nullopt},
      {"backtick info with a backtick opens no fence", "``` a`b\n\n", 9},
      {"four leading spaces open no fence", "    ```\n\n", 9},
      {"unfinished blank piece", "text\n   ", 8},
      {"empty buffer", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_markdown_cut_point(c.buffer), c.cut) << c.name;
}

TEST(ResponseGlyphState, BulletIndentAndWrap) {
  const std::string bullet(kReplyBullet);
  {
    ResponseGlyphState g(80);
    EXPECT_EQ(g.apply("ab\ncd"), bullet + "ab\n  cd");
  }
  {
    ResponseGlyphState g(5);
    EXPECT_EQ(g.apply("abcdef"), bullet + "abc\n  def");
  }
  {
    // Escapes are written whole and take no columns.
    ResponseGlyphState g(5);
    EXPECT_EQ(g.apply("\x1b[1mabc\x1b[0m"), bullet + "\x1b[1mabc\x1b[0m");
    EXPECT_EQ(g.column, 5u);
  }
  {
    // A second chunk continues the line without a prefix.
    ResponseGlyphState g(80);
    EXPECT_EQ(g.apply("ab"), bullet + "ab");
    EXPECT_EQ(g.apply("cd"), "cd");
    EXPECT_EQ(g.apply("\nx"), "\n  x");
  }
}

TEST(LayoutWidth, FromTerminal) {
  EXPECT_EQ(layout_width(std::nullopt), 80u);
  EXPECT_EQ(layout_width(3), 4u);
  EXPECT_EQ(layout_width(5), 5u);
  EXPECT_EQ(layout_width(132), 132u);
}

TEST(ThinkingNotice, Forms) {
  output::CaptureWriter out;
  ASSERT_TRUE(render_thinking_block_summary(out, 0, false));
  ASSERT_TRUE(render_thinking_block_summary(out, std::nullopt, false));
  ASSERT_TRUE(render_thinking_block_summary(out, 12, true));
  EXPECT_EQ(out.text,
            "\n  \u25b6 Thinking (0 chars hidden)\n"
            "\n  \u25b6 Thinking hidden\n"
            "\n  \u25b6 Thinking block hidden by provider\n");
}

}  // namespace
}  // namespace velq::cli::api_client
