#include "cli/render/permission_box.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "cli/render/neutralize.h"
#include "cli/render/sgr.h"
#include "cli/render/tool_format.h"
#include "cli/render/tool_result.h"
#include "support/text.h"
#include "support/text_cells.h"

namespace velq::cli::format {
namespace {

constexpr std::string_view kYellow = "\x1b[1;33m";
constexpr std::string_view kCyan = "\x1b[1;36m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kTitle = "⚠ Permission required";
constexpr std::size_t kTitleChars = 21;

std::string dashes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "─";
  return out;
}

}  // namespace

std::optional<std::size_t> box_columns() {
  // A pipe or file has no width of its own: the box keeps to 80 columns.
  if (::isatty(STDOUT_FILENO) != 1) return 80;
  return terminal_columns();
}

std::string format_permission_prompt_box(std::string_view tool_name, std::string_view input,
                                         std::string_view current_mode, std::string_view required_mode,
                                         std::optional<std::string_view> reason, std::optional<std::size_t> columns) {
  using render::LineBreaks;
  using render::neutralize;
  std::string tool = neutralize(tool_name, LineBreaks::visible);
  // The Action row shows a shell command whole (wrapped below): the user
  // approves what was shown, not its first hundred characters.
  std::string action = neutralize(describe_tool_request(tool_name, input), LineBreaks::visible);
  std::string mode = neutralize(fmt::format("{} → {}", current_mode, required_mode), LineBreaks::visible);
  std::optional<std::string> why;
  if (reason) why = neutralize(*reason, LineBreaks::visible);

  // Rows are "Label     value": a 10-character label and the value.
  std::size_t width = kTitleChars + 4;
  for (const std::string* value : {&tool, &action, &mode}) {
    width = std::max(width, 10 + support::text::char_count(*value));
  }
  if (why) width = std::max(width, 10 + support::text::char_count(*why));
  // The frame is the width and six columns (indent, corners, padding); a
  // narrower terminal than the smallest box gets the smallest box.
  if (columns && *columns >= kTitleChars + 4 + 6) width = std::min(width, *columns - 6);

  auto row = [&](std::string_view label, std::string_view style, std::string_view value) {
    std::string out;
    bool first = true;
    std::vector<std::string> pieces{std::string(value)};
    if (support::text::cell_width(value) > width - 10) pieces = support::text::wrap_at_spaces(value, width - 10);
    for (const std::string& piece : pieces) {
      out += fmt::format("  {}│{} {}{}{}{}\n", kGrey, kReset, first ? label : std::string_view("          "), style,
                         piece, kReset);
      first = false;
    }
    return out;
  };
  std::string out = fmt::format("  {}╭─ {}{}{}{} {}─╮{}\n", kGrey, kYellow, kTitle, kReset, kGrey,
                                dashes(std::max<std::size_t>(width - 23, 2)), kReset);
  out += row("Tool      ", kCyan, tool);
  out += row("Action    ", kDim, action);
  out += row("Mode      ", kDim, mode);
  if (why) out += row("Reason    ", kDim, *why);
  out += fmt::format("  {}╰{}╯{}", kGrey, dashes(width + 2), kReset);
  return out;
}

}  // namespace velq::cli::format
