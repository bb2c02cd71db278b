/*
 * Reads the time through the Clock interface and converts time points to and from Unix
 * milliseconds and local text. The plain Unix time functions pass the shared SystemClock to their
 * _with variants, so real and manual clocks go through the same conversion. ManualClock takes its
 * mutex for reads as well as writes, so one thread can move it while another reads it.
 */
#include "support/time.h"

#include <ctime>

#include <fmt/format.h>

namespace support::time {

using std::chrono::system_clock;

system_clock::time_point SystemClock::now() const { return system_clock::now(); }

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(system_clock::time_point start) : now_(start) {}

system_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::set(system_clock::time_point t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void ManualClock::advance(system_clock::duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

std::int64_t to_unix_millis(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

system_clock::time_point from_unix_millis(std::int64_t ms) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::milliseconds(ms)));
}

std::int64_t unix_seconds_with(const Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

std::int64_t unix_millis_with(const Clock& clock) { return to_unix_millis(clock.now()); }

std::int64_t unix_seconds() { return unix_seconds_with(SystemClock::instance()); }
std::int64_t unix_millis() { return unix_millis_with(SystemClock::instance()); }

std::string local_iso8601_millis(system_clock::time_point t) {
  const std::int64_t ms = to_unix_millis(t);
  // Floor division keeps the millisecond field in 0..999 before the epoch.
  std::int64_t secs = ms / 1000;
  std::int64_t frac = ms % 1000;
  // For -1 ms the division gives 0 s and remainder -1, which become -1 s and 999 ms.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // If the zone conversion fails, UTC fields with a zero offset are printed, so fields and suffix
  // still agree.
  if (localtime_r(&tt, &tm) == nullptr) {
    gmtime_r(&tt, &tm);
    tm.tm_gmtoff = 0;
  }
  const long off = tm.tm_gmtoff;
  // The sign is printed separately, so an offset of -12600 seconds is split as 12600 and reads
  // "-03:30".
  const long abs_off = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, off < 0 ? '-' : '+', abs_off / 3600,
                     (abs_off % 3600) / 60);
}

}  // namespace support::time
