// The telemetry events of a session, the analytics event and the stream-error
// report. Attribute maps are JSON objects (keys in ascending byte order; an
// inserted key replaces an earlier value). Times are Unix milliseconds.
//
// The maps are held by pointer (json/value.h): building or reading one needs
// nlohmann/json.hpp, which the .cpp that does so includes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "json/value.h"

namespace telemetry {

using AttributeMap = ::json::Value;  // always an object

// The system clock as Unix milliseconds: 0 before the epoch, saturating at
// the largest value.
std::uint64_t current_timestamp_ms();
std::uint64_t timestamp_ms_of(std::chrono::system_clock::time_point t);

struct AnalyticsEvent {
  std::string namespace_;
  std::string action;
  AttributeMap properties = AttributeMap::object();

  AnalyticsEvent(std::string_view ns, std::string_view act) : namespace_(ns), action(act) {}
  // Sets properties[key] (replacing an earlier value) and returns the event.
  AnalyticsEvent with_property(std::string_view key, nlohmann::json value) &&;
};

struct StreamErrorInfo {
  std::string request_id;
  std::string model;
  std::string error_message;
  std::string error_chain;
  std::uint64_t chunks_read = 0;
  std::uint64_t sse_events_read = 0;
  bool usage_seen = false;
  bool stream_finished = false;
};

struct HttpRequestStarted {
  std::string session_id;
  std::string request_id;
  std::uint32_t attempt = 0;
  std::string method;
  std::string path;
  std::uint64_t timestamp_ms = 0;
  AttributeMap attributes = AttributeMap::object();
};

struct HttpRequestSucceeded {
  std::string session_id;
  std::string request_id;
  std::uint32_t attempt = 0;
  std::string method;
  std::string path;
  std::uint16_t status = 0;
  std::optional<std::string> provider_request_id;
  std::uint64_t start_timestamp_ms = 0;
  std::uint64_t end_timestamp_ms = 0;
  std::uint64_t duration_ms = 0;
  AttributeMap attributes = AttributeMap::object();
};

struct HttpRequestFailed {
  std::string session_id;
  std::string request_id;
  std::uint32_t attempt = 0;
  std::string method;
  std::string path;
  std::string error;
  bool retryable = false;
  std::uint64_t start_timestamp_ms = 0;
  std::uint64_t end_timestamp_ms = 0;
  std::uint64_t duration_ms = 0;
  AttributeMap attributes = AttributeMap::object();
};

struct HttpRequestDebug {
  std::string session_id;
  std::string request_id;
  std::string method;
  std::string url;
  AttributeMap headers = AttributeMap::object();
  ::json::Value body;
  std::uint64_t timestamp_ms = 0;
};

struct HttpResponseDebug {
  std::string session_id;
  std::string request_id;
  std::uint16_t status = 0;
  AttributeMap headers = AttributeMap::object();
  ::json::Value body;
  std::uint64_t timestamp_ms = 0;
};

struct ResponseUsage {
  std::string session_id;
  std::string request_id;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_creation_input_tokens = 0;
  std::uint32_t cache_read_input_tokens = 0;
  std::optional<std::uint64_t> cost_units;
  std::optional<std::string> cost_currency;
  std::uint64_t timestamp_ms = 0;
};

struct TraceRecord {
  std::string session_id;
  std::uint64_t sequence = 0;
  std::string name;
  std::uint64_t timestamp_ms = 0;
  AttributeMap attributes = AttributeMap::object();
};

struct SessionStarted {
  std::string session_id;
  std::string version;
  std::string cwd;
  std::string mode;
  std::string model;
  std::uint64_t timestamp_ms = 0;
};

struct SessionEnded {
  std::string session_id;
  std::uint32_t total_turns = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t timestamp_ms = 0;
};

// The variant index is the event's tag; the log sink picks the level by it.
struct TelemetryEvent {
  using Variant = std::variant<HttpRequestStarted, HttpRequestSucceeded, HttpRequestFailed, HttpRequestDebug,
                               HttpResponseDebug, ResponseUsage, AnalyticsEvent, TraceRecord, SessionStarted,
                               SessionEnded>;
  Variant value;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  TelemetryEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

}  // namespace telemetry
