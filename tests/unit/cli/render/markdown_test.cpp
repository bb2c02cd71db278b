/*
 * Pins the exact terminal output of the markdown renderer, down to each escape sequence, and the
 * helpers around it. Tables of markdown and expected text run through one parameterised test, and
 * separate tests cover code blocks, output without colour, control characters in the input and
 * long documents. The remaining tests call the helpers directly: colour depth detection, fence
 * normalising, visible width, token budgets, table state and smart punctuation. The three
 * environments below choose the colour depth, and render() uses 256 colours unless told otherwise.
 */
#include "cli/render/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velq::render {
namespace {

const RenderEnvironment kAnsi256{std::nullopt, std::string("xterm-256color"), std::nullopt};
const RenderEnvironment kTrueColor{std::nullopt, std::string("xterm-256color"), std::string("truecolor")};
const RenderEnvironment kNoColor{std::string("1"), std::string("xterm-256color"), std::nullopt};

std::string render(std::string_view md, const RenderEnvironment& env = kAnsi256) {
  return TerminalRenderer(env).render_markdown(md);
}

struct Case {
  // Also becomes the suffix of the generated test name, so it may hold only letters, digits and
  // underscores and must be unique within its suite.
  const char* name;
  const char* markdown;
  const char* expected;
};

class RenderCases : public ::testing::TestWithParam<Case> {};

TEST_P(RenderCases, Renders) {
  EXPECT_EQ(render(GetParam().markdown), GetParam().expected) << GetParam().name;
}

// A span with only a colour closes with "\x1b[39m", while one that also sets bold, italic or
// underline closes with a full reset: compare heading3 with heading1. Emphasis inside a heading
// keeps the heading's colour and adds its own attribute, as in heading5_emphasis. Items of an
// unordered list carry no bullet.
INSTANTIATE_TEST_SUITE_P(
    Blocks, RenderCases,
    ::testing::Values(Case{"empty", "", ""}, Case{"paragraph", "hi", "hi\n\n"},
                      Case{"heading1", "# Title", "\x1b[38;5;14m\x1b[1mTitle\x1b[0m\n\n"},
                      Case{"heading2", "## Two", "\x1b[38;5;15m\x1b[1mTwo\x1b[0m\n\n"},
                      Case{"heading3", "### T", "\x1b[38;5;12mT\x1b[39m\n\n"},
                      Case{"heading5_emphasis", "##### *e*", "\x1b[38;5;7m\x1b[3me\x1b[0m\n\n"},
                      Case{"heading_after_paragraph", "p\n\n### T", "p\n\n\n\x1b[38;5;12mT\x1b[39m\n\n"},
                      Case{"emphasis", "*a*", "\x1b[38;5;13m\x1b[3ma\x1b[0m\n\n"},
                      Case{"strong", "**hi**", "\x1b[38;5;11m\x1b[1mhi\x1b[0m\n\n"},
                      Case{"strong_emphasis", "***a***", "\x1b[38;5;11m\x1b[1m\x1b[3ma\x1b[0m\n\n"},
                      Case{"inline_code", "`x`", "\x1b[38;5;10m`x`\x1b[39m\n\n"},
                      Case{"link", "[x](y.md)", "\x1b[38;5;12m\x1b[4m[x](y.md)\x1b[0m\n\n"},
                      Case{"empty_link_text", "[](y.md)", "\x1b[38;5;12m\x1b[4m[y.md](y.md)\x1b[0m\n\n"},
                      Case{"bare_url_is_text", "see https://example.com now", "see https://example.com now\n\n"},
                      Case{"image", "![cat](c.png)", "\x1b[38;5;12m[image:c.png]\x1b[39mcat\n\n"},
                      Case{"ordered_list", "1. a\n2. b", "1. a\n2. b\n\n"},
                      Case{"ordered_from_3", "3. a\n4. b", "3. a\n4. b\n\n"},
                      Case{"unordered_list", "- a\n- b", "a\nb\n\n"},
                      Case{"task_list", "- [x] done\n- [ ] open", "[x] done\n[ ] open\n\n"},
                      Case{"quote", "> q", "\x1b[38;5;8m│ \x1b[39m\x1b[38;5;8mq\x1b[39m\n\n\n"},
                      Case{"quote_keeps_attributes", "> **b**",
                           "\x1b[38;5;8m│ \x1b[39m\x1b[38;5;8m\x1b[1mb\x1b[0m\n\n\n"},
                      Case{"rule", "a\n\n---\n\nb", "a\n\n---\nb\n\n"}, Case{"soft_break", "a\nb", "a\nb\n\n"},
                      Case{"strikethrough", "~~gone~~", "\x1b[9mgone\x1b[29m\n\n"},
                      Case{"smart_punctuation", "\"a\" -- b...", "\"a\" \u2013 b\u2026\n\n"},
                      Case{"footnote_reference", "x[^1]\n\n[^1]: note", "x[1]\n\nnote\n\n"},
                      Case{"inline_html", "a <b>c</b>", "a <b>c</b>\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nested lists and blocks inside items start on their own lines.
INSTANTIATE_TEST_SUITE_P(
    ListLayout, RenderCases,
    ::testing::Values(
        Case{"nested_unordered", "- a\n  - b\n  - c\n- d", "a\n  b\n  c\nd\n\n"},
        // A nested item starts under its parent's text, past "1. ".
        Case{"nested_ordered", "1. a\n   1. b\n2. c", "1. a\n   1. b\n2. c\n\n"},
        Case{"nested_under_ten", "10. a\n    - b", "10. a\n    b\n\n"},
        Case{"quote_bar_on_every_line", "> a\n> b",
             "\x1b[38;5;8m│ \x1b[39m\x1b[38;5;8ma\x1b[39m\n\x1b[38;5;8m│ \x1b[39m\x1b[38;5;8mb\x1b[39m\n\n\n"},
        Case{"three_levels", "- a\n  - b\n    - c", "a\n  b\n    c\n\n"},
        Case{"second_paragraph_in_item", "- a\n\n  more\n- b", "a\nmore\nb\n\n"},
        Case{"code_in_item", "- a\n\n  ```\n  x\n  ```\n- b",
             "a\n\x1b[38;5;8m\x1b[1m╭─ code\x1b[0m\n"
             "\x1b[48;5;236m\x1b[38;5;146mx\x1b[0;48;5;236m\x1b[0m\n"
             "\x1b[38;5;8m\x1b[1m╰─\x1b[0m\n\nb\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each column is as wide as its widest cell plus a space on either side: "ccc" gives five rule
// characters and "bb" gives four. Escape sequences do not count, so the bold "bold" cell makes a
// rule of six. A row with too few cells is filled with blanks.
INSTANTIATE_TEST_SUITE_P(
    Tables, RenderCases,
    ::testing::Values(
        Case{"header_and_body", "| a | bb |\n|---|---|\n| ccc | d |",
             "\x1b[38;5;6m│\x1b[39m \x1b[38;5;14m\x1b[1ma\x1b[0m   \x1b[38;5;6m│\x1b[39m \x1b[38;5;14m\x1b[1mbb\x1b[0m "
             "\x1b[38;5;6m│\x1b[39m\n"
             "\x1b[38;5;6m│\x1b[39m─────\x1b[38;5;6m┼\x1b[39m────\x1b[38;5;6m│\x1b[39m\n"
             "\x1b[38;5;6m│\x1b[39m ccc \x1b[38;5;6m│\x1b[39m d  \x1b[38;5;6m│\x1b[39m\n\n"},
        Case{"short_row_padded", "| a | b |\n|---|---|\n| c |",
             "\x1b[38;5;6m│\x1b[39m \x1b[38;5;14m\x1b[1ma\x1b[0m \x1b[38;5;6m│\x1b[39m \x1b[38;5;14m\x1b[1mb\x1b[0m "
             "\x1b[38;5;6m│\x1b[39m\n"
             "\x1b[38;5;6m│\x1b[39m───\x1b[38;5;6m┼\x1b[39m───\x1b[38;5;6m│\x1b[39m\n"
             "\x1b[38;5;6m│\x1b[39m c \x1b[38;5;6m│\x1b[39m   \x1b[38;5;6m│\x1b[39m\n\n"},
        Case{"styled_cell_padded_by_visible_width", "| h |\n|---|\n| **bold** |",
             "\x1b[38;5;6m│\x1b[39m \x1b[38;5;14m\x1b[1mh\x1b[0m    \x1b[38;5;6m│\x1b[39m\n"
             "\x1b[38;5;6m│\x1b[39m──────\x1b[38;5;6m│\x1b[39m\n"
             "\x1b[38;5;6m│\x1b[39m \x1b[38;5;11m\x1b[1mbold\x1b[0m \x1b[38;5;6m│\x1b[39m\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodeBlocks, HeaderNamesTheLanguage) {
  struct {
    const char* markdown;
    const char* header;
  } cases[] = {
      {"```python\nx = 1\n```", "\x1b[38;5;8m\x1b[1m╭─ python\x1b[0m\n"},
      {"```\nx\n```", "\x1b[38;5;8m\x1b[1m╭─ code\x1b[0m\n"},
      {"    indented\n", "\x1b[38;5;8m\x1b[1m╭─ text\x1b[0m\n"},
      {"```rust ignore\nfn f() {}\n```", "\x1b[38;5;8m\x1b[1m╭─ rust ignore\x1b[0m\n"},
  };
  // The header shows the whole info string, so "rust ignore" appears in full. A fence without one
  // is called "code" and an indented block "text".
  for (const auto& c : cases) {
    std::string out = render(c.markdown);
    EXPECT_TRUE(out.starts_with(c.header)) << c.markdown << "\n" << out;
    EXPECT_TRUE(out.ends_with("\x1b[38;5;8m\x1b[1m╰─\x1b[0m\n\n")) << c.markdown << "\n" << out;
  }
}

TEST(CodeBlocks, InfoStringExtraWordsStillHighlight) {
  std::string out = render("```rust ignore\nfn f() {}\n```");
  // 139 is the palette index of the keyword colour, so finding it before "fn" proves that "rust"
  // was picked out of "rust ignore" as the language.
  EXPECT_NE(out.find("\x1b[38;5;139mfn"), std::string::npos) << out;
}

TEST(CodeBlocks, UnclosedFenceRunsToTheEnd) {
  std::string out = render("```sh\necho hi\n");
  EXPECT_NE(out.find("echo"), std::string::npos);
  // The closing corner must be drawn even though the input has no closing fence.
  EXPECT_TRUE(out.ends_with("╰─\x1b[0m\n\n")) << out;
}

TEST(CodeBlocks, NestedFencesStayInsideTheOuterBlock) {
  std::string out = render("```markdown\n```python\nprint(1)\n```\n```\n", kNoColor);
  // Taken literally, the first bare fence would close the outer block and leave the last one to
  // open a new block. The expected text keeps both inner fences as code and draws a single frame.
  EXPECT_EQ(out, "\x1b[m\x1b[1m╭─ markdown\x1b[0m\n```python\nprint(1)\n```\n\x1b[m\x1b[1m╰─\x1b[0m\n\n");
}

TEST(NoColor, CodeHasNoColourAndHeadingsKeepBold) {
  std::string out = render("# T\n\n```python\ndef f(): pass\n```\n", kNoColor);
  // Leaving out colour does not mean leaving out escape sequences: bold and resets remain, while
  // the code itself comes out as plain text.
  EXPECT_EQ(out, "\x1b[m\x1b[1mT\x1b[0m\n\n\x1b[m\x1b[1m╭─ python\x1b[0m\ndef f(): pass\n\x1b[m\x1b[1m╰─\x1b[0m\n\n");
  EXPECT_EQ(TerminalRenderer(kNoColor).color_depth(), ColorDepth::NoColor);
}

// Escape sequences and controls in the model's text reach the terminal only
// in their visible forms, wherever they stand; the renderer's own styling
// stays as it was.
TEST(Neutralised, ModelTextCarriesNoControlSequences) {
  struct Case {
    const char* name;
    std::string markdown;
    std::string expected;
  };
  // ESC and BEL turn into their control pictures, U+241B and U+2407, while C1 and bidi characters
  // are spelled out as <U+009B> or <U+202E>. Some literals are split because a hex escape swallows
  // every hex digit after it, so "\x9b31m" would not mean 0x9b followed by "31m".
  const Case cases[] = {
      {"title and clear screen", "hi \x1b]0;owned\x07 \x1b[2J", "hi \u241b]0;owned\u2407 \u241b[2J\n\n"},
      {"C1 CSI and bidi override", "a\xc2\x9b" "31m b\u202e", "a<U+009B>31m b<U+202E>\n\n"},
      {"inside strong text", "**\x1b[5mx**", "\x1b[38;5;11m\x1b[1m\u241b[5mx\x1b[0m\n\n"},
      {"inside inline code", "`\x1b[2J`", "\x1b[38;5;10m`\u241b[2J`\x1b[39m\n\n"},
      {"inside a link", "[a\x07" "b](x\x07y)", "\x1b[38;5;12m\x1b[4m[a\u2407b](x\u2407y)\x1b[0m\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.markdown), c.expected);
  }
  // In a code block, with colour or without.
  for (const auto* env : {&kAnsi256, &kNoColor}) {
    // Here 0x9b stands alone and is not valid UTF-8, unlike the encoded form in the cases above.
    // The checks look only at the ESC sequence, which must be gone in its raw form and present in
    // its visible one.
    const std::string out = render("```\n\x1b[2J\x9b\n```\n", *env);
    EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
    EXPECT_NE(out.find("\u241b[2J"), std::string::npos);
  }
}

TEST(NoColor, InlineColoursBecomeEmptySequences) {
  // The colour parameter is left empty instead of the sequence being dropped, so "\x1b[m" stands
  // where a colour would. Terminals read that as a reset.
  EXPECT_EQ(render("`x` *e*", kNoColor), "\x1b[m`x`\x1b[39m \x1b[m\x1b[3me\x1b[0m\n\n");
}

// Many code blocks in one document are highlighted on several threads; the
// result must be the same as rendering each block alone.
TEST(CodeBlocks, LongDocumentsMatchBlockByBlockRendering) {
  std::string block = "```cpp\nint main() { return 0; } // done\n```\n\n";
  std::string text = "Text *between* blocks.\n\n";
  std::string one = render(block + text);
  std::string doc;
  std::string expected;
  // Both pieces end in a blank line, so repeated copies cannot merge into one paragraph, and the
  // output of the whole is the output of one copy repeated. The loop stops at the first copy that
  // reaches 80 KiB.
  while (doc.size() < 80 * 1024) {
    doc += block + text;
    expected += one;
  }
  EXPECT_EQ(render(doc), expected);
  std::string single = render(block + text, kTrueColor);
  std::string all;
  // The expected text consists of whole copies of `one`, so dividing the sizes gives back the
  // number of repetitions in the document.
  for (std::size_t n = 0; n < expected.size() / one.size(); ++n) all += single;
  EXPECT_EQ(render(doc, kTrueColor), all);
}

// The cases follow the order of the rules. A non-empty first value turns colour off, and so does a
// terminal name that is unset, empty or "dumb", even with "truecolor" set. Next, "truecolor" or
// "24bit" selects true colour but "TrueColor" does not, as case counts. "xterm-direct" gets true
// colour by name, and other names fall back to 256 colours, even "vt100".
TEST(ColorDepthDetection, FirstMatchingRuleWins) {
  struct {
    RenderEnvironment env;
    ColorDepth expected;
  } cases[] = {
      {{std::string("1"), std::string("xterm-256color"), std::string("truecolor")}, ColorDepth::NoColor},
      {{std::string(""), std::string("xterm-256color"), std::nullopt}, ColorDepth::Ansi256},  // empty = unset
      {{std::nullopt, std::nullopt, std::string("truecolor")}, ColorDepth::NoColor},
      {{std::nullopt, std::string(""), std::nullopt}, ColorDepth::NoColor},
      {{std::nullopt, std::string("dumb"), std::string("truecolor")}, ColorDepth::NoColor},
      {{std::nullopt, std::string("xterm"), std::string("truecolor")}, ColorDepth::TrueColor},
      {{std::nullopt, std::string("xterm"), std::string("24bit")}, ColorDepth::TrueColor},
      {{std::nullopt, std::string("xterm"), std::string("TrueColor")}, ColorDepth::Ansi256},
      {{std::nullopt, std::string("xterm-direct"), std::nullopt}, ColorDepth::TrueColor},
      {{std::nullopt, std::string("xterm-256color"), std::nullopt}, ColorDepth::Ansi256},
      {{std::nullopt, std::string("vt100"), std::nullopt}, ColorDepth::Ansi256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_color_depth(c.env), c.expected)
        << (c.env.term ? *c.env.term : "<unset>") << " / " << (c.env.colorterm ? *c.env.colorterm : "<unset>");
  }
}

TEST(Fences, NormalizeLengthensTheOuterFence) {
  // The outer pair becomes one character longer than the longest fence inside it, so inner fences
  // of three make it four.
  EXPECT_EQ(normalize_nested_fences("```markdown\n```python\nprint(1)\n```\n```"),
            "````markdown\n```python\nprint(1)\n```\n````");
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"no fences\n", "no fences\n"},
      {"```\na\n```\n", "```\na\n```\n"},                          // plain pair: unchanged
      {"~~~md\r\n~~~py\r\nx\r\n~~~\r\n~~~\r\n", "~~~~md\r\n~~~py\r\nx\r\n~~~\r\n~~~~\r\n"},
      {"  ```md\n````py\nx\n````\n  ```\n", "  `````md\n````py\nx\n````\n  `````\n"},
      // Inner fences count whatever their character.
      {"```md\n~~~py\nx\n~~~\n```\n", "````md\n~~~py\nx\n~~~\n````\n"},
      {"    ```md\n```\n", "    ```md\n```\n"},                          // 4 spaces: no fence
      {"```md\n``` `x`\n```\n", "```md\n``` `x`\n```\n"},                // backtick in info
  };
  // In the indented case the inner fence has four backticks, so the outer pair of three grows to
  // five. Indentation and CRLF line ends must come through unchanged.
  for (const auto& c : cases) EXPECT_EQ(normalize_nested_fences(c.in), c.out) << c.in;
}

TEST(Metrics, VisibleWidth) {
  EXPECT_EQ(visible_width("\x1b[1mab\x1b[0m"), 2u);
  // The same text is six bytes long in UTF-8, so neither bytes nor characters would give the right
  // answer.
  EXPECT_EQ(visible_width("日本"), 4u);  // terminal cells: wide characters take two
  EXPECT_EQ(visible_width("\x1b[38;5;12mx\x1b[39m"), 1u);
  EXPECT_EQ(visible_width("\x1b" "ab"), 2u);  // lone ESC drops only itself
  EXPECT_EQ(visible_width(""), 0u);
}

TEST(Metrics, TokenBudget) {
  struct {
    const char* prompt;
    std::optional<std::uint32_t> budget;
  } cases[] = {
      {"+20k", 20000u},
      {"do it +10k.", 10000u},
      {"+1.5m", 1500000u},
      {"+2b", 2000000000u},
      {"+5B!", 4294967295u},
      {"+2e3k", 2000000u},
      {"+0k", std::nullopt},
      {"20k", std::nullopt},
      {"+10x", std::nullopt},
      {"+5é", std::nullopt},
      {"+k", std::nullopt},
      {"+0x10k", std::nullopt},
      {"+-5k", std::nullopt},
      {"first +abck then +3k", 3000u},
      {"", std::nullopt},
  };
  // An amount needs a plus sign, a number and a unit in either case; "+2e3k" is 2 * 1000 * 1000.
  // Five billion does not fit in 32 bits and is held at 4294967295. Punctuation may follow the
  // unit, zero counts as no budget, and a failed candidate such as "+abck" does not end the
  // search.
  for (const auto& c : cases) EXPECT_EQ(parse_token_budget(c.prompt), c.budget) << c.prompt;
}

TEST(Metrics, CompactTokens) {
  struct {
    std::uint32_t n;
    const char* text;
  } cases[] = {{0, "0"}, {999, "999"}, {1000, "1.0k"}, {1500, "1.5k"}, {999999, "1000.0k"}, {1200000, "1.2M"}};
  // The unit is chosen before rounding: 999999 is still below a million, so it is shown in
  // thousands, and 999.999 rounds up to "1000.0k".
  for (const auto& c : cases) EXPECT_EQ(format_compact_tokens(c.n), c.text) << c.n;
}

TEST(Tables, FinishRowDropsEmptyRows) {
  TableState t;
  t.in_table_head = true;
  t.current_row = {"h"};
  t.finish_row();
  t.in_table_head = false;
  // The first call moved "h" into the headers and left current_row empty, so there is nothing to
  // store. Without the drop, the row count checked below would be 2.
  t.finish_row();  // empty: dropped
  t.current_row = {"b"};
  t.finish_row();
  EXPECT_EQ(t.headers, std::vector<std::string>{"h"});
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0], std::vector<std::string>{"b"});
  EXPECT_TRUE(t.current_row.empty());
}

TEST(Tables, BodyWithoutHeader) {
  TerminalRenderer r(kNoColor);
  TableState t;
  t.rows = {{"a", "b"}, {"ccc"}};
  // With no headers there is no rule line either, and the number of columns comes from the longest
  // row. The result has no newline at its end.
  EXPECT_EQ(r.render_table(t), "\x1b[m│\x1b[39m a   \x1b[m│\x1b[39m b \x1b[m│\x1b[39m\n"
                               "\x1b[m│\x1b[39m ccc \x1b[m│\x1b[39m   \x1b[m│\x1b[39m");
}

// Prose gets its dashes and ellipses; what a user copies keeps its bytes.
TEST(SmartPunctuation, ProseOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"wait -- really", "wait \u2013 really"},
      {"wait --- really", "wait \u2014 really"},
      {"and so...", "and so\u2026"},
      {"well ... then", "well \u2026 then"},
      {"pass --verbose, or -k name... now", "pass --verbose, or -k name... now"},
      {"It's \"quick\"", "It's \"quick\""},
      {"run a--b or x --", "run a--b or x --"},
      {"see src/a... and v1.2...", "see src/a... and v1.2..."},
      {"flags: -- then", "flags: \u2013 then"},
      {"the end....", "the end...."},
  };
  // A dash needs a space on both sides, so "a--b" and the "--" at the very end stay as typed.
  // Straight quotes stay straight, dots after a path or a version number are kept, and a run of
  // four dots is not an ellipsis.
  for (const auto& [in, out] : cases) EXPECT_EQ(smart_punctuation(in), out) << in;
}

}  // namespace
}  // namespace velq::render
