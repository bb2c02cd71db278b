// The pieces of HTTP transport every provider client uses: the client with
// proxies from the environment, request ids, Retry-After, header masking for
// telemetry, the telemetry path, failure records, the conversion of transport
// failures and error replies into ApiError, and one send-and-retry loop that
// clients without a loop of their own use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/error.h"
#include "api/retry.h"
#include "api/types.h"
#include "support/abort_signal.h"
#include "support/http_client.h"
#include "telemetry/session_tracer.h"

namespace api::http_transport {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct ProxyConfig {
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::string> no_proxy;
  // Both schemes, ahead of the other two; from_env never sets it.
  std::optional<std::string> proxy_url;

  // HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy: the
  // upper-case name first; set-but-empty and non-UTF-8 values are skipped.
  static ProxyConfig from_env();
  static ProxyConfig from_env_with(const EnvLookup& env);
};

// A client that reads no proxy variables itself and uses exactly these
// proxies; a proxy URL that does not parse fails with ApiError::Http.
std::expected<support::http::HttpClient, error::ApiError> build_http_client_with(const ProxyConfig& config);
// build_http_client_with(ProxyConfig::from_env()), or on any error a client
// with direct connections. Never fails.
support::http::HttpClient build_http_client_or_default();

// "req_" and a random UUID: one per logical request, sent as X-Request-ID on
// every attempt.
std::string new_request_id();

// The first of "request-id", "x-request-id", "x-oneapi-request-id" present
// decides; its value when visible ASCII (and tabs), else none.
std::optional<std::string> request_id_from_headers(const std::vector<support::http::Header>& headers);

// Header name → value for the response-debug record; set-cookie and names
// containing "auth" read "... (hidden)"; a repeated name keeps its last value.
nlohmann::json mask_response_headers(const std::vector<support::http::Header>& headers);

// The part of an http(s) URL from the first "/" after the scheme on (query
// included); any other URL unchanged.
std::string extract_path(std::string_view url);

// Unix milliseconds; 0 before the epoch, saturating.
std::uint64_t current_timestamp_ms();

// The transport failure as an ApiError::Http, classed for retries.
error::ApiError from_http_error(const support::http::HttpError& error);

// Unreserved characters (letters, digits, "-", ".", "_", "~") unchanged,
// every other byte as "%XX": safe as a path segment, a query value and a
// form field value.
std::string percent_encode(std::string_view text);

// `text` with every occurrence of each non-empty secret replaced by
// "... (hidden)".
std::string redact(std::string text, const std::vector<std::string>& secrets);

// 429, 500, 502, 503 and 529: what the clients that read their error replies
// with read_error_object retry.
bool is_retryable_reply_status(std::uint16_t status);
// Reads the body's "error" object in place of api_error_from_reply's
// reading: the member `type_key` as the error type and "message" as the
// message, each only when a string; no request id and no advice.
void read_error_object(error::Api& api, std::string_view type_key);

// The standard advice for an error status, or none.
std::optional<std::string> suggested_action_for_status(std::uint16_t status);
// 408, 409, 429, 500, 502, 503, 504 and 529 (overloaded).
bool is_retryable_status(std::uint16_t status);

// ApiError::Api for a reply outside 200..299: the provider's request id and
// Retry-After from the headers, the whole body, and "type" and "message" of
// the body's "error" object when it has one.
error::ApiError api_error_from_reply(std::uint16_t status, const std::vector<support::http::Header>& headers,
                                     std::string body, bool retryable);

// An error reply's body is read to at most this many bytes.
inline constexpr std::size_t kMaxErrorBodyBytes = 1u << 20;
// The body of an error reply, cut at kMaxErrorBodyBytes so a misbehaving
// server cannot make the client buffer without end; empty when reading fails.
std::string read_error_body(support::http::Response& response);

// VELQ_LOG_LEVEL is "debug" (ASCII case ignored).
bool debug_log_level();
// What the request-debug record shows of a body: its size and SHA-256
// ({"bytes": n, "sha256": hex}), or at the debug level the body itself as
// JSON (the text as a string when it does not parse), so an ordinary log
// never holds a second copy of a long history.
nlohmann::json request_log_body(std::string_view body, bool debug_level);

struct HttpRequestResult {
  support::http::Response response;
  std::string request_id;
};

// One logical request for send_with_retry.
struct RetryingRequest {
  std::string url;
  // Without X-Request-ID, which the loop adds.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the wire text
  // The wire text shared with the caller (who digests it meanwhile), sent
  // instead of `body` when set.
  std::shared_ptr<const std::string> shared_body;
  // What the request record shows of the body below the debug level, in
  // place of request_log_body's size and SHA-256: a caller that digests the
  // body anyway names it by that digest instead of hashing it twice. Called
  // on a worker during each attempt.
  std::function<nlohmann::json()> logged_body;
  // Sent as X-Request-ID instead of a fresh id, with the trace line on
  // standard error before every attempt.
  std::optional<std::string> caller_request_id;
  std::optional<support::AbortSignal> abort;
  // Which error statuses are retried; is_retryable_status when empty.
  std::function<bool(std::uint16_t)> retryable_status;
  // The provider's own reading of an error body's type and message, in
  // place of the "error" object reading of api_error_from_reply.
  std::function<void(error::Api&)> read_error_fields;
  // The URL as records show it, when `url` itself carries a secret; the
  // telemetry path is taken from it too.
  std::optional<std::string> shown_url;
  // Texts that never reach a record or a shown error: each is replaced by
  // "... (hidden)" in the texts of transport failures.
  std::vector<std::string> secrets;
  // Request headers recorded masked, like "authorization" (names compared
  // ignoring ASCII case).
  std::vector<std::string> masked_headers;
  // Headers the HTTP client would add on its own and this request must not
  // carry (such as "Accept").
  std::vector<std::string> omitted_headers;
  // A streamed reply's idle limit: no byte for this long ends the attempt
  // with a time-out (the client's own stall limit when none).
  std::optional<std::chrono::milliseconds> idle_timeout;
};

// Whether a connection failure is one no retry mends soon: a name that does
// not resolve, or a refusal by a loopback address (a local server that is
// not running). Such a failure ends the request at once.
bool is_lasting_connect_failure(const support::http::HttpError& error, std::string_view url);

class HttpTransport {
 public:
  std::optional<telemetry::SessionTracer> tracer;
  support::http::HttpClient client;
  RetryPolicy retry_policy;

  // Waits `delay` unless `abort` fires first; false when aborted.
  using Sleeper = std::function<bool(std::chrono::nanoseconds, const std::optional<support::AbortSignal>&)>;
  // Receives the retry and trace lines (standard error by default).
  using LineWriter = std::function<void(std::string_view)>;
  Sleeper sleeper;
  LineWriter diagnostics;

  // An HTTP request failure record, when a tracer is attached.
  void record_failure(std::string_view request_id, std::uint32_t attempt, std::string_view path,
                      const error::ApiError& error, std::uint64_t start_ms) const;
  void record_analytics(telemetry::AnalyticsEvent event) const;

  // POSTs the request, retrying retryable failures by the policy with the
  // retry line before each wait, recording telemetry on the way. A reply in
  // 200..299 comes back unread.
  std::expected<HttpRequestResult, error::ApiError> send_with_retry(const RetryingRequest& request) const;
};

}  // namespace api::http_transport
