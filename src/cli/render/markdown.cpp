/*
 * Renders Markdown as styled terminal text. render_markdown hands the text to a MarkdownWalker,
 * which neutralizes it, repairs nested fences, parses it with cmark-gfm and turns the node events
 * into output, using the renderer's colours and span writer. Code blocks are set aside during the
 * walk, highlighted afterwards and spliced in at recorded offsets; tables are collected cell by
 * cell and laid out when they end. Colour depth is settled when the renderer is constructed. The
 * helpers for visible width, smart punctuation and token budgets work on plain strings and keep no
 * state.
 */
#include "cli/render/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cli/render/highlight.h"
#include "cli/render/neutralize.h"
#include "cli/render/tool_format.h"
#include "cli/render/tool_result.h"
#include "support/text.h"
#include "support/text_cells.h"
#include "support/thread_name.h"

namespace velq::render {

namespace {

// A value that is not valid UTF-8 is treated as if the variable were not set.
std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!support::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

// The process's NO_COLOR decision for colour sequences, read once.
bool process_no_color() {
  // Held in a static, so a change to the variable after the first call has no effect here, while
  // the colour depth is detected anew for each default-constructed renderer.
  static const bool value = non_empty(read_env("NO_COLOR"));
  return value;
}

// Digits come out lowest first into the buffer and are copied back in reverse. The do loop runs at
// least once, so zero gives "0".
void append_uint(std::string& out, unsigned v) {
  char buf[12];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out += buf[--n];
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ---------------------------------------------------------------------------
// Fence normalisation.

struct FenceLine {
  std::size_t marker_len = 0;
  std::size_t indent = 0;
  char fence_char = '`';
  // A fence with an info string can only open a block; a bare one may open or close.
  bool has_info = false;
};

// Recognises a line of at least three backticks or tildes, indented by at most three spaces, as
// CommonMark does; four spaces would make it indented code. Trailing line feeds and carriage
// returns are removed first, so that a CRLF ending is not taken for an info string.
std::optional<FenceLine> parse_fence_line(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t indent = 0;
  while (indent < line.size() && line[indent] == ' ') ++indent;
  if (indent > 3 || indent >= line.size()) return std::nullopt;
  char c = line[indent];
  if (c != '`' && c != '~') return std::nullopt;
  std::size_t run = 0;
  while (indent + run < line.size() && line[indent + run] == c) ++run;
  if (run < 3) return std::nullopt;
  std::string_view info = line.substr(indent + run);
  // A backtick after the run means inline code, as in "```x```", and not a fence. Tilde fences
  // have no such limit.
  if (c == '`' && info.find('`') != std::string_view::npos) return std::nullopt;
  return FenceLine{run, indent, c, !support::text::trim_unicode_ws(info).empty()};
}

}  // namespace

// Lengthens an outer fence that holds fences at least as long as itself, since the parser would
// otherwise close it at the first inner closing line. Example: "```md", "```rust", "```", "```".
// The third line closes the second with nothing between them; the fourth closes the first, finds
// an inner length of 3, and both outer lines become four backticks. Text without fences, or
// without such nesting, comes back unchanged.
std::string normalize_nested_fences(std::string_view markdown) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < markdown.size();) {
    std::size_t nl = markdown.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? markdown.size() : nl + 1;
    lines.push_back(markdown.substr(start, end - start));
    start = end;
  }
  std::vector<std::optional<FenceLine>> fences(lines.size());
  bool any = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    fences[i] = parse_fence_line(lines[i]);
    any = any || fences[i].has_value();
  }
  if (!any) return std::string(markdown);

  struct Rewrite {
    std::size_t len;
  };
  std::vector<std::optional<Rewrite>> rewrites(lines.size());
  std::vector<std::size_t> stack;  // line indices of open fences
  bool rewritten = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!fences[i]) continue;
    const FenceLine& f = *fences[i];
    // A bare fence closes the innermost open one if it has the same character and is at least as
    // long. If it does not match, it falls through and is pushed as a new opening fence.
    if (!f.has_info && !stack.empty()) {
      const FenceLine& top = *fences[stack.back()];
      if (top.fence_char == f.fence_char && f.marker_len >= top.marker_len) {
        std::size_t open = stack.back();
        stack.pop_back();
        std::size_t inner = 0;
        // Looks at the fence lines of both characters strictly between the pair, using the lengths
        // they had in the input.
        for (std::size_t k = open + 1; k < i; ++k) {
          if (fences[k]) inner = std::max(inner, fences[k]->marker_len);
        }
        if (inner >= top.marker_len) {
          rewrites[open] = Rewrite{inner + 1};
          rewrites[i] = Rewrite{inner + 1};
          rewritten = true;
        }
        continue;
      }
    }
    stack.push_back(i);
  }
  if (!rewritten) return std::string(markdown);

  std::string out;
  out.reserve(markdown.size() + 16);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!rewrites[i]) {
      out += lines[i];
      continue;
    }
    std::string_view line = lines[i];
    // Separates the line ending from the content, so the rebuilt fence keeps its info string and
    // its original LF or CRLF.
    std::size_t content_end = line.size();
    while (content_end > 0 && line[content_end - 1] == '\n') --content_end;
    while (content_end > 0 && line[content_end - 1] == '\r') --content_end;
    const FenceLine& f = *fences[i];
    out.append(f.indent, ' ');
    out.append(rewrites[i]->len, f.fence_char);
    out += line.substr(f.indent + f.marker_len, content_end - f.indent - f.marker_len);
    out += line.substr(content_end);
  }
  return out;
}

