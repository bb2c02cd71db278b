/*
 * Checks how a schedule text becomes a due time, for the three kinds of entry: cron expressions,
 * fixed intervals and single timestamps. The cases run from the text to the result: splitting into
 * six fields, the exact messages of validation, then the next and first due times in unix seconds.
 * Bad schedules give an error text from validate but an empty value from the time functions. Apart
 * from the local time zone, which the last case sets through TZ, results depend on the arguments
 * alone.
 */
#include "runtime/coordination/cron_schedule.h"

#include <cstdint>
#include <limits>
#include <string>

#include <date/date.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using runtime::cron_registry::CronEntry;
using runtime::cron_registry::CronKind;
using runtime::cron_schedule::first_run_at;
using runtime::cron_schedule::next_run_after;
using runtime::cron_schedule::to_six_field;
using runtime::cron_schedule::validate;

// The schedule counts in unsigned seconds.
std::uint64_t unsigned_utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return static_cast<std::uint64_t>(velq_test::utc(y, m, d, h, mi, s));
}

// Fills the three fields these cases vary and leaves the others at their defaults. For a cron
// entry, no tz means the local zone.
CronEntry entry(CronKind kind, std::string schedule, std::optional<std::string> tz = std::nullopt) {
  CronEntry e;
  e.kind = kind;
  e.schedule = std::move(schedule);
  e.tz = std::move(tz);
  return e;
}

TEST(CronSchedule, SixFieldForm) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"*/5 * * * *", "0 */5 * * * *"},
      {"  30\t0  9 * *   * ", "30 0 9 * * *"},
      {"1 2 3 4\u00a05", "0 1 2 3 4 5"},  // any white space separates
      {"* * *", std::nullopt},
      {"* * * * * * *", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(to_six_field(c.in), c.out) << c.in;
}

TEST(CronSchedule, ValidationTexts) {
  struct Case {
    CronKind kind;
    std::string schedule;
    std::optional<std::string> tz;
    std::string error;  // empty: valid
  };
  // Messages quote the schedule as given, outer spaces included, with quotes, tabs and backslashes
  // escaped. The interval 18446744073709551616 is 2^64, one more than 64 bits hold, and gets the
  // same message as text that is no number. The zone is looked up for cron entries only.
  const Case cases[] = {
      {CronKind::cron, "*/5 * * * *", std::nullopt, ""},
      {CronKind::cron, "30 0 9 * * *", std::nullopt, ""},
      {CronKind::cron, "0 9 * * 0", std::nullopt, ""},
      {CronKind::cron, "0 9 * * 1-5", "Europe/Berlin", ""},
      {CronKind::cron, "* * *", std::nullopt, "cron schedule must have 5 fields, got: \"* * *\""},
      {CronKind::cron, "1 2 3 4", std::nullopt, "cron schedule must have 5 fields, got: \"1 2 3 4\""},
      {CronKind::cron, "* * * * * * *", std::nullopt, "cron schedule must have 5 fields, got: \"* * * * * * *\""},
      {CronKind::cron, "\"a\"\t\\", std::nullopt, "cron schedule must have 5 fields, got: \"\\\"a\\\"\\t\\\\\""},
      {CronKind::cron, " 60 * * * * ", std::nullopt,
       "invalid cron expression \" 60 * * * * \": minute: 60 is out of range 0-59"},
      {CronKind::cron, "0 9 * * 8", std::nullopt,
       "invalid cron expression \"0 9 * * 8\": day of week: 8 is out of range 0-7"},
      {CronKind::cron, "* * * * *", "Mars/Olympus", "unknown timezone: \"Mars/Olympus\""},
      {CronKind::every, " 300 ", "Mars/Olympus", ""},  // tz is not looked at
      {CronKind::every, "+5", std::nullopt, ""},
      {CronKind::every, "0", std::nullopt, "`every` interval must be > 0 seconds"},
      {CronKind::every, "-5", std::nullopt, "`every` schedule must be integer seconds, got: \"-5\""},
      {CronKind::every, "1.5", std::nullopt, "`every` schedule must be integer seconds, got: \"1.5\""},
      {CronKind::every, "5m", std::nullopt, "`every` schedule must be integer seconds, got: \"5m\""},
      {CronKind::every, "", std::nullopt, "`every` schedule must be integer seconds, got: \"\""},
      {CronKind::every, "1 0", std::nullopt, "`every` schedule must be integer seconds, got: \"1 0\""},
      {CronKind::every, "18446744073709551616", std::nullopt,
       "`every` schedule must be integer seconds, got: \"18446744073709551616\""},
      {CronKind::at, "1700000000", "Mars/Olympus", ""},
      {CronKind::at, "x", std::nullopt, "`at` schedule must be a unix timestamp, got: \"x\""},
  };
  for (const Case& c : cases) {
    // A valid schedule has no error to read, so it is turned into the empty text that the table
    // uses for valid.
    const auto r = validate(c.kind, c.schedule, c.tz);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.schedule;
  }
}

