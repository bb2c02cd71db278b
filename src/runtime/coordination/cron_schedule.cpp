/*
 * Judges the schedule text of a cron entry and works out when the entry is due. No parsed form is
 * kept: the check and the due-time calculation each read the text again through the same helpers,
 * so a change in how seconds or fields are read reaches both. Crontab lines pass through the
 * six-field form and the expression parser, then a search in a time zone; the other kinds need
 * just one number.
 */
#include "runtime/coordination/cron_schedule.h"

#include <limits>
#include <vector>

#include "json/record.h"
#include "runtime/coordination/cron_expr.h"
#include "runtime/coordination/cron_zone.h"
#include "support/text.h"

namespace runtime::cron_schedule {

namespace {

using cron_registry::CronKind;

// Whole seconds: digits with an optional "+", within 64 bits, after
// trimming white space.
std::optional<std::uint64_t> seconds_of(std::string_view text) {
  return support::text::parse_u64_decimal(support::text::trim_unicode_ws(text));
}

// The views point into `text`, which must outlive them. Leading, trailing and repeated white space
// gives no empty fields, and bytes that do not decode count as part of a field.
std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = support::text::decode_utf8(text.substr(i));
    const bool white = d.scalar && support::text::is_unicode_whitespace(*d.scalar);
    if (white && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = i;
    }
    i += d.length;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace

std::optional<std::string> to_six_field(std::string_view expression) {
  const auto fields = split_white(expression);
  if (fields.size() != 5 && fields.size() != 6) return std::nullopt;
  std::string out = fields.size() == 5 ? "0" : "";
  for (std::string_view f : fields) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

std::expected<void, std::string> validate(CronKind kind, std::string_view schedule,
                                          const std::optional<std::string>& tz) {
  switch (kind) {
    case CronKind::cron: {
      const auto six = to_six_field(schedule);
      if (!six) return std::unexpected("cron schedule must have 5 fields, got: " + ::json::quote_string(schedule));
      if (auto parsed = cron_expr::parse(*six); !parsed)
        return std::unexpected("invalid cron expression " + ::json::quote_string(schedule) + ": " + parsed.error());
      // Comes last, so a bad expression is reported ahead of an unknown zone.
      if (tz && !cron_zone::locate_zone(*tz)) return std::unexpected("unknown timezone: " + ::json::quote_string(*tz));
      return {};
    }
    case CronKind::every: {
      const auto n = seconds_of(schedule);
      if (!n) return std::unexpected("`every` schedule must be integer seconds, got: " + ::json::quote_string(schedule));
      if (*n == 0) return std::unexpected(std::string("`every` interval must be > 0 seconds"));
      return {};
    }
    case CronKind::at:
      if (!seconds_of(schedule))
        return std::unexpected("`at` schedule must be a unix timestamp, got: " + ::json::quote_string(schedule));
      return {};
  }
  return {};
}

std::optional<std::uint64_t> next_run_after(const cron_registry::CronEntry& entry, std::uint64_t after) {
  switch (entry.kind) {
    case CronKind::every: {
      const auto n = seconds_of(entry.schedule);
      if (!n || *n == 0) return std::nullopt;
      // Counted from `after`, not from a fixed grid: 60 seconds after 1000 is 1060. A sum beyond
      // 64 bits stops at the largest value instead of wrapping to an early time.
      return after > std::numeric_limits<std::uint64_t>::max() - *n ? std::numeric_limits<std::uint64_t>::max()
                                                                      : after + *n;
    }
    case CronKind::at: {
      const auto t = seconds_of(entry.schedule);
      if (!t || *t <= after) return std::nullopt;
      return t;
    }
    case CronKind::cron: {
      const auto six = to_six_field(entry.schedule);
      if (!six) return std::nullopt;
      const auto expr = cron_expr::parse(*six);
      if (!expr) return std::nullopt;
      // The search takes signed seconds; a larger value would turn negative in the cast.
      if (after > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      // An unknown named zone gives no due time; it does not fall back to the local zone.
      const auto zone = entry.tz ? cron_zone::locate_zone(*entry.tz) : cron_zone::local_zone();
      if (!zone) return std::nullopt;
      const auto next = cron_expr::next_after(*expr, *zone, static_cast<std::int64_t>(after));
      if (!next) return std::nullopt;
      return static_cast<std::uint64_t>(*next);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> first_run_at(const cron_registry::CronEntry& entry, std::uint64_t now) {
  // next_run_after drops a time at or before `now`, so "at" entries must be answered here.
  if (entry.kind == CronKind::at) return seconds_of(entry.schedule);
  return next_run_after(entry, now);
}

}  // namespace runtime::cron_schedule
