/*
 * Turns a six-field cron expression into bit sets and finds the moments it matches. parse splits
 * the text and has parse_field set bit v for each allowed value v. next_local_match searches
 * wall-clock seconds and knows nothing of time zones; next_after and due_at wrap it or matches in
 * the zone's offset spans, with local = utc + offset. Both apply the same rules for skipped and
 * repeated wall times, so a change to one belongs in the other as well.
 */
#include "runtime/coordination/cron_expr.h"

#include <array>
#include <bit>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "support/text.h"

namespace runtime::cron_expr {

namespace {

constexpr std::int64_t kDay = 86400;
// 1970-01-01 and 2101-01-01 as days since the epoch.
constexpr std::int64_t kFirstDay = 0;
constexpr std::int64_t kEndDay = 47847;
// An exclusive bound: searches stop before this second, and due_at is false from it on.
constexpr std::int64_t kEnd = kEndDay * kDay;

struct FieldSpec {
  std::string_view name;
  int min;
  int max;
  bool day_field;
};

struct Name {
  std::string_view text;
  int value;
};
constexpr std::array<Name, 23> kMonthNames{{
    {"jan", 1},      {"feb", 2},     {"mar", 3},      {"apr", 4},       {"may", 5},       {"jun", 6},
    {"jul", 7},      {"aug", 8},     {"sep", 9},      {"oct", 10},      {"nov", 11},      {"dec", 12},
    {"january", 1},  {"february", 2}, {"march", 3},   {"april", 4},     {"june", 6},      {"july", 7},
    {"august", 8},   {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12},
}};
constexpr std::array<Name, 16> kDayNames{{
    {"sun", 0},    {"mon", 1},    {"tue", 2},     {"wed", 3},       {"thu", 4},      {"fri", 5},
    {"sat", 6},    {"sunday", 0}, {"monday", 1},  {"tuesday", 2},   {"wednesday", 3}, {"thursday", 4},
    {"friday", 5}, {"saturday", 6}, {"tues", 2}, {"thurs", 4},
}};

// The order is that of the fields in the expression and of kFields; parse and the lookups cast
// between index and enumerator.
enum class Field { second, minute, hour, day_of_month, month, day_of_week };
// Day of week goes up to 7 so that Sunday may be written as 0 or 7; parse_field folds both onto
// bit 0.
constexpr std::array<FieldSpec, 6> kFields{{
    {"second", 0, 59, false},
    {"minute", 0, 59, false},
    {"hour", 0, 23, false},
    {"day of month", 1, 31, true},
    {"month", 1, 12, false},
    {"day of week", 0, 7, true},
}};

std::optional<int> named_value(Field f, std::string_view text) {
  const std::string lower = support::text::to_ascii_lower(text);
  if (f == Field::month) {
    for (const Name& n : kMonthNames)
      if (n.text == lower) return n.value;
  } else if (f == Field::day_of_week) {
    for (const Name& n : kDayNames)
      if (n.text == lower) return n.value;
  }
  return std::nullopt;
}

std::expected<int, std::string> value_of(Field f, std::string_view text) {
  const FieldSpec& spec = kFields[static_cast<std::size_t>(f)];
  if (text.empty()) return std::unexpected(fmt::format("{}: a value is missing", spec.name));
  bool digits = true;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    if (auto v = named_value(f, text)) return *v;
    return std::unexpected(fmt::format("{}: \"{}\" is not a number or a name", spec.name, text));
  }
  // At most four digits keep the sum below within 9999, so it cannot overflow. "0005" is therefore
  // read as 5, while "00005" is refused.
  if (text.size() > 4) return std::unexpected(fmt::format("{}: {} is out of range {}-{}", spec.name, text, spec.min, spec.max));
  int v = 0;
  for (char c : text) v = v * 10 + (c - '0');
  if (v < spec.min || v > spec.max)
    return std::unexpected(fmt::format("{}: {} is out of range {}-{}", spec.name, v, spec.min, spec.max));
  return v;
}

struct ParsedField {
  std::uint64_t bits = 0;
  bool star = false;
};

std::expected<ParsedField, std::string> parse_field(Field f, std::string_view text) {
  const FieldSpec& spec = kFields[static_cast<std::size_t>(f)];
  ParsedField out;
  out.star = !text.empty() && (text.front() == '*' || (spec.day_field && text.front() == '?'));
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (item.empty()) return std::unexpected(fmt::format("{}: empty list item in \"{}\"", spec.name, text));

    std::string_view base = item;
    int step = 1;
    bool stepped = false;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      // The same four-digit limit as in value_of keeps the step from overflowing.
      bool digits = !step_text.empty() && step_text.size() <= 4;
      for (char c : step_text) digits = digits && c >= '0' && c <= '9';
      if (!digits) return std::unexpected(fmt::format("{}: \"{}\" is not a valid step", spec.name, step_text));
      step = 0;
      for (char c : step_text) step = step * 10 + (c - '0');
      // A step of 0 would keep the loop over the values from ever ending.
      if (step == 0) return std::unexpected(fmt::format("{}: a step must be at least 1", spec.name));
      stepped = true;
    }

