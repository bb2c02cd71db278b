/*
 * Checks cron expressions from text to the next due time. Text in five or six fields is brought to
 * six, with seconds first, then parsed into a CronExpr, and next_after searches from a given
 * instant in a given zone. Fixed tables cover parse faults, equal spellings, UTC results and the
 * daylight saving changes of 2025. The last test compares next_after with a slow scan that asks
 * due_at about one minute after another, so the two functions have to agree. Instants are Unix
 * seconds throughout, whatever the zone.
 */
#include "runtime/coordination/cron_expr.h"

#include <string>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>

#include "runtime/coordination/cron_schedule.h"
#include "test_support.h"

namespace {

using runtime::cron_expr::CronExpr;
using runtime::cron_zone::locate_zone;

using velq_test::utc;

// Turns the result into text so that a failed comparison shows a date and not a count of seconds;
// an empty result becomes "none".
std::string when(std::optional<std::int64_t> t) {
  if (!t) return "none";
  using namespace date;
  return date::format("%Y-%m-%dT%H:%M:%SZ", sys_seconds{std::chrono::seconds{*t}});
}

// Five fields gain a seconds field of 0, six are taken as they are. A gtest ASSERT cannot be used
// in a function that returns a value, so faults are recorded with EXPECT, and the value_or
// fallbacks keep the test running without reading an empty result.
CronExpr parsed(std::string_view five_or_six) {
  auto six = runtime::cron_schedule::to_six_field(five_or_six);
  EXPECT_TRUE(six.has_value()) << five_or_six;
  auto e = runtime::cron_expr::parse(six.value_or(""));
  EXPECT_TRUE(e.has_value()) << five_or_six << ": " << (e ? "" : e.error());
  return e.value_or(CronExpr{});
}

// The zone pointer is dereferenced without a check, so callers must pass a name that locate_zone
// knows.
std::optional<std::int64_t> next(std::string_view expr, std::string_view zone, std::int64_t after) {
  return runtime::cron_expr::next_after(parsed(expr), *locate_zone(zone), after);
}

TEST(CronExpr, ParseFaults) {
  struct Case {
    const char* expr;
    const char* fault;
  };
  // These go straight to parse, which wants exactly six fields, as the last case shows. A fault
  // names the field first and then quotes the smallest useful part: for JANUARY-FOO only "FOO",
  // since the full month name is valid, but for an empty list item the whole list.
  const Case cases[] = {
      {"0 60 * * * *", "minute: 60 is out of range 0-59"},
      {"60 * * * * *", "second: 60 is out of range 0-59"},
      {"0 0 24 * * *", "hour: 24 is out of range 0-23"},
      {"0 0 0 0 * *", "day of month: 0 is out of range 1-31"},
      {"0 0 0 32 * *", "day of month: 32 is out of range 1-31"},
      {"0 0 0 * 13 *", "month: 13 is out of range 1-12"},
      {"0 0 0 * * 8", "day of week: 8 is out of range 0-7"},
      {"0 */0 * * * *", "minute: a step must be at least 1"},
      {"0 */x * * * *", "minute: \"x\" is not a valid step"},
      {"0 5-3 * * * *", "minute: range 5-3 runs backwards"},
      {"0 1,,2 * * * *", "minute: empty list item in \"1,,2\""},
      {"0 1, * * * *", "minute: empty list item in \"1,\""},
      {"0 abc * * * *", "minute: \"abc\" is not a number or a name"},
      {"0 0 ? * * *", "hour: \"?\" is allowed only in the day fields"},
      {"0 0 0 * JANUARY-FOO *", "month: \"FOO\" is not a number or a name"},
      {"0 0 0 * MON *", "month: \"MON\" is not a number or a name"},
      {"0 0 0 * * JAN", "day of week: \"JAN\" is not a number or a name"},
      {"0 0 0 * * 1-", "day of week: a value is missing"},
      {"0 0 0 * * 99999", "day of week: 99999 is out of range 0-7"},
      {"* * * * *", "expected 6 fields, found 5"},
  };
  for (const Case& c : cases) {
    auto e = runtime::cron_expr::parse(c.expr);
    ASSERT_FALSE(e.has_value()) << c.expr;
    EXPECT_EQ(e.error(), c.fault) << c.expr;
  }
}

TEST(CronExpr, NamesStepsListsAndDays) {
  struct Case {
    const char* a;
    const char* b;  // means the same
  };
  // Names work short or long and in any case, and 7 is another way to write Sunday. A start with a
  // step but no end runs to the end of the field, so 5/20 gives 5, 25 and 45; a range includes its
  // upper end, so 10-30/10 includes 30.
  const Case same[] = {
      {"0 0 * * MON", "0 0 * * 1"},
      {"0 0 * * mon", "0 0 * * Monday"},
      {"0 0 * * TUES,thurs", "0 0 * * 2,4"},
      {"0 0 * * Sun", "0 0 * * 0"},
      {"0 0 * * 7", "0 0 * * 0"},
      {"0 0 * * MON-FRI", "0 0 * * 1-5"},
      {"0 0 * * saturday,SUNDAY", "0 0 * * 6,0"},
      {"0 0 * jan,February,DEC *", "0 0 * 1,2,12 *"},
      {"0 0 * Mar-may *", "0 0 * 3-5 *"},
      {"0 0 ? * *", "0 0 * * ?"},
      {"*/15 * * * *", "0,15,30,45 * * * *"},
      {"5/20 * * * *", "5,25,45 * * * *"},
      {"10-30/10 * * * *", "10,20,30 * * * *"},
  };
  for (const Case& c : same) EXPECT_EQ(parsed(c.a), parsed(c.b)) << c.a << " vs " << c.b;
  const CronExpr weekdays = parsed("0 9 * * 1-5");
  // Bit n stands for day n with Sunday as bit 0, so Monday to Friday fill bits 1 to 5.
  EXPECT_EQ(weekdays.days_of_week, 0b0111110);
  EXPECT_TRUE(weekdays.day_of_month_star);
  EXPECT_FALSE(weekdays.day_of_week_star);
  EXPECT_FALSE(weekdays.hour_star);
  EXPECT_TRUE(parsed("*/15 * * * *").hour_star);
  EXPECT_FALSE(parsed("0 */2 * * *").hour_star);
  // A step over "*" still counts as "*" for the day rule, as in a crontab.
  const CronExpr every_other = parsed("0 0 * * */2");
  // Steps of two from Sunday give the days 0, 2, 4 and 6, hence every second bit.
  EXPECT_EQ(every_other.days_of_week, 0b1010101);
  EXPECT_TRUE(every_other.day_of_week_star);
}

TEST(CronExpr, NextDueTimesInUtc) {
  struct Case {
    const char* expr;
    std::int64_t after;
    std::string due;
  };
  const Case cases[] = {
      {"*/5 * * * *", utc(2025, 6, 1, 12, 1, 30), "2025-06-01T12:05:00Z"},
      {"*/5 * * * *", utc(2025, 6, 1, 12, 5, 0), "2025-06-01T12:10:00Z"},  // strictly after
      {"*/5 * * * *", utc(2025, 12, 31, 23, 59, 59), "2026-01-01T00:00:00Z"},
      {"30 0 9 * * *", utc(2025, 6, 1, 9, 0, 30), "2025-06-02T09:00:30Z"},
      {"30 0 9 * * *", utc(2025, 6, 1, 8, 0, 0), "2025-06-01T09:00:30Z"},
      {"0 0 31 2 *", 0, "none"},
      {"0 0 30 2 *", utc(2025, 1, 1), "none"},
      {"0 0 29 2 *", utc(2025, 3, 1), "2028-02-29T00:00:00Z"},
      {"0 0 29 2 *", utc(2096, 3, 1), "none"},  // 2100 is no leap year
      {"0 0 31 * *", utc(2025, 4, 1), "2025-05-31T00:00:00Z"},
      {"0 9 * * 1-5", utc(2025, 6, 14, 10), "2025-06-16T09:00:00Z"},  // Saturday to Monday
      {"0 9 * * 1-5", utc(2025, 6, 16, 10), "2025-06-17T09:00:00Z"},
      {"0 9 * * 0", utc(2025, 6, 16), "2025-06-22T09:00:00Z"},
      {"0 9 * * 7", utc(2025, 6, 16), "2025-06-22T09:00:00Z"},
      // Both day fields restricted: either one will do.
      {"0 0 13 * 5", utc(2025, 6, 1), "2025-06-06T00:00:00Z"},
      {"0 0 13 * 5", utc(2025, 6, 12), "2025-06-13T00:00:00Z"},
      // A day field starting with "*" restricts with the other.
      {"0 0 */13 * 5", utc(2025, 6, 1), "2025-06-27T00:00:00Z"},
      {"0 0 ? * 5", utc(2025, 6, 1), "2025-06-06T00:00:00Z"},
      {"0 0 1 jan *", utc(2099, 6, 1), "2100-01-01T00:00:00Z"},
      {"0 0 1 jan *", utc(2100, 6, 1), "none"},
      {"59 23 31 12 *", utc(2100, 12, 31, 23, 58), "2100-12-31T23:59:00Z"},
      {"* * * * *", utc(2101, 1, 1), "none"},
      {"15 10 * * *", 0, "1970-01-01T10:15:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(when(next(c.expr, "UTC", c.after)), c.due) << c.expr << " after " << c.after;
}

// Wall-time matching across both changes of 2025.
TEST(CronExpr, DaylightSavingChanges) {
  struct Case {
    const char* zone;
    const char* expr;
    std::int64_t after;
    std::string due;
  };
  const Case cases[] = {
      // Berlin: 02:00 CET -> 03:00 CEST on March 30 (01:00Z); 03:00 CEST -> 02:00 CET on October 26 (01:00Z).
      {"Europe/Berlin", "30 2 * * *", utc(2025, 3, 29, 1, 30), "2025-03-30T01:00:00Z"},
      {"Europe/Berlin", "30 2 * * *", utc(2025, 3, 30, 1, 0), "2025-03-31T00:30:00Z"},
      {"Europe/Berlin", "30 2 * * *", utc(2025, 10, 25, 0, 30), "2025-10-26T00:30:00Z"},
      {"Europe/Berlin", "30 2 * * *", utc(2025, 10, 26, 0, 30), "2025-10-27T01:30:00Z"},
      {"Europe/Berlin", "30 * * * *", utc(2025, 3, 30, 0, 30), "2025-03-30T01:00:00Z"},
      {"Europe/Berlin", "30 * * * *", utc(2025, 3, 30, 1, 0), "2025-03-30T01:30:00Z"},
      {"Europe/Berlin", "30 * * * *", utc(2025, 10, 26, 0, 0), "2025-10-26T00:30:00Z"},
      {"Europe/Berlin", "30 * * * *", utc(2025, 10, 26, 0, 30), "2025-10-26T01:30:00Z"},
      {"Europe/Berlin", "30 * * * *", utc(2025, 10, 26, 1, 30), "2025-10-26T02:30:00Z"},
      {"Europe/Berlin", "*/15 * * * *", utc(2025, 3, 30, 0, 45), "2025-03-30T01:00:00Z"},
      {"Europe/Berlin", "*/15 * * * *", utc(2025, 3, 30, 1, 0), "2025-03-30T01:15:00Z"},
      {"Europe/Berlin", "*/15 * * * *", utc(2025, 10, 26, 0, 45), "2025-10-26T01:00:00Z"},
      {"Europe/Berlin", "*/15 * * * *", utc(2025, 10, 26, 1, 0), "2025-10-26T01:15:00Z"},
      // New York: 02:00 EST -> 03:00 EDT on March 9 (07:00Z); 02:00 EDT -> 01:00 EST on November 2 (06:00Z).
      {"America/New_York", "30 2 * * *", utc(2025, 3, 8, 7, 30), "2025-03-09T07:00:00Z"},
      {"America/New_York", "30 2 * * *", utc(2025, 3, 9, 7, 0), "2025-03-10T06:30:00Z"},
      {"America/New_York", "30 2 * * *", utc(2025, 11, 1, 6, 30), "2025-11-02T07:30:00Z"},
      {"America/New_York", "30 1 * * *", utc(2025, 11, 1, 5, 30), "2025-11-02T05:30:00Z"},
      {"America/New_York", "30 1 * * *", utc(2025, 11, 2, 5, 30), "2025-11-03T06:30:00Z"},
      {"America/New_York", "30 * * * *", utc(2025, 3, 9, 6, 30), "2025-03-09T07:00:00Z"},
      {"America/New_York", "30 * * * *", utc(2025, 3, 9, 7, 0), "2025-03-09T07:30:00Z"},
      {"America/New_York", "30 * * * *", utc(2025, 11, 2, 5, 30), "2025-11-02T06:30:00Z"},
      {"America/New_York", "30 * * * *", utc(2025, 11, 2, 6, 30), "2025-11-02T07:30:00Z"},
      {"America/New_York", "*/15 * * * *", utc(2025, 3, 9, 6, 45), "2025-03-09T07:00:00Z"},
      {"America/New_York", "*/15 * * * *", utc(2025, 11, 2, 5, 45), "2025-11-02T06:00:00Z"},
      {"America/New_York", "0 9 * * 1-5", utc(2025, 11, 1, 12), "2025-11-03T14:00:00Z"},
  };
  // The zone's offset is applied on the due day and not on the starting day: from Saturday,
  // November 1 in New York, 09:00 on Monday is 14:00Z, as the change to EST lies in between.
  for (const Case& c : cases)
    EXPECT_EQ(when(next(c.expr, c.zone, c.after)), c.due) << c.zone << " " << c.expr << " after " << when(c.after);
}

// next_after against a scan of every minute with due_at, around every change
// of offset in 2025 in zones with whole-hour, half-hour and odd changes.
TEST(CronExpr, JumpingAgreesWithAMinuteScan) {
  const char* exprs[] = {"*/15 * * * *", "30 2 * * *", "0 2 * * *", "0 3 * * *", "*/7 1-3 * * *",
                         "59 1 * * *",   "0,30 * * * *", "15 2 * * 0", "45 0-4 26-31 * *", "0 * * * *"};
  // Lord Howe shifts by only half an hour, Chatham has an offset that is not a whole hour,
  // Santiago changes at midnight, and Kolkata has no change in 2025 and serves as the plain case.
  const char* zones[] = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Pacific/Chatham",
                         "America/Santiago", "Asia/Kolkata"};
  for (const char* zone_name : zones) {
    const auto zone = locate_zone(zone_name);
    ASSERT_NE(zone, nullptr);
    std::vector<std::int64_t> starts{utc(2025, 1, 1)};
    // Walks from one offset change to the next: span_at gives the stretch with a constant offset
    // around t, and its end is the instant of the next change. The loop stops at the first change
    // outside 2025, so Kolkata keeps only the January start.
    for (std::int64_t t = utc(2025, 1, 1); t < utc(2026, 1, 1);) {
      const auto span = zone->span_at(t);
      if (span.end >= utc(2026, 1, 1)) break;
      // Starting points lie hours, minutes and single seconds around the change. The offsets -1, 0
      // and 1 catch errors at the boundary itself, where "strictly after" matters.
      for (std::int64_t d : {-3 * 3600, -3600, -1800, -60, -1, 0, 1, 1740}) starts.push_back(span.end + d);
      t = span.end;
    }
    for (const char* text : exprs) {
      const CronExpr e = parsed(text);
      for (std::int64_t after : starts) {
        std::optional<std::int64_t> scanned;
        // Three days bound the cost of the scan, which is repeated for each zone, expression and
        // starting point.
        const std::int64_t horizon = after + 3 * 86400;
        // Begins at the first full minute strictly after the start: 125 gives (2 + 1) * 60 = 180,
        // and 120 gives 180 as well. Whole minutes are enough because the expressions above have
        // five fields and so are due at second 0.
        for (std::int64_t m = (after / 60 + 1) * 60; m <= horizon; m += 60) {
          if (runtime::cron_expr::due_at(e, *zone, m)) {
            scanned = m;
            break;
          }
        }
        const auto jumped = runtime::cron_expr::next_after(e, *zone, after);
        if (scanned) {
          EXPECT_EQ(when(jumped), when(scanned)) << zone_name << " " << text << " after " << when(after);
        } else {
          // The scan found nothing within three days, as can happen with the Sunday or
          // end-of-month expressions. The jump may then find nothing or something later, but a
          // result inside the horizon would be one that due_at denies.
          EXPECT_TRUE(!jumped || *jumped > horizon) << zone_name << " " << text << " after " << when(after);
        }
      }
    }
  }
}

}  // namespace
