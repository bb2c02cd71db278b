/*
 * Drives a SessionTracer into a sink that keeps what it is given, then checks the numbering, order
 * and fields of what arrived. The tests pick events by their index in the sink, so adding or
 * moving a record call shifts the indexes used further down. The last test covers the clock
 * conversion and the analytics properties, without a tracer.
 */
#include "telemetry/session_tracer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry/events.h"

namespace telemetry {
namespace {

// The lock covers appending; the tests read events without it, which relies on record having run
// by the time a tracer call returns.
class RecordingSink final : public TelemetrySink {
 public:
  void record(TelemetryEvent event) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::mutex mu;
  std::vector<TelemetryEvent> events;
};

std::vector<std::uint64_t> trace_sequences(const RecordingSink& sink) {
  std::vector<std::uint64_t> out;
  for (const auto& e : sink.events) {
    // get_if gives null for an event of another kind, so those are skipped and the rest stay in
    // arrival order.
    if (auto* t = e.get_if<TraceRecord>()) out.push_back(t->sequence);
  }
  return out;
}

TEST(SessionTracer, CopiesShareOneSequenceAndOtherEventsTakeNone) {
  auto sink = std::make_shared<RecordingSink>();
  SessionTracer a("s-1", sink);
  SessionTracer b = a;
  a.record("one", nlohmann::json::object());
  b.record("two", nlohmann::json::object());
  a.record_session_started("0.1.18", "/w", "workspace-write", "opus");
  a.record_http_request_started("req_1", 1, "POST", "/v1/messages", nlohmann::json::object());
  a.record_usage_with_cost("req_1", 1, 2, 3, 4, std::nullopt, std::nullopt);
  a.record_analytics(AnalyticsEvent("ns", "act"));
  a.record_prompt_error("api", "boom");
  b.record_stream_error(StreamErrorInfo{"req_1", "opus", "cut", "cut -> eof", 3, 2, true, false});
  // Eight events arrived, but four are trace records: "one" from a is 0, "two" from b is 1,
  // prompt_error from a is 2, stream_error from b is 3.
  EXPECT_EQ(trace_sequences(*sink), (std::vector<std::uint64_t>{0, 1, 2, 3}));

  SessionTracer fresh("s-1", sink);
  fresh.record("again", nlohmann::json::object());
  // The same session id and sink do not continue the count; a tracer built anew starts at 0,
  // unlike a copy.
  EXPECT_EQ(trace_sequences(*sink).back(), 0u);

  const auto* prompt = sink->events[6].get_if<TraceRecord>();
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->name, "prompt_error");
  EXPECT_EQ(prompt->attributes, (nlohmann::json{{"error_type", "api"}, {"error_message", "boom"}}));
  const auto* stream = sink->events[7].get_if<TraceRecord>();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->name, "stream_error");
  EXPECT_EQ(stream->attributes.get()["chunks_read"], 3);
  EXPECT_EQ(stream->attributes.get()["usage_seen"], true);
  EXPECT_EQ(stream->session_id, "s-1");

  const auto* usage = sink->events[4].get_if<ResponseUsage>();
  ASSERT_NE(usage, nullptr);
  EXPECT_FALSE(usage->cost_units);
  EXPECT_FALSE(usage->cost_currency);
}

TEST(SessionTracer, OutcomeDurationNeverWraps) {
  auto sink = std::make_shared<RecordingSink>();
  SessionTracer t("s", sink);
  // A start 60 s ahead of the clock would make an unsigned end minus start wrap to a huge number;
  // the duration must be 0.
  const std::uint64_t future = current_timestamp_ms() + 60'000;
  t.record_http_request_succeeded("r", 1, "POST", "/p", 200, future, "prov", nlohmann::json::object());
  t.record_http_request_failed("r", 2, "POST", "/p", "bad", true, current_timestamp_ms() - 5, nlohmann::json::object());
  const auto* ok = sink->events[0].get_if<HttpRequestSucceeded>();
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->duration_ms, 0u);
  EXPECT_EQ(ok->start_timestamp_ms, future);
  const auto* failed = sink->events[1].get_if<HttpRequestFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_GE(failed->duration_ms, 5u);
  EXPECT_LT(failed->duration_ms, 60'000u);
  EXPECT_EQ(failed->end_timestamp_ms - failed->start_timestamp_ms, failed->duration_ms);
}

TEST(Telemetry, TimestampsAndAnalyticsProperties) {
  using namespace std::chrono;
  // Five seconds before the epoch has no unsigned value, so it becomes 0.
  EXPECT_EQ(timestamp_ms_of(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(timestamp_ms_of(system_clock::time_point(milliseconds(1'700'000'000'123))), 1'700'000'000'123u);

  AnalyticsEvent e = AnalyticsEvent("ns", "act").with_property("k", 1).with_property("k", "second");
  EXPECT_EQ(e.properties, (nlohmann::json{{"k", "second"}}));
}

}  // namespace
}  // namespace telemetry
