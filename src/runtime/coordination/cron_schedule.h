// What an entry's schedule text means: validation before an entry is made,
// the six-field form of a crontab line, and when an entry is next due.
// Pure functions of their arguments (and the system's tzdata).
//
//   kind "cron":  five fields (minute hour day-of-month month day-of-week) or
//                 six (a seconds field first), due in the entry's zone `tz`
//                 or, without one, in the local zone
//   kind "every": whole seconds > 0 between runs
//   kind "at":    one Unix time in whole seconds
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/coordination/cron_registry.h"

namespace runtime::cron_schedule {

// Five fields get a "0 " seconds field in front, six are kept; fields are
// joined by single blanks. Any other count gives nothing.
std::optional<std::string> to_six_field(std::string_view expression);

// Success, or the error text: "cron schedule must have 5 fields, got: ",
// "invalid cron expression {quoted}: {fault}", "unknown timezone: ",
// "`every` schedule must be integer seconds, got: ", "`every` interval must
// be > 0 seconds", "`at` schedule must be a unix timestamp, got: ". Quoted
// texts are the caller's, as passed. `tz` is looked at for kind cron only.
std::expected<void, std::string> validate(cron_registry::CronKind kind, std::string_view schedule,
                                          const std::optional<std::string>& tz);

// The entry's next due time strictly after `after`; nothing for a schedule,
// zone or range that gives none.
std::optional<std::uint64_t> next_run_after(const cron_registry::CronEntry& entry, std::uint64_t after);

// The first due time of a new or re-enabled entry: an "at" time as it is,
// even when past; otherwise next_run_after(entry, now).
std::optional<std::uint64_t> first_run_at(const cron_registry::CronEntry& entry, std::uint64_t now);

}  // namespace runtime::cron_schedule
