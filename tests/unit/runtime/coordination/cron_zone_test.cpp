/*
 * Checks time zone lookup against the tz library over the system's own tzdata folder, then against
 * values worked out by hand. The first test lists candidate names from disk, asks both sides about
 * each, and walks a zone span by span from one change to the next. The remaining tests take one
 * entry point each: refused names, offsets past the listed changes, POSIX rule text, raw TZif
 * bytes, and the choice of the local zone from TZ. They read /usr/share/zoneinfo directly, so the
 * machine must have it.
 */
#include "runtime/coordination/cron_zone.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using runtime::cron_zone::locate_zone;
using runtime::cron_zone::PosixRule;
using runtime::cron_zone::Zone;
namespace fs = std::filesystem;

using velq_test::utc;

// Every file under the tzdata folder that could name a zone.
std::vector<std::string> tzdata_names() {
  std::vector<std::string> names;
  const fs::path root = "/usr/share/zoneinfo";
  // relative() resolves symbolic links before comparing, so a linked alias is listed under its
  // target's name and a name can come up more than once. The two top-level trees are skipped
  // before the iterator advances into them; NamesThatAreNoZones expects names below them to be
  // refused.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == "posix" || rel == "right") {
      it.disable_recursion_pending();
      continue;
    }
    // Files that are no zones, such as zone.tab, get in too, so the caller has to ask the
    // reference about each name.
    if (!it->is_directory()) names.push_back(rel);
  }
  return names;
}

