// The terminal Markdown renderer: Markdown text in, one string of terminal
// text with ANSI styling out. Headings, emphasis, links, lists, block quotes,
// tables with box-drawing borders and fenced code blocks highlighted on a
// grey background. No wrapping and no truncation: the terminal wraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velq::render {

enum class ColorDepth { NoColor, Ansi256, TrueColor };

std::string_view to_string(ColorDepth depth);

// The variables that choose the colour depth. A variable that is unset or not
// valid UTF-8 is nullopt.
struct RenderEnvironment {
  std::optional<std::string> no_color;
  std::optional<std::string> term;
  std::optional<std::string> colorterm;

  static RenderEnvironment from_process();
};

// NO_COLOR (non-empty) or a missing/"dumb" TERM: no colour; COLORTERM
// "truecolor"/"24bit" or a TERM ending in "-direct": 24-bit; else 256 colours.
ColorDepth detect_color_depth(const RenderEnvironment& env);

// Foreground colour of each Markdown element, as a 256-colour palette index.
struct ColorTheme {
  std::uint8_t heading = 14;
  std::uint8_t emphasis = 13;
  std::uint8_t strong = 11;
  std::uint8_t inline_code = 10;
  std::uint8_t link = 12;
  std::uint8_t quote = 8;
  std::uint8_t table_border = 6;
  std::uint8_t code_block_border = 8;
};

struct TableState {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> current_row;
  std::string current_cell;
  bool in_table_head = false;

  // Moves a non-empty current row into the header (inside the table head) or
  // the body; an empty row is dropped.
  void finish_row();
};

class TerminalRenderer {
 public:
  // Reads NO_COLOR, TERM and COLORTERM of this process.
  TerminalRenderer();
  // Uses the given variables instead of the process's.
  explicit TerminalRenderer(const RenderEnvironment& env);

  // Control characters, escape sequences, C1 and bidi controls in the text
  // are shown in their visible forms (render/neutralize.h).
  std::string render_markdown(std::string_view markdown) const;

  // Code highlighted for the renderer's depth, each line on the code
  // background; `language` is a fence language or a file extension.
  std::string highlight_code(std::string_view code, std::string_view language) const;

  static std::string apply_code_block_background(ColorDepth depth, std::string_view line);

  std::string render_table(const TableState& table) const;
  std::string render_table_row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths,
                               bool header) const;

  ColorDepth color_depth() const { return depth_; }
  const ColorTheme& color_theme() const { return theme_; }

 private:
  friend class MarkdownWalker;

  // A styled span: colour sequence, attribute sequences, text, reset.
  void write_span(std::string& out, std::string_view text, std::optional<std::uint8_t> color, bool bold,
                  bool italic, bool underline) const;

  ColorTheme theme_;
  ColorDepth depth_ = ColorDepth::Ansi256;
  bool no_color_sequences_ = false;  // NO_COLOR: colour sequences as "\x1b[m"
};

// The pre-pass of render_markdown: lengthens the fences of a fenced block
// that contains fences as long as its own, so the inner ones do not close it.
std::string normalize_nested_fences(std::string_view markdown);

// Typographic punctuation for prose only: " -- " and " --- " between blanks
// become an en and an em dash, and "..." ending a plain word (or standing
// alone) an ellipsis. Quotes, apostrophes, flags ("--verbose", "-k
// name..."), and anything with a digit, slash, dot or underscore in it stay
// as written, so what a user copies from an answer still works.
std::string smart_punctuation(std::string_view text);

// Terminal cells a text takes: escape sequences removed, a wide character
// (CJK, most emoji) counts 2, so table columns line up on the screen.
std::size_t visible_width(std::string_view text);

// A token budget written in a prompt as "+20k", "+1.5m" or "+2b".
std::optional<std::uint32_t> parse_token_budget(std::string_view prompt);

// "999", "1.5k", "1.2M".
std::string format_compact_tokens(std::uint32_t count);

}  // namespace velq::render