// Counts terminal cells and not bytes, so that styled cells line up in tables. A sequence that
// starts with ESC and "[" is skipped through its first letter: "\x1b[1mab\x1b[0m" measures 2. A
// sequence cut off by the end of the text ends the count.
std::size_t visible_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      if (i + 1 < text.size() && text[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
        i = std::min(j + 1, text.size());
      } else {
        ++i;  // a lone ESC is dropped; what follows it counts
      }
      continue;
    }
    auto d = support::text::decode_utf8(text.substr(i));
    // A byte that does not decode counts as one cell, and the step below is at least one byte, so
    // the loop moves on over malformed input.
    width += d.scalar ? support::text::cell_width(*d.scalar) : 1;
    i += std::max<std::size_t>(d.length, 1);
  }
  return width;
}

// Finds the first word such as "+500k" or "+1.5M." and returns it as a number, here 500000 and
// 1500000. Words are split at Unicode white space, and sentence marks at a word's end are dropped.
// A word that does not parse is passed over and the search goes on, so an ordinary "+1" earlier in
// the prompt does no harm.
std::optional<std::uint32_t> parse_token_budget(std::string_view prompt) {
  using support::text::decode_utf8;
  using support::text::is_unicode_whitespace;
  auto budget_of = [](std::string_view word) -> std::optional<std::uint32_t> {
    while (!word.empty() && (word.back() == '.' || word.back() == '!' || word.back() == '?')) word.remove_suffix(1);
    if (word.empty() || word.front() != '+' || support::text::char_count(word) < 2) return std::nullopt;
    char unit = word.back();
    double scale = 0;
    switch (unit) {
      case 'k': case 'K': scale = 1e3; break;
      case 'm': case 'M': scale = 1e6; break;
      case 'b': case 'B': scale = 1e9; break;
      default: return std::nullopt;  // also the last byte of a non-ASCII character
    }
    std::string number(word.substr(1, word.size() - 2));
    if (number.empty()) return std::nullopt;
    // A plain decimal number as a float parser reads one: digits, sign, point
    // and exponent, or inf/nan; no hex forms, no white space.
    std::string lower = support::text::to_ascii_lower(number);
    std::string_view body = lower;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    bool special = body == "inf" || body == "infinity" || body == "nan";
    // strtod also accepts hex forms and leading white space, so the characters are checked before
    // it is called.
    if (!special && lower.find_first_not_of("0123456789.e+-") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(number.c_str(), &end);
    // The whole number must be consumed: "1e" stops after the "1" and is rejected.
    if (end != number.c_str() + number.size()) return std::nullopt;
    double total = value * scale;
    // NaN has to go before the clamp and the cast, as converting it to an integer is undefined.
    if (std::isnan(total)) return std::nullopt;
    // Clamping keeps the cast in range: "+9b" becomes 4294967295, and so does an infinite value.
    // Negative amounts become 0 and, like fractions below one token such as "+0.0001k", are then
    // refused as no budget.
    total = std::clamp(total, 0.0, 4294967295.0);
    auto result = static_cast<std::uint32_t>(total);
    if (result == 0) return std::nullopt;
    return result;
  };
  std::size_t i = 0;
  while (i < prompt.size()) {
    // Skip white space, then take one word.
    while (i < prompt.size()) {
      auto d = decode_utf8(prompt.substr(i));
      if (!d.scalar || !is_unicode_whitespace(*d.scalar)) break;
      i += d.length;
    }
    std::size_t start = i;
    while (i < prompt.size()) {
      auto d = decode_utf8(prompt.substr(i));
      if (d.scalar && is_unicode_whitespace(*d.scalar)) break;
      i += std::max<std::size_t>(d.length, 1);
    }
    if (i > start) {
      if (auto b = budget_of(prompt.substr(start, i - start))) return b;
    }
  }
  return std::nullopt;
}

// Gives 999 as "999", 1500 as "1.5k" and 1234567 as "1.2M".
std::string format_compact_tokens(std::uint32_t count) {
  if (count < 1000) return fmt::format("{}", count);
  if (count < 1000000) return fmt::format("{:.1f}k", count / 1000.0);
  return fmt::format("{:.1f}M", count / 1000000.0);
}

std::string_view to_string(ColorDepth depth) {
  switch (depth) {
    case ColorDepth::NoColor: return "none";
    case ColorDepth::Ansi256: return "256";
    case ColorDepth::TrueColor: return "truecolor";
  }
  // Reached only if the value is outside the enumerators, since the switch covers them without a
  // default.
  return "256";
}

RenderEnvironment RenderEnvironment::from_process() {
  return RenderEnvironment{read_env("NO_COLOR"), read_env("TERM"), read_env("COLORTERM")};
}

// The order of the tests is the precedence. A non-empty NO_COLOR wins over everything, and a
// missing, empty or "dumb" TERM rules colour out even when COLORTERM says "truecolor". What
// remains is 256 colours unless COLORTERM or a "-direct" TERM suffix promises more.
ColorDepth detect_color_depth(const RenderEnvironment& env) {
  if (non_empty(env.no_color)) return ColorDepth::NoColor;
  if (!env.term || env.term->empty() || *env.term == "dumb") return ColorDepth::NoColor;
  if (env.colorterm && (*env.colorterm == "truecolor" || *env.colorterm == "24bit")) return ColorDepth::TrueColor;
  if (ends_with(*env.term, "-direct")) return ColorDepth::TrueColor;
  return ColorDepth::Ansi256;
}

// Files the collected row as header or body row according to in_table_head, so it has to run
// before that flag is cleared. A row without cells is ignored. The clear at the end gives the
// moved-from vector a known state for the next row.
void TableState::finish_row() {
  if (current_row.empty()) return;
  if (in_table_head) {
    headers = std::move(current_row);
  } else {
    rows.push_back(std::move(current_row));
  }
  current_row.clear();
}

TerminalRenderer::TerminalRenderer()
    : depth_(detect_color_depth(RenderEnvironment::from_process())), no_color_sequences_(process_no_color()) {}

// Takes both decisions from the given environment, without the cached process value the default
// constructor uses.
TerminalRenderer::TerminalRenderer(const RenderEnvironment& env)
    : depth_(detect_color_depth(env)), no_color_sequences_(non_empty(env.no_color)) {}

// Writes the colour, then the attributes, the text and a closing sequence. With bold, italic or
// underline the span ends in a full reset, which also ends styling opened outside it; with a
// colour alone it restores just the default foreground. Unstyled text is appended as it is.
void TerminalRenderer::write_span(std::string& out, std::string_view text, std::optional<std::uint8_t> color,
                                  bool bold, bool italic, bool underline) const {
  if (color) {
    if (no_color_sequences_) {
      out += "\x1b[m";
    } else {
      out += "\x1b[38;5;";
      append_uint(out, *color);
      out += 'm';
    }
  }
  if (bold) out += "\x1b[1m";
  if (italic) out += "\x1b[3m";
  if (underline) out += "\x1b[4m";
  out += text;
  if (bold || italic || underline) {
    out += "\x1b[0m";
  } else if (color) {
    out += "\x1b[39m";
  }
}

// Gives one line of code its background. A full reset inside the line would end the background
// too, so each "\x1b[0m" is replaced by a reset that sets it again at once. The line feed is put
// back after the final reset, which keeps the background from running into the next line.
std::string TerminalRenderer::apply_code_block_background(ColorDepth depth, std::string_view line) {
  if (depth == ColorDepth::NoColor) return std::string(line);
  std::string_view text = line;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  bool had_newline = text.size() != line.size();
  std::string out;
  out.reserve(text.size() + 32);
  out += "\x1b[48;5;236m";
  constexpr std::string_view reset = "\x1b[0m";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t hit = text.find(reset, i);
    if (hit == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, hit - i);
    out += "\x1b[0;48;5;236m";
    i = hit + reset.size();
  }
  out += "\x1b[0m";
  if (had_newline) out += '\n';
  return out;
}

