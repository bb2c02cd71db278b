// The event-stream parser of the MCP transports: the body of a
// "text/event-stream" reply, fed in chunks of any size as they arrive,
// becomes SseEvent records. No I/O, no locks, no JSON-RPC: what an event
// means is the caller's business. Frames are cut by the shared reader of
// support/sse_frames.h; the fields are read by the event-stream rules
// (one space after the colon dropped; "id" and "retry" kept), not the
// model providers' (api/sse.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sse_frames.h"

namespace runtime::mcp_sse {

struct SseEvent {
  std::optional<std::string> event;
  std::string data;  // "data" values joined with "\n"
  std::optional<std::string> id;
  std::optional<std::uint64_t> retry;
  bool operator==(const SseEvent&) const = default;
};

// Bytes a stream may hold back without completing an event (a line that
// never ends, or an event that never gets its blank line).
inline constexpr std::size_t kMaxPendingBytes = 10 * 1024 * 1024;

class IncrementalSseParser {
 public:
  // The events `chunk` completes, in order. Only "\n" ends a line; one "\r"
  // before it is dropped.
  std::vector<SseEvent> push_chunk(std::string_view chunk);
  // The body ended: the last line and a pending event, if any.
  std::optional<SseEvent> finish();
  // More than kMaxPendingBytes arrived since the last complete event; the
  // caller ends the stream.
  bool overflowed() const { return overflowed_; }

 private:
  support::sse::FrameReader frames_{support::sse::LineEnds::lf};
  std::uint64_t received_ = 0;    // bytes of the body so far
  std::uint64_t event_end_ = 0;   // where the last event's frame ended
  bool overflowed_ = false;
};

}  // namespace runtime::mcp_sse
