// The session tracer: stamps telemetry events with the session id and the
// time and hands them to a sink. Copies share the sink and the sequence
// counter of trace records. Nothing here fails or returns a value: telemetry
// never fails its caller.
//
// Build attribute maps and events with telemetry/events.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace telemetry {

struct TelemetryEvent;
struct AnalyticsEvent;
struct StreamErrorInfo;

// Where events go. record() takes ownership of the event, never fails and is
// called from several threads at once.
class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  virtual void record(TelemetryEvent event) = 0;
};

class SessionTracer {
 public:
  // A tracer with a fresh sequence counter at 0.
  SessionTracer(std::string_view session_id, std::shared_ptr<TelemetrySink> sink);

  const std::string& session_id() const { return session_id_; }
  // Where the records go (a tracer for another session id writes there too).
  const std::shared_ptr<TelemetrySink>& sink() const { return sink_; }

  // A trace record with the next sequence number; `attributes` is an object.
  void record(std::string_view name, nlohmann::json attributes) const;
  void record_prompt_error(std::string_view error_type, std::string_view error_message) const;
  void record_stream_error(const StreamErrorInfo& info) const;
  void record_session_started(std::string_view version, std::string_view cwd, std::string_view mode,
                              std::string_view model) const;
  void record_session_ended(std::uint32_t total_turns, std::uint64_t total_input_tokens,
                            std::uint64_t total_output_tokens, std::uint64_t duration_ms) const;
  void record_usage_with_cost(std::string_view request_id, std::uint32_t input_tokens, std::uint32_t output_tokens,
                              std::uint32_t cache_creation_input_tokens, std::uint32_t cache_read_input_tokens,
                              std::optional<std::uint64_t> cost_units,
                              std::optional<std::string> cost_currency) const;
  void record_http_request_started(std::string_view request_id, std::uint32_t attempt, std::string_view method,
                                   std::string_view path, nlohmann::json attributes) const;
  void record_http_request_succeeded(std::string_view request_id, std::uint32_t attempt, std::string_view method,
                                     std::string_view path, std::uint16_t status, std::uint64_t start_ms,
                                     std::optional<std::string> provider_request_id,
                                     nlohmann::json attributes) const;
  void record_http_request_failed(std::string_view request_id, std::uint32_t attempt, std::string_view method,
                                  std::string_view path, std::string_view error, bool retryable,
                                  std::uint64_t start_ms, nlohmann::json attributes) const;
  // `headers` are already masked by the caller (mask_sensitive_headers).
  void record_http_request_debug(std::string_view request_id, std::string_view url, std::string_view method,
                                 nlohmann::json headers, nlohmann::json body) const;
  void record_http_response_debug(std::string_view request_id, std::uint16_t status, nlohmann::json headers,
                                  nlohmann::json body) const;
  void record_analytics(AnalyticsEvent event) const;

 private:
  std::string session_id_;
  std::shared_ptr<std::atomic<std::uint64_t>> sequence_;
  std::shared_ptr<TelemetrySink> sink_;
};

}  // namespace telemetry
