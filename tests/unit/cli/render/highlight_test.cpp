/*
 * Checks code highlighting from grammar lookup through scope colours to the final escape
 * sequences. The highlight() helper feeds a snippet line by line through one CodeHighlighter, so
 * parser state carries from line to line, and pairs each line with its regions in a Probe that
 * looks colours up by substring. Most highlighting tests compare those colours with the theme
 * constants below, while the last tests compare whole strings from TerminalRenderer at different
 * colour depths.
 */
#include "cli/render/highlight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/render/grammars.h"
#include "cli/render/markdown.h"
#include "cli/render/textmate.h"
#include "cli/render/theme.h"

namespace velq::render {
namespace {

using theme::Rgb;

constexpr Rgb kForeground{0xc0, 0xc5, 0xce};
constexpr Rgb kComment{0x65, 0x73, 0x7e};
constexpr Rgb kKeyword{0xb4, 0x8e, 0xad};
constexpr Rgb kString{0xa3, 0xbe, 0x8c};
constexpr Rgb kNumber{0xd0, 0x87, 0x70};

// The colour of the first occurrence of `needle` in each highlighted line.
struct Probe {
  std::string line;
  std::vector<HighlightRegion> regions;

  // A region stores only its end, so it begins where the one before it stopped. With ends 3 and 8,
  // offset 3 belongs to the second region, because the end is exclusive.
  Rgb color_at(std::size_t offset) const {
    for (const auto& r : regions) {
      if (offset < r.end) return r.color;
    }
    ADD_FAILURE() << "offset " << offset << " beyond the regions of: " << line;
    return {};
  }
  Rgb color_of(std::string_view needle) const {
    auto at = line.find(needle);
    if (at == std::string::npos) {
      ADD_FAILURE() << needle << " not in: " << line;
      return {};
    }
    return color_at(at);
  }
};

std::vector<Probe> highlight(std::string_view language, std::string_view code) {
  CodeHighlighter h(language);
  std::vector<Probe> out;
  for (std::size_t start = 0; start < code.size();) {
    std::size_t nl = code.find('\n', start);
    // The newline stays with its line, and a last line without one runs to the end of the code:
    // "a\n\nb" gives "a\n", "\n" and "b".
    std::size_t end = nl == std::string_view::npos ? code.size() : nl + 1;
    Probe p;
    p.line = std::string(code.substr(start, end - start));
    EXPECT_TRUE(h.highlight_line(p.line, p.regions)) << p.line;
    std::size_t text_len = p.line.size() - (p.line.ends_with('\n') ? 1 : 0);
    // Regions leave the newline out, so a line holding only "\n" must end at 0, with or without a
    // region.
    EXPECT_EQ(p.regions.empty() ? 0 : p.regions.back().end, text_len) << "regions must cover: " << p.line;
    out.push_back(std::move(p));
    start = end;
  }
  return out;
}

TEST(GrammarTable, EveryLanguageIsEmbeddedAndLoads) {
  for (const auto& entry : grammars::token_table()) {
    ASSERT_TRUE(grammars::grammar_json(entry.grammar).has_value()) << entry.grammar << " is not embedded";
    const auto* g = textmate::load_grammar(entry.grammar);
    ASSERT_NE(g, nullptr) << entry.grammar;
    EXPECT_EQ(grammars::grammar_for_scope(entry.scope), entry.grammar);
    // The snippet mixes comment marks, quotes and an empty line; only the checks inside
    // highlight() apply to it, so it asks for full coverage rather than for certain colours.
    highlight(entry.grammar, "x = 1 // \"s\" # 'c'\n\n  end\n");
  }
  EXPECT_EQ(textmate::load_grammar("no-such-grammar"), nullptr);
}

TEST(GrammarTable, LookupByFenceTokenOrExtension) {
  struct {
    const char* token;
    std::optional<std::string_view> grammar;
  } cases[] = {
      {"rust", "rust"}, {"rs", "rust"},        {".rs", "rust"},      {"PY", "python"},
      {"c++", "cpp"},   {"hpp", "cpp"},        {"h", "c"},           {"Dockerfile", "docker"},
      {"tsx", "typescript"}, {"yml", "yaml"}, {"sh", "shellscript"}, {"Makefile", "make"},
      {"brainfuck", std::nullopt}, {"", std::nullopt}, {".", std::nullopt},
  };
  // The cases show that a leading dot and upper case make no difference, that whole file names
  // work as tokens, and that "h" means C while "hpp" means C++.
  for (const auto& c : cases) EXPECT_EQ(grammars::grammar_for_token(c.token), c.grammar) << c.token;
}

TEST(Highlight, UnknownLanguageIsPlainForeground) {
  CodeHighlighter h("no-such-language");
  EXPECT_FALSE(h.has_grammar());
  std::vector<HighlightRegion> regions;
  ASSERT_TRUE(h.highlight_line("int x;\n", regions));
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].end, 6u);
  EXPECT_EQ(regions[0].color, kForeground);
}

