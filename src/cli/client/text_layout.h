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
std::optional<std::size_t> find_markdown_cut_point(std::string_view buffer);

// The width a reply is laid out in: the terminal's columns when there are 5
// or more, 4 below that, 80 when they cannot be read.
std::size_t layout_width(std::optional<std::size_t> terminal_columns);
// layout_width of standard output's terminal.
std::size_t terminal_layout_width();

// Carries the layout over the chunks of one reply. Columns count Unicode
// scalars, not display cells; escape sequences count nothing.
struct ResponseGlyphState {
  std::size_t column = 0;
  std::size_t width = 80;
  bool glyph_shown = false;
  bool inside_escape = false;

  explicit ResponseGlyphState(std::size_t width_ = 80) : width(width_) {}

  // The chunk prefixed, indented and wrapped.
  std::string apply(std::string_view chunk);
};

// One thinking notice, written and flushed: the redacted notice, the notice
// with a character count, or the plain one.
std::expected<void, std::string> render_thinking_block_summary(output::OutputWriter& out,
                                                               std::optional<std::size_t> char_count, bool redacted);

}  // namespace velq::cli::api_client
