// The retry policy shared by every provider client: exponential back-off with
// jitter, lengthened (never shortened) by a server's Retry-After, and the
// retry line written to standard error before each wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "support/http_client.h"

namespace api::http_transport {

struct RetryPolicy {
  std::chrono::nanoseconds initial_backoff = std::chrono::seconds(1);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(128);
  std::uint32_t max_retries = 8;
  // The whole budget of one request's waits: a retry whose wait would end
  // past this much time since the first attempt is not made, so a request
  // never spends more than about this long retrying.
  std::chrono::nanoseconds max_total_wait = std::chrono::minutes(5);

  // The wait after attempt `attempt` (counted from 1; 0 counts as 1) failed:
  // initial × 2^(attempt−1) capped at max_backoff, raised to Retry-After
  // (itself capped at max_backoff), plus a jitter of up to the same amount.
  // Fails with BackoffOverflow above attempt 32.
  std::expected<std::chrono::nanoseconds, error::ApiError> delay_for_attempt(
      std::uint32_t attempt, std::optional<std::chrono::seconds> retry_after) const;
  // The same without jitter.
  std::expected<std::chrono::nanoseconds, error::ApiError> base_delay_for_attempt(
      std::uint32_t attempt, std::optional<std::chrono::seconds> retry_after) const;
};

// The process-wide jitter counter, advanced once per jittered delay.
std::uint64_t jitter_counter();

// The Retry-After header in whole seconds (1 to 4294967295): a decimal count
// or an HTTP date in the future; none otherwise.
std::optional<std::uint32_t> parse_retry_after(const std::vector<support::http::Header>& headers);
std::optional<std::uint32_t> parse_retry_after_at(const std::vector<support::http::Header>& headers,
                                                  std::chrono::system_clock::time_point now);

// "  ⟳ retry 3/8 in 5s — 503 Service Unavailable: M\n"
std::string retry_line(std::uint32_t attempt, std::uint32_t max_retries, std::chrono::nanoseconds delay,
                       const error::ApiError& error);
// The reason part of the retry line.
std::string retry_reason(const error::ApiError& error);

// A header value HTTP lets through as it is: visible ASCII, spaces and tabs.
bool visible_ascii_or_tab(std::string_view v);

}  // namespace api::http_transport
