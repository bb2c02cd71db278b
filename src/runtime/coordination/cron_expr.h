// Cron expressions: the six-field form (second, minute, hour, day of month,
// month, day of week) and the times it is due in a time zone.
//
// Fields take "*", a value, a range "a-b", a step "/n" after "*", a value or
// a range, and comma-separated lists of these; the two day fields also take
// "?" for every value. Months may be English names, days of the week too
// (three letters, in full, "tues", "thurs"; any letter case). Days of the
// week run 0 to 7, with 0 and 7 both Sunday. As in a crontab, when both day
// fields are restricted (neither starts with "*" or "?"), a day matches when
// either field matches it.
//
// Due times are matched in local wall time: a wall time that a daylight-
// saving change skips is due once, at the first instant after the gap; a
// wall time that occurs twice is due at its first occurrence only, unless
// the hour field is "*" (then at both). Nothing is due before 1970 or after
// 2100.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/coordination/cron_zone.h"

namespace runtime::cron_expr {

struct CronExpr {
  std::uint64_t seconds = 0;          // bit n: second n
  std::uint64_t minutes = 0;          // bit n: minute n
  std::uint32_t hours = 0;            // bit n: hour n
  std::uint32_t days_of_month = 0;    // bits 1..31
  std::uint16_t months = 0;           // bits 1..12
  std::uint8_t days_of_week = 0;      // bits 0..6, 0 = Sunday
  bool day_of_month_star = false;
  bool day_of_week_star = false;
  bool hour_star = false;             // the hour field is exactly "*"

  // Whether the wall time `local` (seconds counted like Unix time, but on
  // the zone's clock) matches every field.
  bool matches(std::int64_t local) const;
  bool operator==(const CronExpr&) const = default;
};

// Parses six fields separated by runs of ASCII white space. The error is a
// description of the first fault ("minute: 60 is out of range 0-59").
std::expected<CronExpr, std::string> parse(std::string_view expression);

// The first wall time in [from, until) that matches, without any zone.
std::optional<std::int64_t> next_local_match(const CronExpr& expr, std::int64_t from, std::int64_t until);

// The first due instant strictly after `after` (Unix seconds) in `zone`;
// found by jumping from field to field and from one offset span of the
// zone to the next, never second by second.
std::optional<std::int64_t> next_after(const CronExpr& expr, const cron_zone::Zone& zone, std::int64_t after);

// Whether the expression is due at exactly the instant `utc`, decided from
// the rules above one instant at a time. next_after is its fast form; this
// one serves as the reference that checks it.
bool due_at(const CronExpr& expr, const cron_zone::Zone& zone, std::int64_t utc);

}  // namespace runtime::cron_expr
