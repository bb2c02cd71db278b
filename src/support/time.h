// Wall-clock helpers: Unix times and local ISO-8601 text, behind an
// injectable clock so tests can fix "now".
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace support::time {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override;
  // A process-wide instance for callers that take a `const Clock&`.
  static const SystemClock& instance();
};

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = {});
  std::chrono::system_clock::time_point now() const override;
  void set(std::chrono::system_clock::time_point t);
  void advance(std::chrono::system_clock::duration d);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
};

std::int64_t unix_seconds();
std::int64_t unix_millis();
std::int64_t unix_seconds_with(const Clock& clock);
std::int64_t unix_millis_with(const Clock& clock);

// Milliseconds since the Unix epoch, floored (so pre-epoch times round down).
std::int64_t to_unix_millis(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point from_unix_millis(std::int64_t ms);

// Local time in the process's zone (TZ), with milliseconds and the zone
// offset: "2026-12-15T03:14:50.123+00:00".
std::string local_iso8601_millis(std::chrono::system_clock::time_point t);

}  // namespace support::time
