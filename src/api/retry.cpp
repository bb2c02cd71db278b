/*
 * Works out how long to wait before retrying a failed HTTP request and words the line that reports
 * it. The wait is an exponential backoff with a ceiling, raised by a server's Retry-After value if
 * that is longer, then lengthened by random jitter. The header parser turns either a number or an
 * HTTP date into whole seconds, which a caller can pass in as the server's wait. The only shared
 * state is an atomic counter that feeds the jitter.
 */
#include "api/retry.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "support/text.h"

namespace api::http_transport {
namespace {

std::atomic<std::uint64_t> g_jitter_counter{0};

int month_index(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (kMonths[i] == m) return i;
  }
  return -1;
}

// The three date forms of HTTP/1.1, as Unix seconds.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // sscanf needs a terminated string, which a string_view does not promise. A missing "GMT" still
  // returns 7 matches, so only %n, reached at the very end, proves a full match; comparing it with
  // the size also rejects trailing text.
  const std::string s(text);
  char wday[16] = {};
  char mon[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, used = 0;
  std::tm tm{};
  bool ok = false;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &hh, &mm,
                  &ss, &used) == 7 &&
      static_cast<std::size_t>(used) == s.size()) {
    ok = true;
  } else if (used = 0; std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", wday, &day, mon,
                                   &year, &hh, &mm, &ss, &used) == 7 &&
                       static_cast<std::size_t>(used) == s.size()) {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    year += year < 70 ? 2000 : 1900;
    ok = true;
  } else if (used = 0; std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wday, mon, &day, &hh,
                                   &mm, &ss, &year, &used) == 7 &&
                       static_cast<std::size_t>(used) == s.size()) {
    // asctime: Sun Nov  6 08:49:37 1994
    ok = true;
  }
  if (!ok) return std::nullopt;
  const int m = month_index(mon);
  // Second 60 is let through for leap seconds.
  if (m < 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60 || year < 1970) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = m;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC, so the local time zone has no effect.
  return static_cast<std::int64_t>(::timegm(&tm));
}

// Expects a non-negative `a`. Comparing against max - base avoids computing a sum that would
// overflow.
std::chrono::nanoseconds saturating_add(std::chrono::nanoseconds a, std::uint64_t b) {
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto base = static_cast<std::uint64_t>(a.count());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(b > max - base ? max : base + b));
}

}  // namespace

bool visible_ascii_or_tab(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return false;
  }
  return true;
}

std::uint64_t jitter_counter() { return g_jitter_counter.load(); }

// Attempts 0 and 1 both give initial_backoff, and each later attempt doubles it: attempt 4 has
// exponent 3, so factor 8. From attempt 33 on the result is a BackoffOverflow error.
std::expected<std::chrono::nanoseconds, error::ApiError> RetryPolicy::base_delay_for_attempt(
    std::uint32_t attempt, std::optional<std::chrono::seconds> retry_after) const {
  const std::uint32_t exponent = attempt == 0 ? 0 : attempt - 1;
  if (exponent > 31) return std::unexpected(error::ApiError(error::BackoffOverflow{attempt, initial_backoff}));
  std::chrono::nanoseconds base;
  const std::int64_t factor = std::int64_t{1} << exponent;
  // Dividing the limit by the factor tests for overflow before the multiplication happens.
  if (initial_backoff.count() > std::numeric_limits<std::int64_t>::max() / factor) {
    base = max_backoff;
  } else {
    base = std::min(initial_backoff * factor, max_backoff);
  }
  if (retry_after) {
    // The server can lengthen the wait but not shorten it, and max_backoff caps its request too.
    const std::chrono::nanoseconds server = std::min<std::chrono::nanoseconds>(*retry_after, max_backoff);
    return std::max(base, server);
  }
  return base;
}

// Adds between zero and the full base delay, so a 4 s base gives 4 to 8 s; jitter can therefore
// carry the result past max_backoff.
std::expected<std::chrono::nanoseconds, error::ApiError> RetryPolicy::delay_for_attempt(
    std::uint32_t attempt, std::optional<std::chrono::seconds> retry_after) const {
  auto delay = base_delay_for_attempt(attempt, retry_after);
  if (!delay) return delay;
  const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(0, delay->count()));
  if (n == 0) return *delay;
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() >= 0) seed += static_cast<std::uint64_t>(std::chrono::nanoseconds(since).count());
  // The counter gives calls that read the same clock value different seeds; the unsigned
  // arithmetic below may wrap harmlessly.
  std::uint64_t x = seed + g_jitter_counter.fetch_add(1);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  // n + 1 makes a jitter of exactly n possible; the other branch avoids a zero divisor.
  const std::uint64_t jitter = n == std::numeric_limits<std::uint64_t>::max() ? x % n : x % (n + 1);
  return saturating_add(*delay, jitter);
}

// Only the first matching header counts, even if a later one would parse. Zero, past dates and
// values above 32 bits yield nothing.
std::optional<std::uint32_t> parse_retry_after_at(const std::vector<support::http::Header>& headers,
                                                  std::chrono::system_clock::time_point now) {
  const support::http::Header* found = nullptr;
  for (const auto& h : headers) {
    if (support::text::eq_ignore_ascii_case(h.name, "retry-after")) {
      found = &h;
      break;
    }
  }
  if (found == nullptr || !visible_ascii_or_tab(found->value)) return std::nullopt;
  std::string_view v = found->value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::optional<std::uint64_t> secs = support::text::parse_u64_decimal(v);
  if (!secs) {
    const auto date = parse_http_date(v);
    if (!date) return std::nullopt;
    const auto until = std::chrono::system_clock::time_point(std::chrono::seconds(*date)) - now;
    if (until <= std::chrono::system_clock::duration::zero()) return std::nullopt;
    // Rounds down, so a date 90.7 s ahead gives 90, and one under a second ahead gives 0 and is
    // rejected below.
    secs = static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(until).count());
  }
  if (*secs < 1 || *secs > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*secs);
}

std::optional<std::uint32_t> parse_retry_after(const std::vector<support::http::Header>& headers) {
  return parse_retry_after_at(headers, std::chrono::system_clock::now());
}

std::string retry_reason(const error::ApiError& error) {
  if (const auto* api = error.get_if<error::Api>()) {
    return fmt::format("{}: {}", error::status_text(api->status), api->message.value_or("unknown error"));
  }
  return error.message();
}

std::string retry_line(std::uint32_t attempt, std::uint32_t max_retries, std::chrono::nanoseconds delay,
                       const error::ApiError& error) {
  // Shown rounded to whole seconds, so a 400 ms delay reads "0s".
  const double secs = std::chrono::duration<double>(delay).count();
  return fmt::format("  \u27f3 retry {}/{} in {:.0f}s \u2014 {}\n", attempt, max_retries, secs, retry_reason(error));
}

}  // namespace api::http_transport
