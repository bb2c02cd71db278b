/*
 * Builds the text of the status line as a list of parts, then joins them and wraps the result in
 * one pair of dim and reset escapes. Turn usage feeds the token count and the cost, while the
 * separate context usage feeds only the ctx part. No state is kept between calls, and the caller
 * does the printing.
 */
#include "cli/render/status_line.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "cli/render/neutralize.h"
#include "cli/render/tool_format.h"
#include "runtime/session/usage.h"

namespace velq::cli::format {
namespace {

// Widening the first operand makes the whole sum 64-bit, so large counts cannot wrap at 32 bits.
std::uint64_t sum_of(const runtime::session::MessageUsage& u) {
  return std::uint64_t{u.input_tokens} + u.output_tokens + u.cache_creation_input_tokens + u.cache_read_input_tokens;
}

// The unit is picked before rounding: 1000 gives "1.0k", and 999999 still gives "1000.0k" rather
// than "1.0M".
std::string compact_usage(std::uint64_t u) {
  if (u > 999999) return fmt::format("{:.1f}M", static_cast<double>(u) / 1e6);
  if (u > 999) return fmt::format("{:.1f}k", static_cast<double>(u) / 1000.0);
  return fmt::format("{}", u);
}

// Drops the decimal that compact_usage keeps, so 200000 reads "200k".
std::string compact_window(std::uint32_t w) {
  if (w > 999999) return fmt::format("{:.0f}M", static_cast<double>(w) / 1e6);
  if (w > 999) return fmt::format("{:.0f}k", static_cast<double>(w) / 1000.0);
  return fmt::format("{}", w);
}

}  // namespace

std::string format_turn_status_line_with_branch(std::string_view model, std::uint32_t turn_count,
                                                const runtime::session::MessageUsage& turn_usage,
                                                const std::optional<runtime::session::MessageUsage>& context_usage,
                                                std::optional<std::uint32_t> context_window,
                                                std::chrono::nanoseconds elapsed,
                                                std::optional<std::string_view> branch) {
  using render::LineBreaks;
  using render::neutralize;
  std::vector<std::string> parts;
  parts.push_back(fmt::format("[{}]", neutralize(model, LineBreaks::visible)));
  parts.push_back(fmt::format("turn {}", turn_count));
  // Cache reads and writes count too. This part has no M step: 1500000 reads "1500.0k tokens".
  std::uint64_t tokens = sum_of(turn_usage);
  parts.push_back(tokens <= 999 ? fmt::format("{} tokens", tokens)
                                : fmt::format("{:.1f}k tokens", static_cast<double>(tokens) / 1000.0));
  // Fixed list prices, whatever the model: the default tier.
  constexpr auto price = runtime::usage::kDefaultModelPricing;
  double cost = turn_usage.input_tokens * price.input_cost_per_million / 1e6 +
                turn_usage.output_tokens * price.output_cost_per_million / 1e6 +
                turn_usage.cache_creation_input_tokens * price.cache_creation_cost_per_million / 1e6 +
                turn_usage.cache_read_input_tokens * price.cache_read_cost_per_million / 1e6;
  // The test sees the unrounded cost, so a turn costing $0.001 shows "$0.00".
  if (cost > 0) parts.push_back(fmt::format("${:.2f}", cost));
  parts.push_back(fmt::format("{:.1f}s", seconds_of(elapsed)));
  if (context_usage && context_window && *context_window != 0) {
    std::uint64_t u = sum_of(*context_usage);
    // Only the percentage is capped: 250000 tokens in a 200000 window read "ctx 250.0k/200k
    // (100%)".
    double percent = std::min(static_cast<double>(u) / *context_window * 100.0, 100.0);
    parts.push_back(fmt::format("ctx {}/{} ({:.0f}%)", compact_usage(u), compact_window(*context_window), percent));
  }
  if (branch && !branch->empty()) parts.push_back(neutralize(*branch, LineBreaks::visible));
  std::string line;
  // Separators go only between parts present, so an omitted one leaves no gap.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += " · ";
    line += parts[i];
  }
  return fmt::format("\x1b[2m{}\x1b[0m", line);
}

}  // namespace velq::cli::format