    int lo = spec.min;
    int hi = spec.max;
    if (base == "*" || base == "?") {
      if (base == "?" && !spec.day_field)
        return std::unexpected(fmt::format("{}: \"?\" is allowed only in the day fields", spec.name));
      if (f == Field::day_of_week) hi = 6;  // 7 is Sunday again
    } else if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
      auto a = value_of(f, base.substr(0, dash));
      if (!a) return std::unexpected(a.error());
      auto b = value_of(f, base.substr(dash + 1));
      if (!b) return std::unexpected(b.error());
      // The check uses the values as written, before 7 is folded to 0. "5-7" gives Friday,
      // Saturday and Sunday, but "sat-sun" is 6-0 and is refused.
      if (*a > *b) return std::unexpected(fmt::format("{}: range {}-{} runs backwards", spec.name, *a, *b));
      lo = *a;
      hi = *b;
    } else {
      auto a = value_of(f, base);
      if (!a) return std::unexpected(a.error());
      lo = *a;
      // A single value with a step runs on to the field's maximum: "5/20" in the minutes gives 5,
      // 25 and 45, while "5" gives only 5.
      hi = stepped ? spec.max : *a;
    }
    // List items add to one set, so overlaps do no harm. lo never exceeds hi, so each item sets at
    // least one bit and a parsed field is never empty; next_local_match depends on that.
    for (int v = lo; v <= hi; v += step) {
      const int bit = f == Field::day_of_week && v == 7 ? 0 : v;
      out.bits |= std::uint64_t{1} << bit;
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma start equals the text's size, which substr allows; the item is then
    // empty and is refused above.
    start = comma + 1;
  }
  return out;
}

// The lowest set bit at or above `from`, or -1.
int next_bit(std::uint64_t bits, int from) {
  // Shifting a 64-bit value by 64 or more is undefined, so the end is caught first.
  if (from >= 64) return -1;
  const std::uint64_t rest = bits >> from;
  return rest == 0 ? -1 : from + std::countr_zero(rest);
}

bool has(std::uint64_t bits, int n) { return ((bits >> n) & 1) != 0; }

// Plain division rounds toward zero, which is wrong for local times before 1970: second -1 has to
// be day -1 with second-of-day 86399, not day 0 with a negative rest.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  int year;
  unsigned month, day, weekday;
};

Civil civil(std::int64_t day_number) {
  const date::sys_days d{date::days{day_number}};
  const date::year_month_day ymd{d};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          date::weekday{d}.c_encoding()};
}

std::int64_t day_number(int year, unsigned month, unsigned day) {
  return date::sys_days{date::year{year} / date::month{month} / date::day{day}}.time_since_epoch().count();
}

