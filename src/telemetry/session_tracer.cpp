/*
 * Builds telemetry events from plain arguments and passes them to the sink, which may be null, in
 * which case nothing is sent. Trace records go through record(), which numbers them from a counter
 * shared by the tracer's copies. The session, usage and HTTP methods build their own event types
 * directly, so they use up no sequence number. Times are read when the method is called; the
 * success and failure events also derive a duration from the start time the caller hands in.
 */
#include "telemetry/session_tracer.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "telemetry/events.h"

namespace telemetry {
namespace {

// Event attributes and headers must be JSON objects, so null, an array or a scalar is replaced by
// {} instead of being reported. An object passes through unchanged.
nlohmann::json as_object(nlohmann::json value) {
  return value.is_object() ? std::move(value) : nlohmann::json::object();
}

}  // namespace

// The counter sits behind a shared_ptr because copies of a tracer must continue one numbering, and
// is atomic because those copies may record from different threads. A tracer built here starts its
// own at 0, even when it is given a sink already in use.
SessionTracer::SessionTracer(std::string_view session_id, std::shared_ptr<TelemetrySink> sink)
    : session_id_(session_id), sequence_(std::make_shared<std::atomic<std::uint64_t>>(0)), sink_(std::move(sink)) {}

// With no sink it returns before touching the counter, so numbers are taken only by records that
// reach a sink.
void SessionTracer::record(std::string_view name, nlohmann::json attributes) const {
  if (!sink_) return;
  TraceRecord r;
  r.session_id = session_id_;
  // fetch_add returns the value before the increment: the first record gets 0, and the next gets 1
  // even if it comes from a copy. Two threads cannot get the same number, but they may reach the
  // sink in the other order.
  r.sequence = sequence_->fetch_add(1);
  r.name = std::string(name);
  r.timestamp_ms = current_timestamp_ms();
  r.attributes = as_object(std::move(attributes));
  sink_->record(std::move(r));
}

// Goes through record(), so it takes a sequence number and the null check on the sink happens
// there.
void SessionTracer::record_prompt_error(std::string_view error_type, std::string_view error_message) const {
  nlohmann::json attrs = nlohmann::json::object();
  attrs["error_type"] = std::string(error_type);
  attrs["error_message"] = std::string(error_message);
  record("prompt_error", std::move(attrs));
}

// Flattens the error info into a numbered trace record. The keys set here are the names that
// readers of the record see, so renaming one changes the recorded format.
void SessionTracer::record_stream_error(const StreamErrorInfo& info) const {
  nlohmann::json attrs = nlohmann::json::object();
  attrs["request_id"] = info.request_id;
  attrs["model"] = info.model;
  attrs["error_message"] = info.error_message;
  attrs["error_chain"] = info.error_chain;
  attrs["chunks_read"] = info.chunks_read;
  attrs["sse_events_read"] = info.sse_events_read;
  attrs["usage_seen"] = info.usage_seen;
  attrs["stream_finished"] = info.stream_finished;
  record("stream_error", std::move(attrs));
}

void SessionTracer::record_session_started(std::string_view version, std::string_view cwd, std::string_view mode,
                                           std::string_view model) const {
  // Checked here because this method bypasses record(); the same holds for the typed events below.
  // Returning first also spares the string copies.
  if (!sink_) return;
  sink_->record(SessionStarted{session_id_, std::string(version), std::string(cwd), std::string(mode),
                               std::string(model), current_timestamp_ms()});
}

void SessionTracer::record_session_ended(std::uint32_t total_turns, std::uint64_t total_input_tokens,
                                         std::uint64_t total_output_tokens, std::uint64_t duration_ms) const {
  if (!sink_) return;
  sink_->record(SessionEnded{session_id_, total_turns, total_input_tokens, total_output_tokens, duration_ms,
                             current_timestamp_ms()});
}

// Cost and currency are separate optionals and are passed on as given: an absent cost stays absent
// and does not become 0.
void SessionTracer::record_usage_with_cost(std::string_view request_id, std::uint32_t input_tokens,
                                           std::uint32_t output_tokens, std::uint32_t cache_creation_input_tokens,
                                           std::uint32_t cache_read_input_tokens,
                                           std::optional<std::uint64_t> cost_units,
                                           std::optional<std::string> cost_currency) const {
  if (!sink_) return;
  sink_->record(ResponseUsage{session_id_, std::string(request_id), input_tokens, output_tokens,
                              cache_creation_input_tokens, cache_read_input_tokens, cost_units,
                              std::move(cost_currency), current_timestamp_ms()});
}

void SessionTracer::record_http_request_started(std::string_view request_id, std::uint32_t attempt,
                                                std::string_view method, std::string_view path,
                                                nlohmann::json attributes) const {
  if (!sink_) return;
  sink_->record(HttpRequestStarted{session_id_, std::string(request_id), attempt, std::string(method),
                                   std::string(path), current_timestamp_ms(), as_object(std::move(attributes))});
}

void SessionTracer::record_http_request_succeeded(std::string_view request_id, std::uint32_t attempt,
                                                  std::string_view method, std::string_view path,
                                                  std::uint16_t status, std::uint64_t start_ms,
                                                  std::optional<std::string> provider_request_id,
                                                  nlohmann::json attributes) const {
  if (!sink_) return;
  const std::uint64_t end = current_timestamp_ms();
  // The duration is unsigned, so an end before the start, as after a clock change, must not be
  // subtracted: start 1000 and end 1250 give 250, while start 1000 and end 990 give 0 instead of
  // wrapping to a huge number.
  sink_->record(HttpRequestSucceeded{session_id_, std::string(request_id), attempt, std::string(method),
                                     std::string(path), status, std::move(provider_request_id), start_ms, end,
                                     end >= start_ms ? end - start_ms : 0, as_object(std::move(attributes))});
}

void SessionTracer::record_http_request_failed(std::string_view request_id, std::uint32_t attempt,
                                               std::string_view method, std::string_view path,
                                               std::string_view error, bool retryable, std::uint64_t start_ms,
                                               nlohmann::json attributes) const {
  if (!sink_) return;
  const std::uint64_t end = current_timestamp_ms();
  // Same clamp as for a success: the duration is 0 when the clock reads earlier than start_ms.
  sink_->record(HttpRequestFailed{session_id_, std::string(request_id), attempt, std::string(method),
                                  std::string(path), std::string(error), retryable, start_ms, end,
                                  end >= start_ms ? end - start_ms : 0, as_object(std::move(attributes))});
}

void SessionTracer::record_http_request_debug(std::string_view request_id, std::string_view url,
                                              std::string_view method, nlohmann::json headers,
                                              nlohmann::json body) const {
  if (!sink_) return;
  // The event takes method before url, the reverse of the parameter order; both are strings, so
  // the compiler would not catch a swap. Only the headers are forced to an object, while the body
  // may be any JSON value.
  sink_->record(HttpRequestDebug{session_id_, std::string(request_id), std::string(method), std::string(url),
                                 as_object(std::move(headers)), std::move(body), current_timestamp_ms()});
}

void SessionTracer::record_http_response_debug(std::string_view request_id, std::uint16_t status,
                                               nlohmann::json headers, nlohmann::json body) const {
  if (!sink_) return;
  sink_->record(HttpResponseDebug{session_id_, std::string(request_id), status, as_object(std::move(headers)),
                                  std::move(body), current_timestamp_ms()});
}

// The event is forwarded as it came: no session id, timestamp or sequence number is added, so the
// caller must have filled in what it needs.
void SessionTracer::record_analytics(AnalyticsEvent event) const {
  if (!sink_) return;
  sink_->record(std::move(event));
}

}  // namespace telemetry
