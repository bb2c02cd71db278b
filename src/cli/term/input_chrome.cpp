#include "cli/term/input_chrome.h"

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
  return {"▷", mode};
}
}  // namespace

std::string render_before_prompt(std::string_view mode, std::size_t width) {
  std::string rule;
  for (std::size_t i = 0; i < width; ++i) rule += "─";
  auto dim_rule = fmt::format("\x1b[2m{}\x1b[0m", rule);
  auto [glyph, label] = glyph_and_label(mode);
  auto mode_line =
      fmt::format("  \x1b[2m{} {} mode · /help for commands · /permissions to change\x1b[0m", glyph, label);
  // Up over the mode line (more than one row when the terminal is narrower
  // than it) and the lower rule, to the empty prompt line.
  std::size_t mode_cols = ::velq::cli::format::display_width(mode_line);
  std::size_t mode_rows = width == 0 || mode_cols == 0 ? 1 : (mode_cols + width - 1) / width;
  return fmt::format("{}\n\n{}\n{}\x1b[{}F\x1b[2K", dim_rule, dim_rule, mode_line, mode_rows + 1);
}

void print_before_prompt_with(term::TerminalIo& io, std::string_view mode) {
  io.write(render_before_prompt(mode, io.columns()));
  io.flush();
}

void print_before_prompt(std::string_view mode) { print_before_prompt_with(term::stdio_terminal(), mode); }

}  // namespace velq::input_chrome
