/*
 * Converts clock readings to Unix milliseconds with saturation, and adds properties to an
 * analytics event that is passed along by move through chained calls.
 */
#include "telemetry/events.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace telemetry {

std::uint64_t timestamp_ms_of(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  // Whole seconds and the remainder are scaled apart, so that each step can be checked for
  // overflow: 1.2345 s gives 1000 + 234 = 1234, dropping what is below a millisecond.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (s > kMax / 1000) return kMax;
  const std::uint64_t ms = s * 1000;
  const auto extra = static_cast<std::uint64_t>(nanos) / 1'000'000;
  return ms > kMax - extra ? kMax : ms + extra;
}

std::uint64_t current_timestamp_ms() { return timestamp_ms_of(std::chrono::system_clock::now()); }

AnalyticsEvent AnalyticsEvent::with_property(std::string_view key, nlohmann::json value) && {
  properties.get()[std::string(key)] = std::move(value);
  return std::move(*this);
}

}  // namespace telemetry
