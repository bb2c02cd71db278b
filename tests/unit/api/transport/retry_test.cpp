#include "api/retry.h"

#include <gtest/gtest.h>

#include <ctime>

namespace api::http_transport {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

TEST(RetryPolicy, DelayStaysBetweenBaseAndTwiceBase) {
  struct Case {
    std::uint32_t attempt;
    std::optional<seconds> retry_after;
    seconds base;
  };
  const Case cases[] = {
      {0, std::nullopt, 1s},  {1, std::nullopt, 1s},   {4, std::nullopt, 8s}, {8, std::nullopt, 128s},
      {9, std::nullopt, 128s}, {32, std::nullopt, 128s}, {1, 30s, 30s},        {1, 600s, 128s},
      {5, 2s, 16s},  // Retry-After never shortens the wait
  };
  const RetryPolicy policy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    auto base = policy.base_delay_for_attempt(c.attempt, c.retry_after);
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, c.base);
    for (int i = 0; i < 20; ++i) {
      auto d = policy.delay_for_attempt(c.attempt, c.retry_after);
      ASSERT_TRUE(d);
      EXPECT_GE(*d, c.base);
      EXPECT_LE(*d, 2 * c.base);
    }
  }
}

TEST(RetryPolicy, JitterDiffersBetweenCallsAndZeroPolicyTakesNone) {
  const RetryPolicy policy;
  auto a = policy.delay_for_attempt(3, std::nullopt);
  auto b = policy.delay_for_attempt(3, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);

  const RetryPolicy zero{0s, 0s, 8};
  const std::uint64_t before = jitter_counter();
  auto d = zero.delay_for_attempt(4, std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 0ns);
  EXPECT_EQ(jitter_counter(), before);
}

TEST(RetryPolicy, OverflowAboveAttempt32) {
  auto d = RetryPolicy().delay_for_attempt(33, std::nullopt);
  ASSERT_FALSE(d);
  const auto* overflow = d.error().get_if<error::BackoffOverflow>();
  ASSERT_NE(overflow, nullptr);
  EXPECT_EQ(overflow->attempt, 33u);
  EXPECT_EQ(overflow->base_delay, 1s);
  EXPECT_EQ(d.error().message(), "retry backoff overflowed on attempt 33 with base delay 1s");
}

std::string http_date(std::time_t t, const char* format) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

TEST(ParseRetryAfter, NumbersAndDates) {
  const std::time_t base = 1'767'225'600;  // a whole second
  const auto now = std::chrono::system_clock::from_time_t(base) + 300ms;
  struct Case {
    std::string value;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"120", 120},
      {"  +5\t", 5},
      {"-5", std::nullopt},
      {"5s", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"0", std::nullopt},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"12\x80", std::nullopt},
      {http_date(base + 91, "%a, %d %b %Y %H:%M:%S GMT"), 90},  // 90.7 s ahead
      {http_date(base + 61, "%A, %d-%b-%y %H:%M:%S GMT"), 60},
      {http_date(base + 31, "%a %b %e %H:%M:%S %Y"), 30},
      {http_date(base - 10, "%a, %d %b %Y %H:%M:%S GMT"), std::nullopt},
      {"Someday, soon", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_retry_after_at({{"retry-after", c.value}}, now), c.expected) << "'" << c.value << "'";
  }
  EXPECT_EQ(parse_retry_after({}), std::nullopt);
  // The first of several values decides.
  EXPECT_EQ(parse_retry_after({{"Retry-After", "7"}, {"retry-after", "9"}}), 7u);
}

TEST(RetryLine, ShowsAttemptRoundedDelayAndReason) {
  error::Api with_message;
  with_message.status = 503;
  with_message.message = "M";
  EXPECT_EQ(retry_line(3, 8, 4600ms, error::ApiError(with_message)),
            "  \u27f3 retry 3/8 in 5s \u2014 503 Service Unavailable: M\n");
  error::Api without;
  without.status = 429;
  EXPECT_EQ(retry_reason(error::ApiError(without)), "429 Too Many Requests: unknown error");
  const error::ApiError http(error::Http{{error::HttpError::Kind::Connect, "refused"}});
  EXPECT_EQ(retry_reason(http), "http error: refused");
}

}  // namespace
}  // namespace api::http_transport
