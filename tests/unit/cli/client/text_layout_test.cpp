/*
 * Fixes where a streamed Markdown reply may be cut and how rendered text is laid out in terminal
 * columns. One function searches a whole buffer, while the scanner remembers its progress between
 * calls and has to cut in the same places. After each cut the caller removes that many bytes from
 * the buffer and passes the same offset to `consumed`. The glyph state then adds bullet, indent
 * and line breaks across chunks.
 */
#include "cli/client/text_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velq::cli::api_client {
namespace {

// `cut` is the number of leading bytes that can be taken; no value means the buffer has to grow
// first.
struct CutCase {
  const char* name;
  std::string buffer;
  std::optional<std::size_t> cut;
};

TEST(MarkdownCutPoint, Table) {
  const std::string fence_open = "```rust\nlet x = 1;\n\n";
  // "Hello\n\nWor" gives 5 + 1 + 1 = 7, just past the blank line. A closing fence line ends a
  // piece by itself, adding the 4 bytes of its marker and newline. Three tildes do not close a
  // fence opened with four. A last line of only spaces counts as blank before its newline arrives:
  // 5 + 3 = 8.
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

// The pieces a stream of `deltas` is cut into, the way the view used to cut
// it: the whole buffer searched again after every delta.
std::vector<std::string> pieces_by_rescan(const std::vector<std::string>& deltas) {
  std::vector<std::string> pieces;
  std::string buffer;
  for (const auto& d : deltas) {
    buffer += d;
    if (auto cut = find_markdown_cut_point(buffer)) {
      pieces.push_back(buffer.substr(0, *cut));
      buffer.erase(0, *cut);
    }
  }
  // The remainder is added even when it is empty, as in the scanner variant, so the two lists stay
  // comparable.
  pieces.push_back(buffer);
  return pieces;
}

// The scanner is taken by value, so each run starts from its own state.
std::vector<std::string> pieces_by_scanner(const std::vector<std::string>& deltas, MarkdownCutScanner scanner = {}) {
  std::vector<std::string> pieces;
  std::string buffer;
  for (const auto& d : deltas) {
    buffer += d;
    if (auto cut = scanner.scan(buffer)) {
      pieces.push_back(buffer.substr(0, cut->offset));
      buffer.erase(0, cut->offset);
      // Must follow the erase with the same offset, since the scanner's remembered positions refer
      // to the buffer's start.
      scanner.consumed(cut->offset);
    }
  }
  pieces.push_back(buffer);
  return pieces;
}

// Splits by bytes, so multi-byte characters can be torn across deltas. `n` must not be 0, or the
// loop would not advance.
std::vector<std::string> split_every(const std::string& text, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += n) out.push_back(text.substr(i, n));
  return out;
}

TEST(MarkdownCutScanner, CutsWhereTheRescanCutForEveryDeltaSize) {
  const std::string replies[] = {
      "Hello\n\nWorld, a second paragraph\nover two lines.\n\nThird.",
      "- one\n- two\n\n1. a\n2. b\n\n> quoted\n> more\n\ntail",
      "Intro\n\n```rust\nfn main() {}\n\nlet x = 1;\n```\nafter the fence\n\nend",
      "~~~~\ncode\n~~~\nstill code\n\n~~~~~\n\nout\n\n",
      "```md\n```python\nprint(1)\n```\n```\n\nafter",
      "``` a`b\n\nnot a fence\n    ```\n\nindented four\n\n",
      "text\n   \n  more text\n \t \nend",
      "crlf line\r\n\r\nnext\r\n```\r\ncode\r\n```\r\n\r\n",
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n# Heading\n\nunfinished ``",
      "\u00e9t\u00e9 \u65e5\u672c\u8a9e\n\n\u3000\n\nfin",
  };
  for (const auto& reply : replies) {
    // From one byte at a time up to the whole reply in a single delta, to show that the scanner's
    // remembered state does not depend on where deltas end.
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{16},
                          reply.size()}) {
      auto deltas = split_every(reply, n);
      EXPECT_EQ(pieces_by_scanner(deltas), pieces_by_rescan(deltas)) << "delta size " << n << " of: " << reply;
    }
  }
}