bool day_matches(const CronExpr& e, const Civil& c) {
  const bool dom = has(e.days_of_month, static_cast<int>(c.day));
  const bool dow = has(e.days_of_week, static_cast<int>(c.weekday));
  if (e.day_of_month_star || e.day_of_week_star) return dom && dow;
  return dom || dow;
}

}  // namespace

bool CronExpr::matches(std::int64_t local) const {
  const std::int64_t days = floor_div(local, kDay);
  const std::int64_t sod = local - days * kDay;
  const Civil c = civil(days);
  return has(months, static_cast<int>(c.month)) && day_matches(*this, c) && has(hours, static_cast<int>(sod / 3600)) &&
         has(minutes, static_cast<int>(sod / 60 % 60)) && has(seconds, static_cast<int>(sod % 60));
}

std::expected<CronExpr, std::string> parse(std::string_view expression) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < expression.size()) {
    while (i < expression.size() && (expression[i] == ' ' || (expression[i] >= '\t' && expression[i] <= '\r'))) ++i;
    const std::size_t start = i;
    while (i < expression.size() && !(expression[i] == ' ' || (expression[i] >= '\t' && expression[i] <= '\r'))) ++i;
    if (i > start) fields.push_back(expression.substr(start, i - start));
  }
  if (fields.size() != 6) return std::unexpected(fmt::format("expected 6 fields, found {}", fields.size()));

  std::array<ParsedField, 6> parsed;
  for (std::size_t f = 0; f < 6; ++f) {
    auto field = parse_field(static_cast<Field>(f), fields[f]);
    if (!field) return std::unexpected(field.error());
    parsed[f] = *field;
  }
  CronExpr e;
  e.seconds = parsed[0].bits;
  e.minutes = parsed[1].bits;
  // The narrower types lose nothing: the highest bits are 23 for hours, 31 for days, 12 for months
  // and 6 for weekdays.
  e.hours = static_cast<std::uint32_t>(parsed[2].bits);
  e.days_of_month = static_cast<std::uint32_t>(parsed[3].bits);
  e.months = static_cast<std::uint16_t>(parsed[4].bits);
  e.days_of_week = static_cast<std::uint8_t>(parsed[5].bits);
  e.day_of_month_star = parsed[3].star;
  e.day_of_week_star = parsed[5].star;
  e.hour_star = fields[2] == "*";
  return e;
}

// Checks from month down to second. Each mismatch jumps to the start of the next candidate unit
// and begins again from the month, since the jump may have crossed into another day, month or
// year. from is included, until is not.
std::optional<std::int64_t> next_local_match(const CronExpr& e, std::int64_t from, std::int64_t until) {
  // The bound also ends the search for dates that never come, such as 30 February, which then give
  // no result.
  if (until > kEnd) until = kEnd;
  std::int64_t t = from < kFirstDay - kDay ? kFirstDay - kDay : from;  // local clocks may sit a day before UTC
  while (t < until) {
    const std::int64_t days = floor_div(t, kDay);
    const std::int64_t sod = t - days * kDay;
    const Civil c = civil(days);
    if (!has(e.months, static_cast<int>(c.month))) {
      // With only March allowed and the date in May, nothing is set from bit 6 up, so the search
      // goes to 1 March of the next year.
      const int m = next_bit(e.months, static_cast<int>(c.month) + 1);
      t = (m > 0 && m <= 12 ? day_number(c.year, static_cast<unsigned>(m), 1)
                            : day_number(c.year + 1, static_cast<unsigned>(next_bit(e.months, 1)), 1)) *
          kDay;
      continue;
    }
    if (!day_matches(e, c)) {
      t = (days + 1) * kDay;
      continue;
    }
    const int h = static_cast<int>(sod / 3600);
    const int mi = static_cast<int>(sod / 60 % 60);
    const int s = static_cast<int>(sod % 60);
    if (!has(e.hours, h)) {
      // With hours 9 and 17, 10:20 jumps to 17:00:00 and 18:20 to midnight of the next day.
      const int h2 = next_bit(e.hours, h + 1);
      t = h2 > 0 && h2 < 24 ? days * kDay + h2 * 3600 : (days + 1) * kDay;
      continue;
    }
    if (!has(e.minutes, mi)) {
      // With minutes 0 and 30, 10:45 jumps to 11:00:00. From hour 23 the sum reaches 86400, which
      // is the next midnight.
      const int m2 = next_bit(e.minutes, mi + 1);
      t = m2 > 0 && m2 < 60 ? days * kDay + h * 3600 + m2 * 60 : days * kDay + (h + 1) * 3600;
      continue;
    }
    if (!has(e.seconds, s)) {
      const int s2 = next_bit(e.seconds, s + 1);
      t = s2 > 0 && s2 < 60 ? days * kDay + h * 3600 + mi * 60 + s2 : days * kDay + h * 3600 + (mi + 1) * 60;
      continue;
    }
    return t;
  }
  return std::nullopt;
}

