/*
 * Finds the UTC offset in force at an instant from the system's zone files. A name is checked,
 * looked up in a process-wide cache and, on a miss, its file is parsed into a list of offset
 * changes plus an optional yearly rule from the footer. Queries before the last listed change use
 * a binary search of that list; later ones compute the rule's changes for the years nearby. The
 * cache is the shared mutable state and sits behind a mutex, while finished zones are constant and
 * can be read without a lock.
 */
#include "runtime/coordination/cron_zone.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <date/date.h>

namespace runtime::cron_zone {

namespace {

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo";
constexpr std::string_view kMachineZone = "/etc/localtime";
// Real TZif files are a few KiB; anything far larger is not one.
constexpr std::size_t kMaxTzifBytes = 1 << 20;

// ---- POSIX TZ rules ---------------------------------------------------------

class RuleReader {
 public:
  // A cursor over the rule text. Each reading method moves it forward and may leave it part way on
  // failure, so a caller must give up at the first false.
  explicit RuleReader(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  // The end reads as '\0', so take() fails there for the characters it is asked for and needs no
  // bounds check of its own.
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }

  // "CET" (three or more letters) or "<+0330>".
  bool name() {
    if (take('<')) {
      const std::size_t close = s_.find('>', i_);
      if (close == std::string_view::npos || close - i_ < 3) return false;
      i_ = close + 1;
      return true;
    }
    std::size_t n = 0;
    while (!done() && ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z'))) ++i_, ++n;
    return n >= 3;
  }

  // [+-]h[h][:mm[:ss]]; hours up to `max_hours`.
  bool clock(std::int32_t& out, int max_hours) {
    // The sign covers the whole value: "-3:30" gives -(10800 + 1800) = -12600. `out` is written on
    // success only.
    int sign = 1;
    if (take('-'))
      sign = -1;
    else
      take('+');
    int parts[3] = {0, 0, 0};
    for (int p = 0; p < 3; ++p) {
      // Minutes and seconds are optional, but a colon must be followed by digits.
      if (p > 0 && !take(':')) break;
      int digits = 0;
      int v = 0;
      while (!done() && peek() >= '0' && peek() <= '9' && digits < 3) v = v * 10 + (s_[i_++] - '0'), ++digits;
      if (digits == 0) return false;
      parts[p] = v;
    }
    if (parts[0] > max_hours || parts[1] > 59 || parts[2] > 59) return false;
    out = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
    return true;
  }

  bool number(int& out, int lo, int hi) {
    int digits = 0;
    int v = 0;
    while (!done() && peek() >= '0' && peek() <= '9' && digits < 4) v = v * 10 + (s_[i_++] - '0'), ++digits;
    if (digits == 0 || v < lo || v > hi) return false;
    out = v;
    return true;
  }

  // "M3.5.0/3" reads as month 3, week 5, weekday 0 (Sunday), time 10800.
  bool date(PosixRule::Date& d) {
    using Kind = PosixRule::Date::Kind;
    if (take('J')) {
      d.kind = Kind::julian;
      if (!number(d.number, 1, 365)) return false;
    } else if (take('M')) {
      d.kind = Kind::month_week_day;
      if (!number(d.month, 1, 12) || !take('.') || !number(d.week, 1, 5) || !take('.') || !number(d.weekday, 0, 6))
        return false;
    } else {
      d.kind = Kind::zero_based;
      if (!number(d.number, 0, 365)) return false;
    }
    // 02:00 unless a "/time" follows. Up to 167 hours, with either sign, lets a change fall days
    // away from the named date.
    d.time = 7200;
    if (take('/')) return clock(d.time, 167);
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// The day (days since 1970-01-01) a rule date names in `year`.
std::int64_t rule_day(const PosixRule::Date& d, int year) {
  using namespace date;
  const date::year y{year};
  const sys_days jan1{y / January / 1};
  switch (d.kind) {
    case PosixRule::Date::Kind::julian: {
      int doy = d.number - 1;
      // Jn never counts February 29, so day 60 is March 1 in any year; in a leap year that is 60
      // days after January 1, not 59.
      if (y.is_leap() && d.number >= 60) ++doy;
      return (jan1 + days{doy}).time_since_epoch().count();
    }
    case PosixRule::Date::Kind::zero_based: return (jan1 + days{d.number}).time_since_epoch().count();
    case PosixRule::Date::Kind::month_week_day: {
      const date::month m{static_cast<unsigned>(d.month)};
      const date::weekday wd{static_cast<unsigned>(d.weekday)};
      // Week 5 means the last such weekday of the month, even where the month has only four.
      sys_days day = d.week == 5 ? sys_days{y / m / wd[last]} : sys_days{y / m / wd[static_cast<unsigned>(d.week)]};
      return day.time_since_epoch().count();
    }
  }
  return 0;
}

int year_of(std::int64_t utc) {
  using namespace date;
  // Rounds down, not toward zero, so that -1 falls on 1969-12-31 and not in 1970.
  const auto days = date::floor<date::days>(sys_seconds{std::chrono::seconds{utc}});
  return static_cast<int>(year_month_day{days}.year());
}

// ---- TZif -------------------------------------------------------------------

class Bytes {
 public:
  // A cursor over the file image. The *_at readers take absolute positions, read big-endian and
  // check no bounds, so has() must have covered the range first. skip() must not pass the end
  // either, or the subtraction in has() would wrap.
  explicit Bytes(std::string_view b) : b_(b) {}
  bool has(std::size_t n) const { return b_.size() - i_ >= n; }
  std::size_t pos() const { return i_; }
  void skip(std::size_t n) { i_ += n; }
  std::uint32_t u32_at(std::size_t at) const {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(b_[at + k]);
    return v;
  }
  std::int64_t i64_at(std::size_t at) const {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 8; ++k) v = (v << 8) | static_cast<unsigned char>(b_[at + k]);
    return static_cast<std::int64_t>(v);
  }
  unsigned char byte_at(std::size_t at) const { return static_cast<unsigned char>(b_[at]); }
  std::string_view rest() const { return b_.substr(i_); }
  std::string_view view(std::size_t at, std::size_t n) const { return b_.substr(at, n); }

 private:
  std::string_view b_;
  std::size_t i_ = 0;
};

// The six counts that give the lengths of the arrays in the data block after a header.
struct Header {
  char version = 0;
  std::uint32_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

// Leaves the cursor on the data block. The counts are big-endian words from byte 20 of the 44-byte
// header on.
bool read_header(Bytes& in, Header& h) {
  if (!in.has(44) || in.view(in.pos(), 4) != "TZif") return false;
  const std::size_t at = in.pos();
  h.version = static_cast<char>(in.byte_at(at + 4));
  h.isut = in.u32_at(at + 20);
  h.isstd = in.u32_at(at + 24);
  h.leap = in.u32_at(at + 28);
  h.time = in.u32_at(at + 32);
  h.type = in.u32_at(at + 36);
  h.chars = in.u32_at(at + 40);
  in.skip(44);
  // Bounds that keep the size arithmetic below far from overflow.
  return h.type >= 1 && h.type <= 256 && h.time <= 1000000 && h.leap <= 100000 && h.chars <= 100000 &&
         h.isut <= h.type && h.isstd <= h.type;
}

// Bytes in the data block: change times, one type index per change, six bytes per type, name
// characters, leap records and two sets of flags. With 2 changes, 2 types, 8 characters and 8-byte
// times, and nothing else, that is 16 + 2 + 12 + 8 = 38.
std::size_t block_size(const Header& h, std::size_t time_size) {
  return h.time * time_size + h.time + h.type * 6 + h.chars + h.leap * (time_size + 4) + h.isstd + h.isut;
}

// ---- the process's zones ----------------------------------------------------

bool valid_zone_name(std::string_view name) {
  // The name is appended to the zone folder, so absolute names and "." or ".." parts are refused
  // to keep the path below it.
  if (name.empty() || name.size() > 255 || name.front() == '/' || name == "posixrules" || name == "Factory")
    return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '+' || c == '.' || c == '/';
    if (!ok) return false;
  }
  std::size_t start = 0;
  bool first = true;
  // `<=` gives a trailing slash one more round: "Europe/" ends in an empty part and is refused.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (first && (part == "posix" || part == "right")) return false;
    first = false;
    start = slash + 1;
  }
  return true;
}

std::shared_ptr<const Zone> load_file(const std::string& name, const std::string& path) {
  struct stat st {};
  // A folder such as "Europe" passes the name check, so only regular files are accepted here. stat
  // follows links, which /etc/localtime often is.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxTzifBytes)
    return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return Zone::from_tzif(name, bytes.str());
}

// Parsed zones by lookup key, misses included, for the life of the process.
std::shared_ptr<const Zone> cached(const std::string& key, const std::string& name, const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>, std::less<>> zones;
  {
    std::lock_guard lock(mu);
    if (auto it = zones.find(key); it != zones.end()) return it->second;
  }
  // Read and parsed without the lock, so a slow file does not hold up other lookups. Two threads
  // may both load one key; emplace keeps the first result and both return it.
  auto zone = load_file(name, path);
  std::lock_guard lock(mu);
  return zones.emplace(key, std::move(zone)).first->second;
}

}  // namespace

std::optional<PosixRule> parse_posix_rule(std::string_view text) {
  RuleReader r(text);
  PosixRule rule;
  std::int32_t west = 0;
  if (!r.name() || !r.clock(west, 24)) return std::nullopt;
  // POSIX offsets count west of Greenwich as positive, the reverse of this code: "CET-1" gives
  // west = -3600 and std_offset = 3600.
  rule.std_offset = -west;
  if (r.done()) return rule;
  if (!r.name()) return std::nullopt;
  rule.has_dst = true;
  // Daylight time is one hour ahead of standard unless the text gives its own offset, as read
  // below.
  rule.dst_offset = rule.std_offset + 3600;
  if (r.peek() != ',' && !r.done()) {
    if (!r.clock(west, 24)) return std::nullopt;
    rule.dst_offset = -west;
  }
  // Without dates, daylight time runs from the second Sunday in March to the first Sunday in
  // November, both at 02:00.
  if (r.done()) {
    // No dates given: the rule POSIX leaves to the system; tzcode uses the US one.
    rule.start = {PosixRule::Date::Kind::month_week_day, 0, 3, 2, 0, 7200};
    rule.end = {PosixRule::Date::Kind::month_week_day, 0, 11, 1, 0, 7200};
    return rule;
  }
  if (!r.take(',') || !r.date(rule.start) || !r.take(',') || !r.date(rule.end) || !r.done()) return std::nullopt;
  return rule;
}

Zone::Zone(std::string name, std::int32_t initial_offset, std::vector<Change> changes, std::optional<PosixRule> rule)
    : name_(std::move(name)), initial_offset_(initial_offset), changes_(std::move(changes)), rule_(std::move(rule)) {}

std::shared_ptr<const Zone> Zone::utc() {
  static const auto zone = std::make_shared<const Zone>("UTC", 0, std::vector<Change>{}, std::nullopt);
  return zone;
}

// Checks the size of each block before reading from it; a malformed block gives null, whereas an
// unreadable footer only leaves the zone without a rule.
std::shared_ptr<const Zone> Zone::from_tzif(std::string name, std::string_view bytes) {
  Bytes in(bytes);
  Header h;
  if (!read_header(in, h)) return nullptr;
  std::size_t time_size = 4;
  if (h.version >= '2') {
    // The 64-bit block follows the 32-bit one; only it is read.
    if (!in.has(block_size(h, 4))) return nullptr;
    in.skip(block_size(h, 4));
    if (!read_header(in, h)) return nullptr;
    time_size = 8;
  }
  if (!in.has(block_size(h, time_size))) return nullptr;
  const std::size_t times_at = in.pos();
  const std::size_t index_at = times_at + h.time * time_size;
  const std::size_t types_at = index_at + h.time;

  std::vector<std::int32_t> type_offsets(h.type);
  for (std::uint32_t t = 0; t < h.type; ++t)
    type_offsets[t] = static_cast<std::int32_t>(in.u32_at(types_at + t * 6));

  // Before the first listed change the first time type holds.
  const std::int32_t initial = type_offsets[0];
  std::vector<Change> changes;
  std::int32_t current = initial;
  std::int64_t last_at = kBeforeAll;
  for (std::uint32_t k = 0; k < h.time; ++k) {
    const std::int64_t at = time_size == 8 ? in.i64_at(times_at + k * 8)
                                           : static_cast<std::int32_t>(in.u32_at(times_at + k * 4));
    const unsigned index = in.byte_at(index_at + k);
    // Times must rise strictly, since span_at searches the list by halves.
    if (index >= h.type || at <= last_at) return nullptr;
    last_at = at;
    const std::int32_t offset = type_offsets[index];
    // A change of name or daylight flag alone moves no wall clock.
    if (offset != current) changes.push_back({at, offset});
    current = offset;
  }
  in.skip(block_size(h, time_size));

  std::optional<PosixRule> rule;
  const std::string_view rest = in.rest();
  // The footer is a rule between two newlines and follows the 64-bit block only. An empty one,
  // "\n\n", gives no rule, and the last listed offset then holds for good.
  if (time_size == 8 && rest.size() >= 2 && rest.front() == '\n') {
    const std::size_t close = rest.find('\n', 1);
    if (close != std::string_view::npos && close > 1) rule = parse_posix_rule(rest.substr(1, close - 1));
  }
  if (rule && !rule->has_dst && rule->std_offset == current) rule.reset();  // adds nothing past the list
  // From here on a kept rule has daylight time and both its dates, which span_by_rule depends on.
  if (rule && !rule->has_dst) {
    // A fixed offset that differs from the last listed one starts right after it.
    changes.push_back({last_at == kBeforeAll ? kBeforeAll + 1 : last_at + 1, rule->std_offset});
    rule.reset();
  }
  return std::make_shared<const Zone>(std::move(name), initial, std::move(changes), std::move(rule));
}

OffsetSpan Zone::span_at(std::int64_t utc) const {
  // The last listed change itself already belongs to the rule, because the span it opens may end
  // at a change only the rule knows.
  if (rule_ && (changes_.empty() || utc >= changes_.back().at)) return span_by_rule(utc);
  // Finds the first change later than `utc`; the one before it is in force. With changes at 100
  // and 200, both 100 and 150 give [100, 200), and 99 gives the span before the list.
  auto it = std::upper_bound(changes_.begin(), changes_.end(), utc,
                             [](std::int64_t t, const Change& c) { return t < c.at; });
  OffsetSpan span;
  if (it == changes_.begin()) {
    span.offset = span.previous_offset = initial_offset_;
    span.end = changes_.empty() ? kAfterAll : changes_.front().at;
    return span;
  }
  const auto& c = *(it - 1);
  span.begin = c.at;
  span.offset = c.offset;
  span.previous_offset = it - 1 == changes_.begin() ? initial_offset_ : (it - 2)->offset;
  span.end = it == changes_.end() ? kAfterAll : it->at;
  return span;
}

// Past the last listed change: the footer rule, applied to the years around
// the instant. Its changes before the last listed one do not count.
OffsetSpan Zone::span_by_rule(std::int64_t utc) const {
  const PosixRule& r = *rule_;
  const int y = year_of(utc);
  std::array<Change, 6> found{};
  std::size_t n = 0;
  // Spans cross the new year, so one year is not enough: in Berlin, 15 January 2030 lies in a span
  // that began in October 2029, and 15 November 2030 in one that ends in March 2031.
  for (int year = y - 1; year <= y + 1; ++year) {
    // Rule times are wall-clock times under the offset being left. For
    // "CET-1CEST,M3.5.0,M10.5.0/3" the start is 7200 - 3600 and the end 10800 - 7200, both 01:00
    // UTC.
    found[n++] = {rule_day(r.start, year) * 86400 + r.start.time - r.std_offset, r.dst_offset};
    found[n++] = {rule_day(r.end, year) * 86400 + r.end.time - r.dst_offset, r.std_offset};
  }
  // South of the equator daylight time ends before it starts within a year, so the pairs need
  // sorting. Stable order keeps one year's end ahead of the next year's start when both fall on
  // the same instant, and the start then prevails.
  std::stable_sort(found.begin(), found.end(), [](const Change& a, const Change& b) { return a.at < b.at; });

  const std::int64_t floor_at = changes_.empty() ? kBeforeAll : changes_.back().at;
  std::int32_t offset = changes_.empty() ? initial_offset_ : changes_.back().offset;
  std::int32_t before = changes_.size() >= 2 ? changes_[changes_.size() - 2].offset : initial_offset_;
  // Starts from the last listed change, then moves forward over each rule change up to `utc`; the
  // first later one with another offset closes the span.
  OffsetSpan span{floor_at, kAfterAll, offset, changes_.empty() ? offset : before};
  for (const Change& c : found) {
    if (c.at <= floor_at) continue;
    if (c.at > utc) {
      if (c.offset != span.offset) {
        span.end = c.at;
        break;
      }
      continue;
    }
    // The right side is built before the assignment, so `span.offset` there is still the old
    // offset and becomes previous_offset.
    if (c.offset != span.offset) span = {c.at, kAfterAll, c.offset, span.offset};
  }
  return span;
}

std::shared_ptr<const Zone> locate_zone(std::string_view name) {
  // Refused names reach neither the file system nor the cache.
  if (!valid_zone_name(name)) return nullptr;
  const std::string key(name);
  return cached(key, key, std::string(kZoneDir) + "/" + key);
}

// Never null, unlike locate_zone. TZ is read at each call, while the machine's zone is parsed once
// and kept.
std::shared_ptr<const Zone> local_zone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    const std::string prefix = std::string(kZoneDir) + "/";
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    // A TZ value that is a full rule with commas fails the name check, so the machine's zone is
    // used.
    if (auto zone = locate_zone(name)) return zone;
  }
  // The key starts with "/", which locate_zone refuses in names, so the two kinds of cache key
  // cannot collide.
  if (auto zone = cached(std::string(kMachineZone), "localtime", std::string(kMachineZone))) return zone;
  return Zone::utc();
}

}  // namespace runtime::cron_zone
