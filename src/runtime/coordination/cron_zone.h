// Time zones for cron schedules, read from the system's tzdata: the TZif
// files under /usr/share/zoneinfo, with each file's POSIX rule (its footer)
// for the times after its last listed change, so that schedules up to 2100
// keep their daylight-saving time.
//
// Zones are parsed once per process and shared; a Zone never changes.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::cron_zone {

inline constexpr std::int64_t kBeforeAll = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kAfterAll = std::numeric_limits<std::int64_t>::max();

// One stretch of time with a constant UTC offset: [begin, end) in Unix
// seconds, kBeforeAll / kAfterAll when unbounded. `previous_offset` is the
// offset in force just before `begin` (equal to `offset` when nothing came
// before). Offsets are seconds east of UTC.
struct OffsetSpan {
  std::int64_t begin = kBeforeAll;
  std::int64_t end = kAfterAll;
  std::int32_t offset = 0;
  std::int32_t previous_offset = 0;
};

// A POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3".
struct PosixRule {
  struct Date {
    enum class Kind { julian, zero_based, month_week_day } kind = Kind::month_week_day;
    int number = 0;  // Jn (1..365, no Feb 29) or n (0..365)
    int month = 0, week = 0, weekday = 0;
    std::int32_t time = 7200;  // local time of the change, seconds (may be negative or past 24h)
  };
  std::int32_t std_offset = 0;
  bool has_dst = false;
  std::int32_t dst_offset = 0;
  Date start, end;
};
std::optional<PosixRule> parse_posix_rule(std::string_view text);

class Zone {
 public:
  static std::shared_ptr<const Zone> utc();
  // A TZif image (versions 1 to 4); null when the bytes are not one.
  static std::shared_ptr<const Zone> from_tzif(std::string name, std::string_view bytes);

  const std::string& name() const { return name_; }
  // The span holding the instant `utc`.
  OffsetSpan span_at(std::int64_t utc) const;

  struct Change {
    std::int64_t at;
    std::int32_t offset;  // in force from `at` on
  };
  Zone(std::string name, std::int32_t initial_offset, std::vector<Change> changes, std::optional<PosixRule> rule);

 private:
  OffsetSpan span_by_rule(std::int64_t utc) const;

  std::string name_;
  std::int32_t initial_offset_ = 0;
  std::vector<Change> changes_;  // ascending; each changes the offset
  std::optional<PosixRule> rule_;
};

// The zone of an IANA name ("Europe/Berlin"), or null when tzdata has no
// such zone. Names are matched exactly, as file names under the tzdata
// folder; "posix/", "right/", "posixrules" and "Factory" are not zones.
std::shared_ptr<const Zone> locate_zone(std::string_view name);

// The local zone: the zone TZ names (with or without a leading ":"), else
// the machine's zone (/etc/localtime), else UTC.
std::shared_ptr<const Zone> local_zone();

}  // namespace runtime::cron_zone
