// StructuredOutput (the model's answer as a JSON object, echoed in a fixed
// envelope) and Sleep (a wait of at most five minutes, in steps of 50 ms so
// that the turn's abort ends it promptly).
#pragma once

#include <chrono>
#include <cstdint>

#include "api/types.h"
#include "tools/tool_handlers.h"

namespace tools {

inline constexpr std::uint64_t kMaxSleepMs = 300000;
inline constexpr std::chrono::milliseconds kSleepStep{50};

// `object` is a JSON object (the dispatcher checks); keys sorted.
ToolResult run_structured_output(const api::types::JsonValue& object);
// Fails with "Sleep interrupted by user" within one step of `abort` firing.
ToolResult run_sleep(Abort abort, std::uint64_t duration_ms);

}  // namespace tools