// The tz library reports an unknown name by throwing, which is turned into a plain answer here.
bool reference_knows(const std::string& name) {
  try {
    (void)date::locate_zone(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::int32_t reference_offset(const date::time_zone& z, std::int64_t t) {
  return static_cast<std::int32_t>(z.get_info(date::sys_seconds{std::chrono::seconds{t}}).offset.count());
}

// The tz library's OS database lists the same zones and, up to the last
// change the files list (2037), the same offsets at every change.
TEST(CronZone, AgreesWithTheTzLibraryOnEveryZone) {
  const std::int64_t from = utc(1970, 1, 1);
  const std::int64_t until = utc(2037, 1, 1);
  std::size_t zones = 0;
  for (const std::string& name : tzdata_names()) {
    SCOPED_TRACE(name);
    const auto mine = locate_zone(name);
    // Both sides must also agree on refusals; a name that neither knows is then skipped.
    ASSERT_EQ(mine != nullptr, reference_knows(name));
    if (!mine) continue;
    ++zones;
    const date::time_zone& ref = *date::locate_zone(name);
    std::int64_t t = from;
    int spans = 0;
    // Two changes a year from 1970 to 2037 make about 134 spans, so the limit of 400 only bounds
    // the loop when a zone is split far too finely.
    while (t < until && spans < 400) {
      const auto span = mine->span_at(t);
      ASSERT_LE(span.begin, t);
      ASSERT_GT(span.end, t);
      ASSERT_EQ(span.offset, reference_offset(ref, t)) << t;
      // The first span may begin before 1970, outside the compared range, so its previous offset
      // is not checked.
      if (span.begin > from) {
        ASSERT_EQ(span.previous_offset, reference_offset(ref, span.begin - 1)) << span.begin;
      }
      if (span.end >= until) break;
      // The end is exclusive: the last second inside still has the span's offset, and the next one
      // must differ. A change that leaves the offset as it was, say in the abbreviation alone,
      // must therefore not end a span.
      ASSERT_EQ(span.offset, reference_offset(ref, span.end - 1)) << span.end;
      ASSERT_NE(span.offset, reference_offset(ref, span.end)) << span.end;
      t = span.end;
      ++spans;
    }
  }
  // Without this count an empty folder would let the loop pass with nothing compared.
  EXPECT_GT(zones, 300u);
}

TEST(CronZone, NamesThatAreNoZones) {
  for (const char* name : {"", "europe/berlin", "Europe", "/Europe/Berlin", "Europe/../Europe/Berlin", "./UTC",
                           "posix/UTC", "right/UTC", "posixrules", "Factory", "zone.tab", "tzdata.zi", "Not/AZone",
                           "Europe/Berlin/", "Europe//Berlin", "UTC\n"}) {
    EXPECT_EQ(locate_zone(name), nullptr) << name;
  }
  // A zone reports the name it was asked for, so the alias US/Eastern does not turn into
  // America/New_York.
  for (const char* name : {"UTC", "Europe/Berlin", "America/New_York", "Etc/GMT+5", "EST5EDT", "US/Eastern"}) {
    ASSERT_NE(locate_zone(name), nullptr) << name;
    EXPECT_EQ(locate_zone(name)->name(), name);
  }
}

// Past 2037 the files' own rule carries daylight-saving time on.
TEST(CronZone, TheFooterRuleHoldsAfterTheListedChanges) {
  using namespace date;
  const auto berlin = locate_zone("Europe/Berlin");
  EXPECT_EQ(berlin->span_at(utc(2050, 7, 1)).offset, 7200);
  EXPECT_EQ(berlin->span_at(utc(2050, 1, 15)).offset, 3600);
  EXPECT_EQ(berlin->span_at(utc(2099, 12, 31, 23)).offset, 3600);

  const auto ny = locate_zone("America/New_York");
  const auto summer = ny->span_at(utc(2060, 7, 1));
  // Second Sunday of March at 02:00 EST, first Sunday of November at 02:00 EDT.
  const std::int64_t start = std::int64_t{sys_days{year{2060} / March / Sunday[2]}.time_since_epoch().count()} * 86400 + 7 * 3600;
  const std::int64_t end = std::int64_t{sys_days{year{2060} / November / Sunday[1]}.time_since_epoch().count()} * 86400 + 6 * 3600;
  EXPECT_EQ(summer.offset, -4 * 3600);
  EXPECT_EQ(summer.previous_offset, -5 * 3600);
  EXPECT_EQ(summer.begin, start);
  EXPECT_EQ(summer.end, end);

  // Southern hemisphere: summer time runs across the new year.
  const auto sydney = locate_zone("Australia/Sydney");
  EXPECT_EQ(sydney->span_at(utc(2070, 1, 10)).offset, 11 * 3600);
  EXPECT_EQ(sydney->span_at(utc(2070, 7, 10)).offset, 10 * 3600);
}

TEST(CronZone, PosixRules) {
  using Kind = PosixRule::Date::Kind;
  struct Case {
    const char* text;
    bool ok;
    std::int32_t std_offset, dst_offset;
    bool has_dst;
    int start_month, start_week, start_time;
  };
  // POSIX counts offsets west of Greenwich as positive, so CET-1 gives +3600 and -10:30 gives
  // 37800. Daylight time defaults to one hour ahead and the change to 02:00, which is 7200. A
  // change time may lie outside its day: /26 gives 93600 and /-1 gives -3600. EST5EDT names no
  // dates and gets the second Sunday of March as its start.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, 3600, 7200, true, 3, 5, 7200},
      {"<-03>3", true, -3 * 3600, 0, false, 0, 0, 0},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", true, 37800, 39600, true, 10, 1, 7200},
      {"IST-2IDT,M3.4.4/26,M10.5.0", true, 7200, 10800, true, 3, 4, 26 * 3600},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", true, -7200, -3600, true, 3, 5, -3600},
      {"EST5EDT", true, -5 * 3600, -4 * 3600, true, 3, 2, 7200},
      {"UTC0", true, 0, 0, false, 0, 0, 0},
      {"", false, 0, 0, false, 0, 0, 0},
      {"CE-1", false, 0, 0, false, 0, 0, 0},
      {"CET", false, 0, 0, false, 0, 0, 0},
      {"CET-1CEST,M13.1.0,M10.5.0", false, 0, 0, false, 0, 0, 0},
      {"CET-1CEST,M3.5.0", false, 0, 0, false, 0, 0, 0},
      {"<+03-3", false, 0, 0, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto rule = runtime::cron_zone::parse_posix_rule(c.text);
    ASSERT_EQ(rule.has_value(), c.ok);
    if (!rule) continue;
    EXPECT_EQ(rule->std_offset, c.std_offset);
    EXPECT_EQ(rule->has_dst, c.has_dst);
    if (!c.has_dst) continue;
    EXPECT_EQ(rule->dst_offset, c.dst_offset);
    EXPECT_EQ(rule->start.kind, Kind::month_week_day);
    EXPECT_EQ(rule->start.month, c.start_month);
    EXPECT_EQ(rule->start.week, c.start_week);
    EXPECT_EQ(rule->start.time, c.start_time);
  }
  // J60 counts from 1 and leaves out 29 February, so it is 1 March in every year (31 + 28 + 1). A
  // bare 300 counts from 0 and includes the leap day, so the two kinds must stay apart.
  const auto julian = runtime::cron_zone::parse_posix_rule("XXX3YYY,J60/1,300");
  ASSERT_TRUE(julian.has_value());
  EXPECT_EQ(julian->start.kind, Kind::julian);
  EXPECT_EQ(julian->start.number, 60);
  EXPECT_EQ(julian->end.kind, Kind::zero_based);
  EXPECT_EQ(julian->end.number, 300);
}

TEST(CronZone, BytesThatAreNoTzif) {
  std::ifstream in("/usr/share/zoneinfo/Europe/Berlin", std::ios::binary);
  const std::string berlin(std::istreambuf_iterator<char>(in), {});
  ASSERT_GT(berlin.size(), 100u);
  EXPECT_NE(Zone::from_tzif("x", berlin), nullptr);
  // The TZif header is 44 bytes long: 43 cuts into it, 44 leaves it with no data behind it, and
  // the larger cuts end inside the data.
  for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{43}, std::size_t{44}, std::size_t{60},
                          berlin.size() / 2}) {
    EXPECT_EQ(Zone::from_tzif("x", berlin.substr(0, cut)), nullptr) << cut;
  }
  std::string bad_index = berlin;
  bad_index[4] = '\0';  // read as version 1: the 32-bit block alone still parses
  EXPECT_NE(Zone::from_tzif("x", bad_index), nullptr);
  EXPECT_EQ(Zone::from_tzif("x", "TZif2 but nothing else"), nullptr);
}

TEST(CronZone, TheLocalZoneFollowsTzWhenItNamesAZone) {
  struct Case {
    std::optional<std::string> tz;
    std::string zone;
  };
  // The expected fallback depends on the machine: "localtime" where /etc/localtime exists,
  // otherwise "UTC".
  const std::string machine = locate_zone("UTC") && fs::exists("/etc/localtime") ? "localtime" : "UTC";
  const Case cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":America/New_York", "America/New_York"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"Not/AZone", machine},
      {"CET-1CEST,M3.5.0,M10.5.0/3", machine},
      {"", machine},
      {std::nullopt, machine},
  };
  for (const Case& c : cases) {
    // TZ changes on each pass within one process, so local_zone() must look at it on each call; a
    // result kept from the first row would fail the second.
    velq_test::ScopedEnvVar tz("TZ", c.tz);
    EXPECT_EQ(runtime::cron_zone::local_zone()->name(), c.zone) << c.tz.value_or("(unset)");
  }
}

}  // namespace