TEST(Highlight, ScopesGetThemeColours) {
  auto py = highlight("python", "def f(x):\n    return 'hi' + 42  # note\n");
  EXPECT_EQ(py[0].color_of("def"), kKeyword);
  EXPECT_EQ(py[1].color_of("hi"), kString);
  // color_of() takes the first occurrence, so this probes the opening quote, which keeps the
  // foreground colour while the text after it is a string.
  EXPECT_EQ(py[1].color_of("'"), kForeground);  // quote punctuation
  EXPECT_EQ(py[1].color_of("42"), kNumber);
  EXPECT_EQ(py[1].color_of("# note"), kComment);
  EXPECT_EQ(py[1].color_of("+"), kForeground);
}

TEST(Highlight, StateCarriesAcrossLines) {
  // A block comment and a triple-quoted string span lines.
  auto c = highlight("c", "int a; /* one\ntwo */ int b;\n");
  EXPECT_EQ(c[1].color_of("two"), kComment);
  EXPECT_EQ(c[1].color_of("int"), kKeyword);
  auto py = highlight("python", "s = \"\"\"first\nsecond\n\"\"\"\nx = 1\n");
  EXPECT_EQ(py[1].color_of("second"), kString);
  // Index 3 is "x = 1", since the closing quotes take a line of their own. Its number colour shows
  // that the string state was left.
  EXPECT_EQ(py[3].color_of("1"), kNumber);
}

TEST(Highlight, EndPatternWithBackReference) {
  // A shell here-document ends only at its own delimiter word.
  auto sh = highlight("bash", "cat <<EOF\nEND\nEOF\nx=1\n");
  EXPECT_EQ(sh[1].color_of("END"), kString);
  EXPECT_NE(sh[2].color_of("EOF"), kString);
  EXPECT_EQ(sh[3].color_of("x"), (Rgb{0xbf, 0x61, 0x6a}));  // a variable again, not here-document text
}

TEST(Highlight, EmbeddedLanguageThroughInclude) {
  // HTML includes the CSS grammar inside <style>.
  auto html = highlight("html", "<style>\np { color: red; }\n</style>\n");
  auto css = highlight("css", "p { color: red; }\n");
  // Comparing with plain CSS instead of a fixed colour keeps the test valid if the theme changes.
  EXPECT_EQ(html[1].color_of("color"), css[0].color_of("color"));
  EXPECT_EQ(html[1].color_of("red"), css[0].color_of("red"));
}

TEST(Highlight, LongAndOddLinesFinish) {
  std::string long_line(20000, '(');
  long_line += "\n";
  for (const char* lang : {"cpp", "javascript", "python", "markdown", "json"}) {
    CodeHighlighter h(lang);
    std::vector<HighlightRegion> regions;
    h.highlight_line(long_line, regions);  // may give up, must return
    h.highlight_line("\xff\xfe not utf-8 \x80\n", regions);
    // The same highlighter must still succeed on an ordinary line after the two hard ones,
    // whatever they returned.
    EXPECT_TRUE(h.highlight_line("x\n", regions)) << lang;
  }
}