std::optional<std::int64_t> next_after(const CronExpr& e, const cron_zone::Zone& zone, std::int64_t after) {
  if (after >= kEnd) return std::nullopt;
  // The search starts one second later because the result must lie strictly after the given time;
  // negative times start at the epoch.
  const std::int64_t first = after < 0 ? 0 : after + 1;
  std::int64_t t = first;
  while (t < kEnd) {
    // One round per stretch of constant offset. If clocks jump from 02:00 to 03:00, the skipped
    // wall times run from begin + previous_offset up to begin + offset, and a 02:30 job falls due
    // at the jump itself. The begin >= first test keeps it from being returned again once that
    // moment has passed.
    const cron_zone::OffsetSpan span = zone.span_at(t);
    // Wall times the change at the span's start skipped fall due at that start.
    if (span.begin >= first && span.offset > span.previous_offset &&
        next_local_match(e, span.begin + span.previous_offset, span.begin + span.offset))
      return span.begin;
    // If clocks go back from 03:00 to 02:00, the new span starts at local 02:00. Raising the start
    // to 03:00 keeps a 02:30 job from running a second time.
    std::int64_t local = t + span.offset;
    // After a change back, wall times already seen once repeat; they count
    // again only for an hour field of "*".
    if (span.offset < span.previous_offset && !e.hour_star && span.begin != cron_zone::kBeforeAll)
      local = std::max(local, span.begin + span.previous_offset);
    // The end is converted with this span's own offset, as local is, so the search stays in one
    // scale; an end at or past the limit is replaced before anything is added to it.
    const std::int64_t until = span.end >= kEnd ? kEnd : span.end + span.offset;
    if (auto m = next_local_match(e, local, until)) return *m - span.offset;
    if (span.end >= kEnd) break;
    t = span.end;
  }
  return std::nullopt;
}

bool due_at(const CronExpr& e, const cron_zone::Zone& zone, std::int64_t utc) {
  if (utc < 0 || utc >= kEnd) return false;
  const cron_zone::OffsetSpan span = zone.span_at(utc);
  if (utc == span.begin && span.offset > span.previous_offset) {
    // Tries the skipped wall times second by second, 3600 of them for a one-hour jump, and only at
    // the exact moment of the change. If none matches, the moment's own wall time is still tested
    // below.
    for (std::int64_t skipped = span.begin + span.previous_offset; skipped < span.begin + span.offset; ++skipped)
      if (e.matches(skipped)) return true;
  }
  const std::int64_t local = utc + span.offset;
  // The counterpart of the raised start in next_after: repeated wall times count only when the
  // hour field is "*".
  if (span.offset < span.previous_offset && !e.hour_star && local < span.begin + span.previous_offset) return false;
  return e.matches(local);
}

}  // namespace runtime::cron_expr
