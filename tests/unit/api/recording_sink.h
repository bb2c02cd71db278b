// A telemetry sink that keeps every event, for the provider clients' tests.
#pragma once

#include <mutex>
#include <vector>

#include "telemetry/events.h"
#include "telemetry/session_tracer.h"

namespace velq_test {

class RecordingSink final : public telemetry::TelemetrySink {
 public:
  void record(telemetry::TelemetryEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // The events of one kind, in recording order.
  template <class T>
  std::vector<T> of() const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& e : events_)
      if (const T* t = e.get_if<T>()) out.push_back(*t);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<telemetry::TelemetryEvent> events_;
};

}  // namespace velq_test
