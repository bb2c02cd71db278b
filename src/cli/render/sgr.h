// The colours the tool boxes share.
#pragma once

#include <string_view>

namespace velq::cli::format {

inline constexpr std::string_view kGrey = "\x1b[38;5;245m";
inline constexpr std::string_view kReset = "\x1b[0m";

}  // namespace velq::cli::format
