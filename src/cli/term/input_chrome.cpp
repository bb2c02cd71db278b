/*
 * Draws the dim frame around the prompt as one string of text and escape sequences, then remembers
 * the rows left under the prompt so that a later reader can redraw them. Drawing records the
 * terminal and its rows in a process-wide slot guarded by a mutex, and taking them empties it. A
 * frame drawn before the last one was taken replaces that record.
 */
#include "cli/term/input_chrome.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "cli/render/tool_format.h"

namespace velq::input_chrome {

namespace {
struct GlyphLabel {
  std::string_view glyph;
  std::string_view label;
};

GlyphLabel glyph_and_label(std::string_view mode) {
  if (mode == "read-only") return {"▷", "read only"};
  if (mode == "workspace-write") return {"⏵", "workspace write"};
  if (mode == "danger-full-access") return {"⏵⏵", "full access"};
  // An unknown mode appears under its own name; the label then views the caller's text, which must
  // outlive it.
  return {"▷", mode};
}

std::string mode_line(std::string_view mode) {
  auto [glyph, label] = glyph_and_label(mode);
  return fmt::format("  \x1b[2m{} {} mode · /help for commands · /permissions to change\x1b[0m", glyph, label);
}

// What the frame left under the prompt line, and on which terminal.
struct Below {
  std::mutex mu;
  const term::TerminalIo* io = nullptr;
  std::vector<std::string> rows;
};
Below& below() {
  static Below b;
  return b;
}
}  // namespace

std::string frame_rule(std::size_t width) {
  std::string rule;
  for (std::size_t i = 0; i < width; ++i) rule += "─";
  return fmt::format("\x1b[2m{}\x1b[0m", rule);
}

std::string render_before_prompt(std::string_view mode, std::size_t width) {
  auto rule = frame_rule(width);
  auto mode_text = mode_line(mode);
  // Up over the mode line (more than one row when the terminal is narrower
  // than it) and the lower rule, to the empty prompt line.
  std::size_t mode_cols = ::velq::cli::format::display_width(mode_text);
  // Rounds up to whole rows: 70 columns on a terminal 40 wide give (70 + 39) / 40 = 2, so the
  // cursor climbs 3 rows. Width 0 counts as one row, which avoids dividing by zero.
  std::size_t mode_rows = width == 0 || mode_cols == 0 ? 1 : (mode_cols + width - 1) / width;
  return fmt::format("{}\n\n{}\n{}\x1b[{}F\x1b[2K", rule, rule, mode_text, mode_rows + 1);
}

void print_before_prompt_with(term::TerminalIo& io, std::string_view mode) {
  std::size_t width = io.columns();
  io.write(render_before_prompt(mode, width));
  io.flush();
  auto& b = below();
  std::lock_guard lock(b.mu);
  b.io = &io;
  b.rows = {frame_rule(width), mode_line(mode)};
}

std::vector<std::string> take_rows_below_prompt(const term::TerminalIo& io) {
  auto& b = below();
  std::lock_guard lock(b.mu);
  // Another terminal gets nothing and leaves the record in place; the pointer is compared, never
  // dereferenced.
  if (b.io != &io) return {};
  b.io = nullptr;
  return std::exchange(b.rows, {});
}

void print_before_prompt(std::string_view mode) { print_before_prompt_with(term::stdio_terminal(), mode); }

}  // namespace velq::input_chrome