TEST(Theme, Ansi256Index) {
  struct {
    Rgb rgb;
    int index;
  } cases[] = {
      {{0xb4, 0x8e, 0xad}, 139}, {{0xc0, 0xc5, 0xce}, 146}, {{255, 0, 0}, 196}, {{0, 0, 0}, 16},
      {{7, 7, 7}, 16},           {{8, 8, 8}, 232},          {{128, 128, 128}, 244}, {{255, 255, 255}, 255},
  };
  // The colour cube starts at 16 and the grey ramp at 232 in steps of 10 from 8, so 128 gives 232
  // + 12 = 244. Pure red is 16 + 36 * 5 = 196.
  for (const auto& c : cases) EXPECT_EQ(theme::ansi256_index(c.rgb), c.index) << int(c.rgb.r);
}

TEST(Theme, LongestPrefixOnDotBoundaries) {
  EXPECT_EQ(theme::match_scope("comment.line.double-slash.c"), kComment);
  EXPECT_EQ(theme::match_scope("constant.numeric.integer"), kNumber);
  // A prefix has to stop at a dot or at the end of the scope, so "string" does not match here.
  EXPECT_EQ(theme::match_scope("stringy"), std::nullopt);
  EXPECT_EQ(theme::match_scope("meta.block source.x string.quoted"), kString);
  EXPECT_EQ(theme::match_scope("source.c"), std::nullopt);
}

TEST(HighlightCode, ColourDepthForms) {
  const RenderEnvironment ansi{std::nullopt, std::string("xterm-256color"), std::nullopt};
  const RenderEnvironment tc{std::nullopt, std::string("xterm-256color"), std::string("truecolor")};
  const RenderEnvironment none{std::string("1"), std::string("xterm-256color"), std::nullopt};
  // A reset inside the line would also drop the background, so it is rewritten to set 236 again;
  // the plain reset comes just before the newline.
  EXPECT_EQ(TerminalRenderer(ansi).highlight_code("x\n", "text"), "\x1b[48;5;236m\x1b[38;5;146mx\x1b[0;48;5;236m\x1b[0m\n");
  EXPECT_EQ(TerminalRenderer(tc).highlight_code("x\n", "text"), "\x1b[48;5;236m\x1b[38;2;192;197;206mx\x1b[0m\n");
  EXPECT_EQ(TerminalRenderer(none).highlight_code("x\n", "text"), "x\n");
  // An empty line still switches the background on and off, and a last line without a newline gets
  // none added.
  EXPECT_EQ(TerminalRenderer(ansi).highlight_code("a\n\nb", "text"),
            "\x1b[48;5;236m\x1b[38;5;146ma\x1b[0;48;5;236m\x1b[0m\n"
            "\x1b[48;5;236m\x1b[0m\n"
            "\x1b[48;5;236m\x1b[38;5;146mb\x1b[0;48;5;236m\x1b[0m");
  EXPECT_EQ(TerminalRenderer(ansi).highlight_code("", "rust"), "");
}

TEST(HighlightCode, Background) {
  EXPECT_EQ(TerminalRenderer::apply_code_block_background(ColorDepth::NoColor, "a\x1b[0m\n"), "a\x1b[0m\n");
  // Both resets in the text bring the background back, and the two trailing newlines come out as
  // one.
  EXPECT_EQ(TerminalRenderer::apply_code_block_background(ColorDepth::Ansi256, "a\x1b[0mb\x1b[0m\n\n"),
            "\x1b[48;5;236ma\x1b[0;48;5;236mb\x1b[0;48;5;236m\x1b[0m\n");
  EXPECT_EQ(TerminalRenderer::apply_code_block_background(ColorDepth::TrueColor, "plain"),
            "\x1b[48;5;236mplain\x1b[0m");
}

}  // namespace
}  // namespace velq::render