// Highlights code line by line with one highlighter. The lines must go in from first to last,
// because highlight_line expects the next line of the same code. A line that cannot be highlighted
// is kept raw but still gets the background. Without colour the code is returned unchanged.
std::string TerminalRenderer::highlight_code(std::string_view code, std::string_view language) const {
  if (depth_ == ColorDepth::NoColor) return std::string(code);
  CodeHighlighter highlighter(language);
  std::vector<HighlightRegion> regions;
  std::string out;
  out.reserve(code.size() * 3);
  std::string line_out;
  for (std::size_t start = 0; start < code.size();) {
    std::size_t nl = code.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? code.size() : nl + 1;
    std::string_view line = code.substr(start, end - start);
    start = end;
    line_out.clear();
    if (!highlighter.highlight_line(line, regions)) {
      line_out.assign(line);
    } else {
      std::size_t from = 0;
      for (const auto& r : regions) {
        // A region stores just its end, as an offset into the line; it starts where the previous
        // one stopped.
        std::string_view piece = line.substr(from, r.end - from);
        from = r.end;
        // The 256-colour form resets after each piece, and apply_code_block_background restores
        // the background there. The true-colour form lets the next colour replace the last and
        // relies on the reset at the end of the line.
        if (depth_ == ColorDepth::Ansi256) {
          line_out += "\x1b[38;5;";
          append_uint(line_out, theme::ansi256_index(r.color));
          line_out += 'm';
          line_out += piece;
          line_out += "\x1b[0m";
        } else {
          line_out += "\x1b[38;2;";
          append_uint(line_out, r.color.r);
          line_out += ';';
          append_uint(line_out, r.color.g);
          line_out += ';';
          append_uint(line_out, r.color.b);
          line_out += 'm';
          line_out += piece;
        }
      }
      // The line feed stays outside the coloured regions.
      line_out += line.substr(from);
    }
    out += apply_code_block_background(depth_, line_out);
  }
  return out;
}

// Draws one row with a border before the first cell and after each column. Cells missing from a
// short row are drawn empty, so the right border stays in place.
std::string TerminalRenderer::render_table_row(const std::vector<std::string>& cells,
                                               const std::vector<std::size_t>& widths, bool header) const {
  std::string out;
  write_span(out, "│", theme_.table_border, false, false, false);
  static const std::string empty;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    const std::string& cell = c < cells.size() ? cells[c] : empty;
    out += ' ';
    if (header) {
      write_span(out, cell, theme_.heading, true, false, false);
    } else {
      out += cell;
    }
    std::size_t w = visible_width(cell);
    // Padding is worked out from visible cells, with one more space before the border. A cell
    // wider than its column still gets that one space instead of wrapping the unsigned
    // subtraction.
    std::size_t pad = widths[c] >= w ? widths[c] - w + 1 : 1;
    out.append(pad, ' ');
    write_span(out, "│", theme_.table_border, false, false, false);
  }
  return out;
}

