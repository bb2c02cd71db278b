// Next due times of cron schedules: runtime::cron_schedule::next_run_after,
// which jumps from field to field, against a minute-by-minute scan with the
// same matcher (runtime::cron_expr::due_at), for a table of expressions and
// 1,000 start instants spread over a year, in UTC and in Europe/Berlin. The
// two must give the same answers, and the jumps must take at most 1/20 of the
// scan's time in total; the benchmark fails otherwise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/coordination/cron_expr.h"
#include "runtime/coordination/cron_schedule.h"
#include "runtime/coordination/cron_zone.h"

namespace {

using runtime::cron_registry::CronEntry;
using runtime::cron_registry::CronKind;

// Dense, hourly, sparse, February 29 and named days.
const char* const kExpressions[] = {"*/5 * * * *", "17 * * * *", "30 2 * * *", "0 12 1 */3 *",
                                    "0 0 29 2 *", "0 9 * * MON-FRI", "45 6 * * sat,Sun"};
const char* const kZones[] = {"UTC", "Europe/Berlin"};

// 2027-03-01 to 2028-03-01: the year before a February 29, so the scan of
// that row stays within one year.
constexpr std::int64_t kYearStart = 1803859200;
constexpr std::int64_t kYearLength = 366 * 86400;
constexpr int kStarts = 1000;

std::vector<std::uint64_t> starts() {
  std::vector<std::uint64_t> out;
  // An odd stride, so starts fall on every second of the minute and hour.
  for (int i = 0; i < kStarts; ++i) out.push_back(kYearStart + (static_cast<std::int64_t>(i) * 31622401) % kYearLength);
  return out;
}

std::optional<std::uint64_t> scan(const runtime::cron_expr::CronExpr& e, const runtime::cron_zone::Zone& zone,
                                  std::uint64_t after) {
  const std::int64_t limit = static_cast<std::int64_t>(after) + 2 * kYearLength;
  for (std::int64_t m = (static_cast<std::int64_t>(after) / 60 + 1) * 60; m <= limit; m += 60)
    if (runtime::cron_expr::due_at(e, zone, m)) return static_cast<std::uint64_t>(m);
  return std::nullopt;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_NextRunAfterAgainstMinuteScan(benchmark::State& state) {
  const auto instants = starts();
  double jump_seconds = 0;
  double scan_seconds = 0;
  std::size_t mismatches = 0;
  std::size_t answers = 0;
  for (auto _ : state) {
    for (const char* zone_name : kZones) {
      const auto zone = runtime::cron_zone::locate_zone(zone_name);
      if (!zone) {
        state.SkipWithError("zone missing from tzdata");
        return;
      }
      for (const char* text : kExpressions) {
        CronEntry entry;
        entry.kind = CronKind::cron;
        entry.schedule = text;
        entry.tz = zone_name;
        const auto expr = runtime::cron_expr::parse(*runtime::cron_schedule::to_six_field(text));
        if (!expr) {
          state.SkipWithError("expression does not parse");
          return;
        }
        std::vector<std::optional<std::uint64_t>> jumped(instants.size());
        auto t = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < instants.size(); ++i)
          jumped[i] = runtime::cron_schedule::next_run_after(entry, instants[i]);
        jump_seconds += seconds_since(t);
        t = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < instants.size(); ++i) {
          const auto scanned = scan(*expr, *zone, instants[i]);
          mismatches += scanned != jumped[i];
          answers += scanned.has_value();
        }
        scan_seconds += seconds_since(t);
      }
    }
  }
  const double ratio = jump_seconds > 0 ? scan_seconds / jump_seconds : 0;
  state.counters["jump_ms"] = jump_seconds * 1000;
  state.counters["scan_ms"] = scan_seconds * 1000;
  state.counters["speedup"] = ratio;
  state.counters["answers"] = static_cast<double>(answers);
  state.counters["mismatches"] = static_cast<double>(mismatches);
  if (mismatches != 0) state.SkipWithError("next_run_after and the minute scan disagree");
  else if (ratio < 20) state.SkipWithError("next_run_after is less than 20x faster than the minute scan");
}
BENCHMARK(BM_NextRunAfterAgainstMinuteScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
