#include "cli/render/permission_box.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "cli/render/neutralize.h"
#include "cli/render/tool_format.h"
#include "support/text.h"

namespace velq::cli::format {
namespace {

constexpr std::string_view kGrey = "\x1b[38;5;245m";
constexpr std::string_view kYellow = "\x1b[1;33m";
constexpr std::string_view kCyan = "\x1b[1;36m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kTitle = "⚠ Permission required";
constexpr std::size_t kTitleChars = 21;

std::string dashes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "─";
  return out;
}

}  // namespace

std::string format_permission_prompt_box(std::string_view tool_name, std::string_view input,
                                         std::string_view current_mode, std::string_view required_mode,
                                         std::optional<std::string_view> reason) {
  using render::LineBreaks;
  using render::neutralize;
  std::string tool = neutralize(tool_name, LineBreaks::visible);
  std::string action = neutralize(describe_tool_progress(tool_name, input), LineBreaks::visible);
  std::string mode = neutralize(fmt::format("{} → {}", current_mode, required_mode), LineBreaks::visible);
  std::optional<std::string> why;
  if (reason) why = neutralize(*reason, LineBreaks::visible);

  // Rows are "Label     value": a 10-character label and the value.
  std::size_t width = kTitleChars + 4;
  for (const std::string* value : {&tool, &action, &mode}) {
    width = std::max(width, 10 + support::text::char_count(*value));
  }
  if (why) width = std::max(width, 10 + support::text::char_count(*why));

  std::string out = fmt::format("  {}╭─ {}{}{}{} {}─╮{}\n", kGrey, kYellow, kTitle, kReset, kGrey,
                                dashes(std::max<std::size_t>(width - 23, 2)), kReset);
  out += fmt::format("  {}│{} Tool      {}{}{}\n", kGrey, kReset, kCyan, tool, kReset);
  out += fmt::format("  {}│{} Action    {}{}{}\n", kGrey, kReset, kDim, action, kReset);
  out += fmt::format("  {}│{} Mode      {}{}{}\n", kGrey, kReset, kDim, mode, kReset);
  if (why) out += fmt::format("  {}│{} Reason    {}{}{}\n", kGrey, kReset, kDim, *why, kReset);
  out += fmt::format("  {}╰{}╯{}", kGrey, dashes(width + 2), kReset);
  return out;
}

}  // namespace velq::cli::format