// Lays the table out at its natural width: the widest cell of a column, header included, sets that
// column's width. The column count comes from the longest row. The result has no trailing line
// feed; the caller adds the spacing.
std::string TerminalRenderer::render_table(const TableState& table) const {
  std::vector<const std::vector<std::string>*> measured;
  if (!table.headers.empty()) measured.push_back(&table.headers);
  for (const auto& row : table.rows) measured.push_back(&row);
  std::size_t columns = 0;
  for (const auto* row : measured) columns = std::max(columns, row->size());
  std::vector<std::size_t> widths(columns, 0);
  for (const auto* row : measured) {
    for (std::size_t c = 0; c < row->size(); ++c) widths[c] = std::max(widths[c], visible_width((*row)[c]));
  }
  std::string out;
  if (!table.headers.empty()) {
    out += render_table_row(table.headers, widths, true);
    out += '\n';
    write_span(out, "│", theme_.table_border, false, false, false);
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) write_span(out, "┼", theme_.table_border, false, false, false);
      // Two more than the column width, for the space on either side of a cell.
      for (std::size_t k = 0; k < widths[c] + 2; ++k) out += "─";
    }
    write_span(out, "│", theme_.table_border, false, false, false);
    if (!table.rows.empty()) out += '\n';
  }
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    if (r > 0) out += '\n';
    out += render_table_row(table.rows[r], widths, false);
  }
  return out;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// A word that is prose: letters only (any non-ASCII byte counts as one),
// apostrophes and hyphens inside allowed; never a flag.
bool plain_word(std::string_view word) {
  // Flags begin with a hyphen, so they are turned away here although hyphens are accepted inside a
  // word.
  if (word.empty() || word.front() == '-') return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'' || c == '-';
  });
}

// The whitespace-delimited word before `end` (exclusive) and where it starts.
std::string_view word_before(std::string_view text, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && !is_blank(text[start - 1])) --start;
  return text.substr(start, end - start);
}

}  // namespace

// Turns "a -- b" into an en dash, "a --- b" into an em dash and "wait..." into an ellipsis, and
// leaves text that may be a command alone. A dash run needs white space on both sides, so
// "--verbose" and a run at the start or end of the text stay. For an ellipsis the end of the text
// counts as white space. Longer runs of dots stay: in "wait...." the first three are followed by a
// dot, and the last three come after "wait.", which is no plain word.
std::string smart_punctuation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const bool after_blank = i > 0 && is_blank(text[i - 1]);
    if (text[i] == '-' && after_blank) {
      std::size_t run = 0;
      while (i + run < text.size() && text[i + run] == '-') ++run;
      const bool before_blank = i + run < text.size() && is_blank(text[i + run]);
      if (before_blank && (run == 2 || run == 3)) {
        out += run == 2 ? "\u2013" : "\u2014";
        i += run;
        continue;
      }
      // Copies the whole run at once, so that its later hyphens are not examined again.
      out.append(text.substr(i, run));
      i += run;
      continue;
    }
    if (text.substr(i, 3) == "..." && (i + 3 == text.size() || is_blank(text[i + 3])) &&
        (i + 3 >= text.size() || text.substr(i + 3, 1) != ".")) {
      // "word..." or a lone "...", where neither this word nor the one
      // before it is a flag (its argument would be "-k name...").
      const std::string_view word = word_before(text, i);
      std::size_t prev_end = i - word.size();
      while (prev_end > 0 && is_blank(text[prev_end - 1])) --prev_end;
      const std::string_view previous = word_before(text, prev_end);
      const bool lone = word.empty() && (i == 0 || after_blank);
      // "-k" and "--name" count as flags; a lone "-" or a bare "--" does not.
      const bool after_flag =
          previous.size() > 1 && previous.front() == '-' && previous.find_first_not_of('-') != std::string_view::npos;
      if ((lone || plain_word(word)) && !after_flag) {
        out += "\u2026";
        i += 3;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The walk over cmark-gfm's events.

namespace {

cmark_parser* new_parser() {
  static std::once_flag once;
  // The registration is global to the process, so call_once guards it against renderers running on
  // several threads.
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // Footnotes are the parser's other extension; bare URLs stay plain text
  // (no autolink extension). Its smart punctuation would rewrite flags and
  // quotes a user copies ("--verbose"), so text nodes get our own, which
  // leaves those alone.
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_FOOTNOTES | CMARK_OPT_UNSAFE);
  // An extension that is not found is skipped, and its syntax then stays ordinary text.
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, ext);
    }
  }
  return parser;
}

// The node types of the extensions are assigned at run time and cannot be case labels, so the walk
// recognises them by type string. A task item has the type of a list item and the string
// "tasklist", which is why it is still handled in the item case.
bool type_is(cmark_node* node, const char* name) {
  const char* t = cmark_node_get_type_string(node);
  return t && std::strcmp(t, name) == 0;
}

std::string_view literal(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s ? std::string_view(s) : std::string_view();
}

}  // namespace

// Holds the state of one walk: output so far, open lists, quotes and links, emphasis depths and
// the table being collected. enter and exit are called in document order and must balance, because
// a counter or stack changed in one is restored in the other. Use a new walker for each document,
// as run moves its output away and does not reset the state. It keeps a reference to the renderer,
// which has to outlive it.
class MarkdownWalker {
 public:
  explicit MarkdownWalker(const TerminalRenderer& r) : r_(r) {}

