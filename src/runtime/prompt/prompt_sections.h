// The fixed texts of the system prompt: the seven static sections and the
// memory instructions.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace runtime::prompt {

// Identity, system, doing tasks, executing actions with care, using your
// tools, tone and style, output efficiency; in that order.
const std::array<std::string_view, 7>& static_section_texts();

// The "Using your tools" section (the fifth static one) naming only the
// tools `offered` says the session offers.
std::string using_tools_section(const std::function<bool(std::string_view)>& offered);

// The instructions of the memory section, with `dir` written into them.
std::string memory_instructions(std::string_view dir);

}  // namespace runtime::prompt
