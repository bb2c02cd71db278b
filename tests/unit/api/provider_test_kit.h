// What the provider clients' tests share: a record of what a client told
// its injected sleeper and diagnostics, a one-message request, an SSE frame
// and the drain of a stream into its events.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/error.h"
#include "api/types.h"
#include "support/abort_signal.h"

namespace velq_test {

// The waits a client asked its sleeper for (each returns at once, as if
// the wait were over) and the diagnostic lines it wrote, in order.
struct ProviderDiagnostics {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::chrono::nanoseconds> waits;

  auto sleeper() {
    return [this](std::chrono::nanoseconds wait, const std::optional<support::AbortSignal>&) {
      std::lock_guard lock(mu);
      waits.push_back(wait);
      return true;
    };
  }
  auto sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
};

// A request of one user message "hello".
inline api::types::MessageRequest user_request(std::string model, std::uint32_t max_tokens) {
  api::types::MessageRequest r;
  r.model = std::move(model);
  r.max_tokens = max_tokens;
  r.messages.push_back(api::types::InputMessage::user_text("hello"));
  return r;
}

// One named server-sent event.
inline std::string sse_event(std::string_view name, const nlohmann::json& data) {
  return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

// The events of `stream` until its end or failure (kept in `error`, when
// given). A stream that does not end within `limit` events fails the test.
template <class Stream>
std::vector<api::types::StreamEvent> drain(Stream& stream, std::optional<api::error::ApiError>* error = nullptr,
                                           int limit = 200) {
  std::vector<api::types::StreamEvent> out;
  for (int i = 0; i < limit; ++i) {
    auto e = stream.next_event();
    if (!e) {
      if (error) *error = e.error();
      return out;
    }
    if (!e->has_value()) return out;
    out.push_back(std::move(**e));
  }
  ADD_FAILURE() << "the stream did not end";
  return out;
}

}  // namespace velq_test