  std::string run(std::string_view markdown) {
    // The model's text is made visible before it is parsed: an escape
    // sequence or a bidi control it holds must not reach the terminal, and
    // the styling added below comes after this step, so it is untouched.
    std::string text = normalize_nested_fences(neutralize(markdown));
    cmark_parser* parser = new_parser();
    cmark_parser_feed(parser, text.data(), text.size());
    cmark_node* doc = cmark_parser_finish(parser);
    cmark_iter* iter = cmark_iter_new(doc);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter);
      if (ev == CMARK_EVENT_ENTER) {
        enter(node);
      } else if (ev == CMARK_EVENT_EXIT) {
        exit(node);
      }
    }
    // The iterator refers to the tree and is freed before it. After this, pointers into nodes are
    // dead, so whatever splice_code_blocks needs must have been copied.
    cmark_iter_free(iter);
    cmark_node_free(doc);
    cmark_parser_free(parser);
    return splice_code_blocks();
  }

 private:
  struct ListKind {
    bool ordered = false;
    // The number that the next item of an ordered list will get.
    std::uint64_t next = 1;
  };
  struct LinkState {
    std::string destination;
    std::string text;
  };

  // Picks where inline output goes: the innermost open link first, then the current table cell,
  // then the document. Links come first so that a link inside a cell gathers its own text before
  // the finished form is added to the cell. The reference must be fetched again after a link or
  // table opens or closes.
  std::string& sink() {
    if (!links_.empty()) return links_.back().text;
    if (table_) return table_->current_cell;
    return out_;
  }

  void span(std::string& to, std::string_view text, std::optional<std::uint8_t> color, bool bold, bool italic,
            bool underline) {
    r_.write_span(to, text, color, bold, italic, underline);
  }

  // A block inside a list item starts on a line of its own rather than run
  // onto the item's text.
  void own_line_in_list(cmark_node* node) {
    if (lists_.empty() || out_.empty() || out_.back() == '\n') return;
    cmark_node* parent = cmark_node_parent(node);
    // The first paragraph of an item is the exception: it continues the line that already holds
    // the marker.
    if (parent && cmark_node_get_type(parent) == CMARK_NODE_ITEM && cmark_node_first_child(parent) == node &&
        cmark_node_get_type(node) == CMARK_NODE_PARAGRAPH)
      return;
    out_ += '\n';
  }

  // The bar of each open quote, at the start of every line inside quotes.
  void quote_bars(std::string& to) {
    for (unsigned i = 0; i < quote_; ++i) span(to, "│ ", r_.theme_.quote, false, false, false);
  }
  bool at_line_start() const { return out_.empty() || out_.back() == '\n'; }

  // Terminal cells a block may take: the screen's width less the reply's
  // two-cell indent; none when standard output is no terminal (a pipe's
  // reader lays the text out itself).
  static std::optional<std::size_t> block_width() {
    auto cols = cli::format::terminal_columns();
    if (!cols) return std::nullopt;
    // Very narrow terminals get a floor of 4 cells, which also keeps the unsigned subtraction from
    // wrapping: 80 columns give 78, 7 give 5, and 6 or fewer give 4.
    return *cols > 6 ? *cols - 2 : 4;
  }

  // Derives the style from the enclosing nodes. A heading decides the colour ahead of strong, and
  // strong ahead of emphasis, while bold and italic still combine. An open quote overrides the
  // colour last, so quoted text has one colour whatever it contains.
  void text(std::string_view t) {
    const ColorTheme& th = r_.theme_;
    std::optional<std::uint8_t> color;
    bool bold = false, italic = false;
    if (heading_level_) {
      int level = *heading_level_;
      bold = level <= 2 || strong_ > 0;
      italic = emphasis_ > 0;
      // The plain numbers are 256-colour palette indexes; levels 4 to 6 share the last one.
      color = level == 1 ? th.heading : level == 2 ? 15 : level == 3 ? 12 : 7;
    } else if (strong_ > 0) {
      bold = true;
      italic = emphasis_ > 0;
      color = th.strong;
    } else if (emphasis_ > 0) {
      italic = true;
      color = th.emphasis;
    }
    if (quote_ > 0) color = th.quote;
    if (strike_ > 0) {
      // Struck text; a terminal without styling keeps the tildes instead.
      sink() += "\x1b[9m";
      span(sink(), t, color, bold, italic, false);
      sink() += "\x1b[29m";
      return;
    }
    span(sink(), t, color, bold, italic, false);
  }

  void enter(cmark_node* node) {
    const ColorTheme& th = r_.theme_;
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        own_line_in_list(node);
        // A later paragraph in a quote starts after the blank line of the one before and needs its
        // bars. The first one follows the bar written on entering the quote, is not at a line
        // start, and so does not get it twice.
        if (quote_ > 0 && at_line_start() && !out_.empty()) quote_bars(out_);
        return;
      case CMARK_NODE_HEADING:
        heading_level_ = cmark_node_get_heading_level(node);
        if (!out_.empty()) out_ += '\n';
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        own_line_in_list(node);
        // Draws the bars of the quotes already open before the count rises; the new quote's own
        // bar follows below.
        if (quote_ > 0 && at_line_start()) quote_bars(out_);
        ++quote_;
        span(out_, "│ ", th.quote, false, false, false);
        return;
      case CMARK_NODE_CODE_BLOCK: {
        own_line_in_list(node);
        std::string language = "text";
        int fence_length = 0, fence_offset = 0;
        char fence_char = 0;
        if (cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char)) {
          const char* info = cmark_node_get_fence_info(node);
          // A fence without an info string is labelled "code", and an indented block keeps "text".
          language = info && *info ? info : "code";
        }
        std::string header = "╭─ " + language;
        span(out_, header, th.code_block_border, true, false, false);
        out_ += '\n';
        // The first word of the info string names the language.
        std::string_view token = language;
        token = token.substr(0, token.find_first_of(" \t{,"));
        // Highlighted after the walk, possibly in parallel; the text goes
        // in at this offset.
        blocks_.push_back(CodeBlock{out_.size(), std::string(literal(node)), std::string(token), {}});
        span(out_, "╰─", th.code_block_border, true, false, false);
        out_ += "\n\n";
        return;
      }
      case CMARK_NODE_HTML_BLOCK:
        own_line_in_list(node);
        sink() += literal(node);
        return;
      case CMARK_NODE_LIST:
        own_line_in_list(node);
        if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
          // A negative start would turn into a huge number in the unsigned cast, so it is raised
          // to 0.
          lists_.push_back(ListKind{true, static_cast<std::uint64_t>(std::max(0, cmark_node_get_list_start(node)))});
        } else {
          lists_.push_back(ListKind{});
        }
        text_columns_.push_back(0);
        return;
      case CMARK_NODE_ITEM: {
        // A nested item starts under its parent item's text, past the
        // parent's number.
        std::size_t indent = 0;
        // The last entry belongs to this list, so the one before it is the parent's text column.
        if (lists_.size() > 1) indent = text_columns_[lists_.size() - 2];
        out_.append(indent, ' ');
        std::size_t marker = 0;
        if (!lists_.empty() && lists_.back().ordered) {
          const std::size_t before = out_.size();
          append_number(out_, lists_.back().next++);
          out_ += ". ";
          marker = out_.size() - before;
        }
        // Set again for each item, because numbers grow: under "9. " a nested list is indented by
        // 3, under "10. " by 4.
        if (!text_columns_.empty()) text_columns_.back() = indent + std::max<std::size_t>(marker, 2);
        if (type_is(node, "tasklist")) sink() += cmark_gfm_extensions_get_tasklist_item_checked(node) ? "[x] " : "[ ] ";
        return;
      }
      case CMARK_NODE_THEMATIC_BREAK: {
        own_line_in_list(node);
        // A rule across the screen (at most 80 cells); "---" where the
        // width is unknown.
        auto width = block_width();
        if (!width) {
          out_ += "---\n";
          return;
        }
        std::string rule;
        for (std::size_t i = 0; i < std::min<std::size_t>(*width, 80); ++i) rule += "─";
        span(out_, rule, th.quote, false, false, false);
        out_ += "\n\n";
        return;
      }
      // Code spans, code blocks and raw HTML have cases of their own and do not pass through
      // smart_punctuation, so their characters are kept.
      case CMARK_NODE_TEXT: text(smart_punctuation(literal(node))); return;
      case CMARK_NODE_CODE: {
        std::string code = "`";
        code += literal(node);
        code += '`';
        span(sink(), code, th.inline_code, false, false, false);
        return;
      }
      case CMARK_NODE_HTML_INLINE:
        sink() += literal(node);
        return;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        sink() += '\n';
        // Bars go straight to the document only. A break inside a link's text or a table cell goes
        // into that buffer without them.
        if (quote_ > 0 && &sink() == &out_) quote_bars(out_);
        return;
      case CMARK_NODE_EMPH:
        ++emphasis_;
        return;
      case CMARK_NODE_STRONG:
        ++strong_;
        return;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(node);
        // From here until the link closes, sink() leads to this entry's text.
        links_.push_back(LinkState{url ? url : "", {}});
        return;
      }
      case CMARK_NODE_IMAGE: {
        const char* url = cmark_node_get_url(node);
        span(sink(), fmt::format("[image:{}]", url ? url : ""), th.link, false, false, false);
        return;
      }
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        sink() += fmt::format("[{}]", literal(node));
        return;
      default:
        break;
    }
    if (type_is(node, "strikethrough")) {
      // Without colour the tildes are written here and strike_ stays 0, so text() adds no strike
      // sequence. exit has to test the same condition to stay in step.
      if (r_.depth_ == ColorDepth::NoColor) {
        sink() += "~~";
      } else {
        ++strike_;
      }
      return;
    }
    if (type_is(node, "table")) {
      own_line_in_list(node);
      // From here on sink() leads to the table's current cell, until exit resets table_.
      table_.emplace();
    } else if (type_is(node, "table_header") || type_is(node, "table_row")) {
      if (table_) {
        if (type_is(node, "table_header")) table_->in_table_head = true;
        table_->current_row.clear();
        table_->current_cell.clear();
      }
    } else if (type_is(node, "table_cell")) {
      if (table_) table_->current_cell.clear();
    }
  }

  void exit(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        // Inside a list the item's end supplies the line feed, which keeps list entries together.
        if (lists_.empty()) out_ += "\n\n";
        return;
      case CMARK_NODE_HEADING:
        heading_level_.reset();
        out_ += "\n\n";
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        if (quote_ > 0) --quote_;
        out_ += '\n';
        return;
      case CMARK_NODE_LIST:
        if (!lists_.empty()) lists_.pop_back();
        if (!text_columns_.empty()) text_columns_.pop_back();
        // A nested list ends with its last item's line; only the outermost
        // list leaves a blank line behind it.
        if (lists_.empty()) out_ += '\n';
        return;
      case CMARK_NODE_ITEM: {
        std::string& s = sink();
        // A nested list has already ended its last line, so a second line feed here would leave a
        // gap after it.
        if (&s != &out_ || out_.empty() || out_.back() != '\n') s += '\n';
        return;
      }
      case CMARK_NODE_EMPH:
        if (emphasis_ > 0) --emphasis_;
        return;
      case CMARK_NODE_STRONG:
        if (strong_ > 0) --strong_;
        return;
      case CMARK_NODE_LINK: {
        if (links_.empty()) return;
        LinkState link = std::move(links_.back());
        // The link has to be popped before sink() is called, or the finished text would land in
        // the link's own buffer. For nested link state, the next one out receives it.
        links_.pop_back();
        // A link without text shows its destination in both places.
        if (link.text.empty()) link.text = link.destination;
        span(sink(), fmt::format("[{}]({})", link.text, link.destination), r_.theme_.link, false, false, true);
        return;
      }
      default:
        break;
    }
    if (type_is(node, "strikethrough")) {
      if (r_.depth_ == ColorDepth::NoColor) {
        sink() += "~~";
      } else if (strike_ > 0) {
        --strike_;
      }
      return;
    }
    if (type_is(node, "table")) {
      if (table_) {
        // Moved out and reset first, so that sink() leads away from the table again once it is
        // finished.
        TableState table = std::move(*table_);
        table_.reset();
        std::vector<char> align;
        const auto columns = cmark_gfm_extensions_get_table_columns(node);
        // One byte per column, copied from the node; fitted_table acts on 'c' and 'r' and sets
        // other values to the left.
        if (const std::uint8_t* a = cmark_gfm_extensions_get_table_alignments(node)) {
          for (std::uint16_t c = 0; c < columns; ++c) align.push_back(static_cast<char>(a[c]));
        }
        out_ += fitted_table(table, align);
        out_ += "\n\n";
      }
    } else if (type_is(node, "table_header") || type_is(node, "table_row")) {
      if (table_) {
        // Files the row while in_table_head still holds; cleared first, the header would end up
        // among the body rows.
        table_->finish_row();
        if (type_is(node, "table_header")) table_->in_table_head = false;
      }
    } else if (type_is(node, "table_cell")) {
      if (table_) {
        table_->current_row.emplace_back(support::text::trim_unicode_ws(table_->current_cell));
        table_->current_cell.clear();
      }
    }
  }

  // The table at its natural width when it fits the screen, else with its
  // widest columns narrowed and their cells wrapped at words; as a list of
  // "header: value" lines when even that cannot fit. Cells keep the
  // alignment the separator row gave (:---:, ---:).
  std::string fitted_table(const TableState& table, const std::vector<char>& align) {
    auto width = block_width();
    std::size_t columns = table.headers.size();
    for (const auto& row : table.rows) columns = std::max(columns, row.size());
    std::vector<std::size_t> widths(columns, 0);
    auto measure = [&](const std::vector<std::string>& row) {
      for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], visible_width(row[c]));
    };
    measure(table.headers);
    for (const auto& row : table.rows) measure(row);
    // Two spaces and a border per column, plus the leftmost border: 7 for two columns.
    const std::size_t overhead = 3 * columns + 1;
    std::size_t total = overhead;
    for (std::size_t w : widths) total += w;
    const bool has_alignment = std::any_of(align.begin(), align.end(), [](char a) { return a == 'c' || a == 'r'; });
    // render_table knows no alignment, so a table with a centred or right-aligned column takes the
    // longer way below even when it fits. With an unknown width nothing is narrowed.
    if ((!width || total <= *width) && !has_alignment) return r_.render_table(table);
    constexpr std::size_t kMinCell = 6;
    if (width && total > *width) {
      // Three columns need 10 + 3 * 6 = 28 cells; with less, the table becomes a list.
      if (*width < overhead + columns * kMinCell) return table_as_list(table);
      std::size_t room = *width - overhead;
      std::size_t used = total - overhead;
      // Takes one cell at a time from the widest column, so narrow columns keep their width.
      // Example: columns of 60 and 40 in 78 cells have room for 71. The first shrinks to 40, then
      // both take turns and end at 35 and 36.
      while (used > room) {
        auto widest = std::max_element(widths.begin(), widths.end());
        // The test above guarantees room for the minimum in each column, so the loop normally
        // stops at its own condition before this.
        if (*widest <= kMinCell) break;
        --*widest;
        --used;
      }
    }
    const ColorTheme& th = r_.theme_;
    // Wraps the cells of a row separately and draws as many screen lines as the tallest needs.
    // Cells that run out of lines earlier, or are missing from the row, are filled with spaces so
    // that the borders stay aligned.
    auto row_lines = [&](const std::vector<std::string>& cells, bool header) {
      std::vector<std::vector<std::string>> wrapped(columns);
      std::size_t height = 1;
      for (std::size_t c = 0; c < columns; ++c) {
        wrapped[c] = c < cells.size() ? cli::format::wrap_at_words(cells[c], widths[c]) : std::vector<std::string>{""};
        height = std::max(height, wrapped[c].size());
      }
      std::string out;
      for (std::size_t line = 0; line < height; ++line) {
        if (line > 0) out += '\n';
        span(out, "│", th.table_border, false, false, false);
        for (std::size_t c = 0; c < columns; ++c) {
          const std::string cell = line < wrapped[c].size() ? wrapped[c][line] : std::string();
          const std::size_t pad = widths[c] > visible_width(cell) ? widths[c] - visible_width(cell) : 0;
          const char a = c < align.size() ? align[c] : 0;
          // The left share of the padding; the rest goes to the right. Centring with 5 spare cells
          // puts 2 before the text and 3 after it, and the fixed space on each side comes on top.
          const std::size_t left = a == 'r' ? pad : a == 'c' ? pad / 2 : 0;
          out += ' ';
          out.append(left, ' ');
          if (header) {
            span(out, cell, th.heading, true, false, false);
          } else {
            out += cell;
          }
          out.append(pad - left + 1, ' ');
          span(out, "│", th.table_border, false, false, false);
        }
      }
      return out;
    };
    std::string out;
    if (!table.headers.empty()) {
      out += row_lines(table.headers, true);
      out += '\n';
      span(out, "│", th.table_border, false, false, false);
      for (std::size_t c = 0; c < columns; ++c) {
        if (c > 0) span(out, "┼", th.table_border, false, false, false);
        for (std::size_t k = 0; k < widths[c] + 2; ++k) out += "─";
      }
      span(out, "│", th.table_border, false, false, false);
      if (!table.rows.empty()) out += '\n';
    }
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      if (r > 0) out += '\n';
      out += row_lines(table.rows[r], false);
    }
    return out;
  }

  // Writes a line per cell and a blank line between rows, with no borders and no wrapping. A cell
  // whose header is empty or missing is written without a label.
  std::string table_as_list(const TableState& table) {
    std::string out;
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      if (r > 0) out += "\n\n";
      const auto& row = table.rows[r];
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c > 0) out += '\n';
        if (c < table.headers.size() && !table.headers[c].empty()) {
          span(out, table.headers[c], r_.theme_.heading, true, false, false);
          out += ": ";
        }
        out += row[c];
      }
    }
    return out;
  }

  // The 64-bit counterpart of append_uint: 20 digits at most, well within the buffer.
  static void append_number(std::string& out, std::uint64_t n) {
    char buf[24];
    int len = 0;
    do {
      buf[len++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n);
    while (len) out += buf[--len];
  }

  struct CodeBlock {
    // Position in out_ at which the highlighted text is inserted. Blocks are stored in document
    // order, so offsets do not decrease.
    std::size_t offset;
    std::string code;
    std::string language;
    std::string highlighted;
  };

  // Code blocks are independent (each starts the grammar afresh), so a long
  // document highlights them on several threads; a short one stays on the
  // caller's thread.
  std::string splice_code_blocks() {
    // The explicit move is needed because a member is not moved on return by itself.
    if (blocks_.empty()) return std::move(out_);
    std::size_t code_bytes = 0;
    for (const auto& b : blocks_) code_bytes += b.code.size();
    // At most one worker per block and eight in total. hardware_concurrency may return 0 when it
    // cannot tell, which leads to the single-threaded branch.
    std::size_t workers = std::min<std::size_t>({std::thread::hardware_concurrency(), blocks_.size(), 8});
    if (code_bytes < kParallelCodeBytes || workers < 2 || r_.depth_ == ColorDepth::NoColor) {
      for (auto& b : blocks_) b.highlighted = r_.highlight_code(b.code, b.language);
    } else {
      std::atomic<std::size_t> next{0};
      auto work = [&] {
        // Each worker claims the next index with fetch_add, so a block is handled once and a long
        // one does not hold up the others. Workers write just to the block they claimed, and the
        // vector does not change size meanwhile, so no lock is needed here. highlight_code must
        // remain callable from several threads at once.
        for (std::size_t i; (i = next.fetch_add(1)) < blocks_.size();) {
          blocks_[i].highlighted = r_.highlight_code(blocks_[i].code, blocks_[i].language);
        }
      };
      std::vector<std::thread> threads;
      // Starts at 1 because the calling thread works as well: four workers mean three new threads.
      for (std::size_t t = 1; t < workers; ++t) {
        threads.emplace_back([&work] {
          support::name_this_thread("md-highlight");
          work();
        });
      }
      work();
      // The threads use next and work by reference, so they must be joined before this scope ends.
      for (auto& t : threads) t.join();
    }
    std::size_t total = out_.size();
    for (const auto& b : blocks_) total += b.highlighted.size();
    std::string result;
    result.reserve(total);
    std::size_t from = 0;
    // Copies the output between two offsets, then the block that belongs there. Relies on the
    // ascending offsets; the offsets refer to the unspliced text, hence the separate result.
    for (const auto& b : blocks_) {
      result.append(out_, from, b.offset - from);
      result += b.highlighted;
      from = b.offset;
    }
    result.append(out_, from, std::string::npos);
    return result;
  }

  // Counted over the code of all blocks together, not for a single one.
  static constexpr std::size_t kParallelCodeBytes = 64 * 1024;

  const TerminalRenderer& r_;
  // Filled during the walk and not extended afterwards.
  std::vector<CodeBlock> blocks_;
  std::string out_;
  std::optional<int> heading_level_;
  // Emphasis, strong, quote and strike are depths and not flags, so closing an inner one leaves
  // the outer one in force.
  unsigned emphasis_ = 0;
  unsigned strong_ = 0;
  unsigned quote_ = 0;
  unsigned strike_ = 0;
  std::vector<ListKind> lists_;
  // Per open list: the column its current item's text starts at.
  std::vector<std::size_t> text_columns_;
  std::vector<LinkState> links_;
  std::optional<TableState> table_;
};

// A fresh walker per call leaves the renderer itself unchanged.
std::string TerminalRenderer::render_markdown(std::string_view markdown) const {
  return MarkdownWalker(*this).run(markdown);
}

}  // namespace velq::render
