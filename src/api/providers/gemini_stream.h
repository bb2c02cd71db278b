// The streamed reply of a Gemini generate-content request turned into
// provider-neutral stream events.
//
// Both endpoint families answer with an event stream whose data are JSON
// objects: a generate-content response (candidates with content parts,
// usage metadata), which the code-assist endpoint wraps as "response".
// Events come in the usual order: message_start at the first JSON frame,
// then per block its start, deltas and stop, then message_delta and
// message_stop. Text parts extend one text block until a function call
// stops it; each function call is a whole tool_use block (start, one
// input_json_delta with its arguments, stop) within its frame, with an id
// "gemini_call_{index}_{8 random hex}" that is unique within a session.
//
// A failure the server reports inside the stream (a frame whose root holds
// "error") is ApiError::Api, never a normal end; a finish reason of
// "MAX_TOKENS" ends with stop reason "max_tokens"; a body that ends before
// any candidate carried a finish reason is an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/providers/frame_stream.h"
#include "api/sse.h"
#include "api/types.h"

namespace api::providers::gemini {

class StreamState {
 public:
  // One part of a frame as the decoder takes it (internal to the decoder).
  struct PartInfo {
    bool call = false;
    std::string text;  // a text part's text (never empty)
    std::string name;  // a call's name
    std::string args;  // a call's arguments as compact JSON
    std::optional<std::string> signature;
  };

  // `model` goes into message_start and JSON errors.
  explicit StreamState(std::string model);

  // The events of one frame's data; empty data and "[DONE]" give none.
  // Data that is not JSON fails with ApiError::Json (provider "Gemini").
  std::expected<std::vector<types::StreamEvent>, error::ApiError> ingest_frame(std::string_view data);
  std::expected<std::vector<types::StreamEvent>, error::ApiError> ingest_frame(const sse::SseFrame& frame) {
    return ingest_frame(frame.data);
  }
  // The closing events: a stop for an open text block, then message_delta
  // ("tool_use" after a function call, "max_tokens" when the server said
  // MAX_TOKENS, else "end_turn") and message_stop; nothing when no message
  // started. Later calls return nothing.
  std::vector<types::StreamEvent> finish();

  // A candidate carried a finish reason: the server ended its reply.
  bool finish_reason_seen() const { return finish_reason_.has_value(); }
  // The failure of a body that ends before that.
  std::optional<error::ApiError> end_error() const;
  const std::optional<types::Usage>& usage() const { return usage_; }
  const std::string& model() const { return model_; }

 private:
  std::string model_;
  std::optional<types::Usage> usage_;
  std::optional<std::string> finish_reason_;
  std::uint32_t next_index_ = 0;
  std::uint32_t text_index_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool text_open_ = false;
  bool saw_function_call_ = false;
  // Room reused from frame to frame, so the usual frame allocates nothing
  // of its own: its parts and its members after the candidates.
  std::vector<PartInfo> parts_;
  std::string scratch_;
};

// One streamed reply, pulled event by event. Move-only; dropping it ends
// the request.
using MessageStream = FrameStream<StreamState>;

}  // namespace api::providers::gemini
