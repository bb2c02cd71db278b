// The dim one-line summary printed after each turn: model, turn number,
// tokens, cost, time, context use and git branch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/session/session.h"

namespace velq::cli::format {

// "[model] · turn N · T tokens · $C · S.Ss · ctx U/C (P%) · branch", dim.
// The cost part appears only when it is above zero, the ctx part only with a
// context usage and a non-zero window, the branch only when not empty.
std::string format_turn_status_line_with_branch(std::string_view model, std::uint32_t turn_count,
                                                const runtime::session::MessageUsage& turn_usage,
                                                const std::optional<runtime::session::MessageUsage>& context_usage,
                                                std::optional<std::uint32_t> context_window,
                                                std::chrono::nanoseconds elapsed,
                                                std::optional<std::string_view> branch);

}  // namespace velq::cli::format