TEST(MarkdownCutScanner, LongStretchesAreCutAtTheirLastLineEnd) {
  MarkdownCutScanner scanner(16);
  // Outside a fence: no blank line, so the last complete line ends the piece.
  EXPECT_EQ(scanner.scan("line one\nline two\nline th"), (MarkdownCut{18, true, std::nullopt}));
  scanner.consumed(18);
  EXPECT_EQ(scanner.scan("line th"), std::nullopt);

  // Inside a fence the cut carries the fence that stays open.
  scanner.reset();
  const std::string code = "```py\nx = 1\ny = 2\nz = 3\n";
  auto cut = scanner.scan(code + "w");
  ASSERT_TRUE(cut);
  // The code is 6 + 3 × 6 = 24 bytes, and the cut leaves only "w". The fence's character, run
  // length and info string go with it, so both sides can be given fence lines.
  EXPECT_EQ(*cut, (MarkdownCut{code.size(), true, OpenFence{'`', 3, "py"}}));
  EXPECT_EQ(cut->fence->opening_line(), "```py\n");
  EXPECT_EQ(cut->fence->closing_line(), "```\n");
  scanner.consumed(cut->offset);
  // The rest is still inside the fence: its blank line cuts nothing, its
  // closing line does.
  EXPECT_EQ(scanner.scan("w\n\n"), std::nullopt);
  EXPECT_EQ(scanner.scan("w\n\n```\nafter"), (MarkdownCut{7, false, std::nullopt}));

  // A natural cut within reach is preferred while the stretch after it is short.
  scanner.reset();
  // The buffer reaches 16 bytes, but only 13 follow the blank line, so the cut stays at 3 and is
  // not forced.
  EXPECT_EQ(scanner.scan("a\n\nbbbbbbbbbbbb\n"), (MarkdownCut{3, false, std::nullopt}));
}

TEST(ResponseGlyphState, WrapsAtSpacesInCells) {
  const std::string bullet(kReplyBullet);
  struct Case {
    const char* name;
    std::size_t width;
    std::string chunk;
    std::string expected;
  };
  // The bullet and the indent take two cells each. At width 12, "one two" fills 9 and " three"
  // would reach 15, so the line breaks; "  three four" then fits exactly at 12. At width 8, three
  // wide characters fill 2 + 6 cells and the fourth moves down.
  const Case cases[] = {
      {"fits", 20, "one two three", bullet + "one two three"},
      {"breaks before the word that does not fit, dropping the space", 12, "one two three four",
       bullet + "one two\n  three four"},
      {"a word wider than a line is cut inside", 6, "abcdefghij", bullet + "abcd\n  efgh\n  ij"},
      {"wide characters take two cells", 8, "\u65e5\u672c\u8a9e\u65e5\u672c",
       bullet + "\u65e5\u672c\u8a9e\n  \u65e5\u672c"},
      {"escapes stay with their word and take no cells", 9, "ab \x1b[1mcdef\x1b[0m gh",
       bullet + "ab \x1b[1mcdef\x1b[0m\n  gh"},
      {"an escape among the spaces at a break is kept", 8, "abcd \x1b[2mef",
       bullet + "abcd\n  \x1b[2mef"},
      {"trailing spaces that fit are kept", 20, "ab  \ncd", bullet + "ab  \n  cd"},
      {"unlimited width never wraps", kUnlimitedWidth, std::string(300, 'x') + " y",
       bullet + std::string(300, 'x') + " y"},
  };
  for (const auto& c : cases) {
    ResponseGlyphState g(c.width);
    EXPECT_EQ(g.apply(c.chunk), c.expected) << c.name;
  }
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
    // Two cells for the bullet and three for "abc"; the escapes add nothing, so the line is
    // exactly full without wrapping.
    EXPECT_EQ(g.column, 5u);
  }
  {
    // A second chunk continues the line without a prefix.
    ResponseGlyphState g(80);
    // The bullet is written once per state. The column and the open line carry over between calls,
    // and only a newline brings the indent.
    EXPECT_EQ(g.apply("ab"), bullet + "ab");
    EXPECT_EQ(g.apply("cd"), "cd");
    EXPECT_EQ(g.apply("\nx"), "\n  x");
  }
}

TEST(LayoutWidth, FromTerminal) {
  EXPECT_EQ(layout_width(std::nullopt), 80u);
  // The width has a floor of 4, which leaves two cells beside the two-cell prefix, just enough for
  // one wide character. An unknown width counts as 80.
  EXPECT_EQ(layout_width(3), 4u);
  EXPECT_EQ(layout_width(5), 5u);
  EXPECT_EQ(layout_width(132), 132u);
}

TEST(ThinkingNotice, Forms) {
  output::CaptureWriter out;
  ASSERT_TRUE(render_thinking_block_summary(out, 0, false));
  ASSERT_TRUE(render_thinking_block_summary(out, std::nullopt, false));
  // The provider's flag outranks a known count, so the 12 is not shown. A count of 0 is still a
  // count, unlike a missing one.
  ASSERT_TRUE(render_thinking_block_summary(out, 12, true));
  EXPECT_EQ(out.text,
            "\n  \u25b6 Thinking (0 chars hidden)\n"
            "\n  \u25b6 Thinking hidden\n"
            "\n  \u25b6 Thinking block hidden by provider\n");
}

}  // namespace
}  // namespace velq::cli::api_client
