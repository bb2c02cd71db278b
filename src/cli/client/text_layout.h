// How a streamed reply is laid out on the terminal: where buffered markdown
// may be cut so the part before the cut renders correctly on its own, how
// rendered text gets the reply bullet, the continuation indent and its
// wrapping, and the notices that stand in for hidden thinking.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/client/output.h"

namespace velq::cli::api_client {

// Bold "⏺" after clearing the line; occupies two columns.
inline constexpr std::string_view kReplyBullet = "\r\x1b[2K\x1b[1m\u23fa\x1b[0m ";
inline constexpr std::string_view kContinuationIndent = "  ";

// The byte offset just past the last line feed (or the end of the buffer)
// that ends a blank line outside a fenced code block or a fence's closing
// line; none when no such place exists. The buffer starts outside a fence.
// Reads the whole buffer: a stream is cut by a MarkdownCutScanner.
std::optional<std::size_t> find_markdown_cut_point(std::string_view buffer);

// A fence open at a place in the buffer: its character, run length and the
// text after the run on its opening line (the info string, untrimmed).
struct OpenFence {
  char marker = '`';
  std::size_t length = 3;
  std::string info;
  bool operator==(const OpenFence&) const = default;
  // The opening line and a closing line of this fence, each with its line feed.
  std::string opening_line() const;
  std::string closing_line() const;
};

struct MarkdownCut {
  std::size_t offset = 0;
  // A long stretch without a cut was taken at its last line end.
  bool forced = false;
  // Forced inside a fenced code block: the fence still open there.
  std::optional<OpenFence> fence;
  bool operator==(const MarkdownCut&) const = default;
};

// The cut points of a streamed buffer found in linear time: every complete
// line is read once, however many deltas it came in, and only the
// unfinished last line is looked at again (from its start, stopping at its
// first telling character). The cuts are those of find_markdown_cut_point;
// besides, once `force_after` bytes of complete lines are buffered without
// one, the last line end is a forced cut, inside a fence too.
class MarkdownCutScanner {
 public:
  static constexpr std::size_t kForceAfter = 16 * 1024;
  MarkdownCutScanner() = default;
  explicit MarkdownCutScanner(std::size_t force_after) : force_after_(force_after) {}

  // The last cut in `buffer`, which is the previous call's buffer with text
  // appended, or with the previous cut's bytes removed from its front.
  std::optional<MarkdownCut> scan(std::string_view buffer);
  // The caller removed the first `cut` bytes from its buffer.
  void consumed(std::size_t cut);
  // Forgets everything: a new buffer starts outside a fence.
  void reset() { *this = MarkdownCutScanner(force_after_); }

 private:
  std::size_t force_after_ = kForceAfter;
  std::size_t scanned_ = 0;   // complete lines read up to here
  std::size_t searched_ = 0;  // no line feed from scanned_ up to here
  std::optional<std::size_t> cut_;
  std::optional<OpenFence> fence_;
};

// The width a reply is laid out in: the terminal's columns when there are 5
// or more, 4 below that, 80 when they cannot be read.
std::size_t layout_width(std::optional<std::size_t> terminal_columns);
// layout_width of standard output's terminal, read now (a resized terminal
// gives its new width); kUnlimitedWidth when standard output is no terminal.
std::size_t terminal_layout_width();

// No wrapping: text that goes to a pipe or a file is left to its reader.
inline constexpr std::size_t kUnlimitedWidth = static_cast<std::size_t>(-1);

// Carries the layout over the chunks of one reply. Columns are terminal
// cells (a wide character takes two); escape sequences take none. Lines
// longer than the width are broken at the last space before it, and only a
// word longer than a whole line is broken inside.
struct ResponseGlyphState {
  std::size_t column = 0;
  std::size_t width = 80;
  bool glyph_shown = false;
  bool inside_escape = false;

  explicit ResponseGlyphState(std::size_t width_ = 80) : width(width_) {}

  // The chunk prefixed, indented and wrapped. A word cut by the chunk's end
  // is placed as it stands.
  std::string apply(std::string_view chunk);

 private:
  void put_prefix(std::string& out);
  void commit(std::string& out, bool line_end);
  void put_word(std::string& out);
  // Since the last break opportunity: the spaces (and the escapes among
  // them, kept when the spaces are dropped at a break), then the word.
  std::string spaces_;
  std::string space_escapes_;
  std::size_t space_cols_ = 0;
  std::string word_;
  std::size_t word_cols_ = 0;
};

// One thinking notice, written and flushed: the redacted notice, the notice
// with a character count, or the plain one.
std::expected<void, std::string> render_thinking_block_summary(output::OutputWriter& out,
                                                               std::optional<std::size_t> char_count, bool redacted);

}  // namespace velq::cli::api_client