// next_run_after looks strictly later than the given time, while first_run_at also accepts a
// single timestamp that is due now or already past. The two columns therefore differ only in the
// rows "at now" and "at past".
TEST(CronSchedule, NextAndFirstDueTimes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t now = 1750000000;
  struct Case {
    const char* name;
    CronEntry e;
    std::uint64_t after;
    std::optional<std::uint64_t> next;
    std::optional<std::uint64_t> first;  // first_run_at(e, after)
  };
  // Adding 18446744073709551615 to 5 would wrap to 4, a time long past, so the sum stops at the
  // maximum. Berlin is two hours ahead of UTC in June, so 9:00 there is 7:00 UTC. "0 0 31 2 *"
  // asks for 31 February, and the search has to end without a result.
  const Case cases[] = {
      {"every", entry(CronKind::every, " 300 "), now, now + 300, now + 300},
      {"every saturates", entry(CronKind::every, "18446744073709551615"), 5, kMax, kMax},
      {"every zero", entry(CronKind::every, "0"), now, std::nullopt, std::nullopt},
      {"every junk", entry(CronKind::every, "soon"), now, std::nullopt, std::nullopt},
      {"at ahead", entry(CronKind::at, std::to_string(now + 10)), now, now + 10, now + 10},
      {"at now", entry(CronKind::at, std::to_string(now)), now, std::nullopt, now},
      {"at past", entry(CronKind::at, std::to_string(now - 10)), now, std::nullopt, now - 10},
      {"at junk", entry(CronKind::at, "-1"), now, std::nullopt, std::nullopt},
      {"cron zone", entry(CronKind::cron, "0 9 * * *", "Europe/Berlin"), unsigned_utc(2025, 6, 1),
       unsigned_utc(2025, 6, 1, 7), unsigned_utc(2025, 6, 1, 7)},
      {"cron six fields", entry(CronKind::cron, "30 0 9 * * *", "UTC"), unsigned_utc(2025, 6, 1, 10),
       unsigned_utc(2025, 6, 2, 9, 0, 30), unsigned_utc(2025, 6, 2, 9, 0, 30)},
      {"cron unknown zone", entry(CronKind::cron, "* * * * *", "Not/AZone"), now, std::nullopt, std::nullopt},
      {"cron bad", entry(CronKind::cron, "* * *", "UTC"), now, std::nullopt, std::nullopt},
      {"cron never", entry(CronKind::cron, "0 0 31 2 *", "UTC"), now, std::nullopt, std::nullopt},
      {"cron past 2100", entry(CronKind::cron, "* * * * *", "UTC"), kMax, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_run_after(c.e, c.after), c.next) << c.name;
    EXPECT_EQ(first_run_at(c.e, c.after), c.first) << c.name;
  }
}

// 14 June 2025 is a Saturday, so the next weekday run is on Monday the 16th. 9:00 in New York is
// 13:00 UTC in summer.
TEST(CronSchedule, NoZoneMeansTheLocalOne) {
  const CronEntry e = entry(CronKind::cron, "0 9 * * 1-5");
  {
    velq_test::ScopedEnvVar tz("TZ", "America/New_York");
    EXPECT_EQ(next_run_after(e, unsigned_utc(2025, 6, 14)), unsigned_utc(2025, 6, 16, 13));
  }
  // The same entry is asked again in the same process under another TZ, so a local zone remembered
  // from the first call would give 13:00 here and fail.
  velq_test::ScopedEnvVar tz("TZ", "UTC");
  EXPECT_EQ(next_run_after(e, unsigned_utc(2025, 6, 14)), unsigned_utc(2025, 6, 16, 9));
}

}  // namespace
