#include "support/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace support::time {
namespace {

// Sets TZ for the duration of a test and restores it afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalIso8601, FormatsMillisAndZoneOffset) {
  struct Case {
    const char* tz;
    std::int64_t ms;
    const char* expected;
  };
  // POSIX zone strings, so the test does not depend on installed tzdata.
  const Case cases[] = {
      {"UTC0", 1797304490123, "2026-12-15T03:14:50.123+00:00"},
      {"IST-5:30", 1797304490123, "2026-12-15T08:44:50.123+05:30"},
      {"EST5", 1797304490005, "2026-12-14T22:14:50.005-05:00"},
      {"NPT-5:45", 0, "1970-01-01T05:45:00.000+05:45"},
      {"UTC0", -1, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(local_iso8601_millis(from_unix_millis(c.ms)), c.expected) << c.tz << " " << c.ms;
  }
}

TEST(Clock, ManualClockDrivesUnixTimes) {
  ManualClock clock(from_unix_millis(1'000'999));
  EXPECT_EQ(unix_millis_with(clock), 1'000'999);
  EXPECT_EQ(unix_seconds_with(clock), 1'000);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(unix_seconds_with(clock), 1'001);
  clock.set(from_unix_millis(-1500));
  EXPECT_EQ(unix_millis_with(clock), -1500);
  EXPECT_EQ(unix_seconds_with(clock), -2);  // floored, not truncated
}

TEST(Clock, SystemTimesAgree) {
  const std::int64_t s = unix_seconds();
  const std::int64_t ms = unix_millis();
  EXPECT_GT(s, 1'700'000'000);  // after late 2023: not stuck at zero
  EXPECT_LE(s, ms / 1000);
  EXPECT_GE(s + 5, ms / 1000);
}

}  // namespace
}  // namespace support::time
