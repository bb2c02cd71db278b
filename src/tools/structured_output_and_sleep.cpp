/*
 * Answers two independent tool calls: one wraps a JSON payload in a fixed envelope, the other
 * blocks the calling thread for a requested time, and both return pretty JSON text. The wait is
 * cut into short steps, with the deadline and the abort signal tested before each one.
 */
#include "tools/structured_output_and_sleep.h"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/abort_signal.h"
#include "tools/dispatch.h"

namespace tools {

ToolResult run_structured_output(const api::types::JsonValue& object) {
  if (object.get().empty()) return std::unexpected(std::string("structured output payload must not be empty"));
  nlohmann::ordered_json out;
  out["data"] = "Structured output provided successfully";
  out["structured_output"] = nlohmann::ordered_json(object.get());
  return to_pretty_json(out);
}

ToolResult run_sleep(Abort abort, std::uint64_t duration_ms) {
  if (duration_ms > kMaxSleepMs)
    return std::unexpected(
        fmt::format("duration_ms {} exceeds maximum allowed sleep of {}ms", duration_ms, kMaxSleepMs));
  const auto start = std::chrono::steady_clock::now();
  const auto target = std::chrono::milliseconds(duration_ms);
  while (true) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The deadline comes before the abort test, so a duration of 0 succeeds even if the signal has
    // already fired.
    if (elapsed >= target) break;
    if (abort != nullptr && abort->is_aborted()) return std::unexpected(std::string("Sleep interrupted by user"));
    // The last step shrinks to what is left: 120 ms is waited as roughly 50, 50 and 20.
    const auto step = std::min<std::chrono::steady_clock::duration>(kSleepStep, target - elapsed);
    // Waiting on the signal wakes at once on an abort; the check above
    // reports it.
    if (abort != nullptr) {
      abort->wait_for(step);
    } else {
      std::this_thread::sleep_for(step);
    }
  }
  nlohmann::ordered_json out;
  out["duration_ms"] = duration_ms;
  out["message"] = fmt::format("Slept for {}ms", duration_ms);
  return to_pretty_json(out);
}

}  // namespace tools
