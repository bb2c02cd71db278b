// The streamed reply of a Codex Responses request turned into
// provider-neutral stream events, by the name of each frame's event
// ("response.created", "response.output_text.delta", ...); the data's own
// "type" member plays no part, and unknown names are ignored.
//
// Blocks are well formed for every consumer: message_start comes before
// anything else (the server's id and model when "response.created" comes
// first, else an empty id and the request's model); a block's deltas come
// between its start and its stop; a tool block stops an open text block,
// and text after a stop opens a new block with a new index; a second stop
// emits nothing.
//
// Parallel function calls may stream their arguments interleaved, routed by
// "output_index": each call is built on its own and emitted whole (start,
// its arguments as one delta, stop) once it and every call before it are
// done, in output-index order; the end of the reply emits the rest.
//
// A failure the server reports in the stream ("error", "response.failed",
// or "response.incomplete" for any reason but the output limit) ends the
// turn with ApiError::Api; "response.incomplete" for max_output_tokens
// ends with stop reason "max_tokens"; a body that ends before
// "response.completed" is an error.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/providers/frame_stream.h"
#include "api/sse.h"
#include "api/tool_input_cap.h"
#include "api/types.h"

namespace api::providers::codex {

class StreamState {
 public:
  // Frames are read unrepaired: the usual delta is checked as it is read,
  // and only a frame that does not read is repaired (U+FFFD for each bad
  // sequence) before it is read again.
  static constexpr sse::SseFrameReader::Utf8 kFrameUtf8 = sse::SseFrameReader::Utf8::raw;

  // `model` goes into message_start when the server names none, and into
  // JSON errors.
  explicit StreamState(std::string model);

  // The events of one frame; empty data and "[DONE]" give none. Data that
  // is not JSON fails with ApiError::Json (provider "Codex").
  std::expected<std::vector<types::StreamEvent>, error::ApiError> ingest_frame(std::string_view event,
                                                                               std::string_view data);
  std::expected<std::vector<types::StreamEvent>, error::ApiError> ingest_frame(const sse::SseFrame& frame) {
    return ingest_frame(frame.event, frame.data);
  }
  // The closing events: the calls not emitted yet (by output index), the
  // text block's stop, then message_delta and message_stop. Later calls
  // return nothing.
  std::vector<types::StreamEvent> finish();
  // The failure of a body that ends before "response.completed".
  std::optional<error::ApiError> end_error() const;

  bool provider_finished() const { return provider_finished_; }
  const std::optional<types::Usage>& usage() const { return usage_; }

 private:
  struct ToolCall {
    std::string call_id;
    std::string name;
    tool_input_cap::StreamedToolInput arguments;  // within the tool's limit
    bool done = false;
    bool emitted = false;
  };

  // ingest_frame without the start a consumer needs before anything else.
  std::expected<void, error::ApiError> read_frame(std::string_view event, std::string_view data,
                                                  std::vector<types::StreamEvent>& events);
  void ensure_started(std::vector<types::StreamEvent>& events, std::string id, std::string model);
  void ensure_text_block(std::vector<types::StreamEvent>& events);
  void stop_text(std::vector<types::StreamEvent>& events);
  // A text or argument delta; `output_index` routes an argument delta.
  void ingest_delta(std::string_view event, std::string delta, std::uint32_t output_index,
                    std::vector<types::StreamEvent>& events);
  // The calls not emitted yet in output-index order: all, or (not `all`)
  // up to the first one still streaming.
  void emit_tool_calls(std::vector<types::StreamEvent>& events, bool all);

  std::string model_;
  std::optional<types::Usage> usage_;
  std::optional<std::string> stop_reason_;
  std::map<std::uint32_t, ToolCall> tool_calls_;  // by output index
  std::uint32_t text_index_ = 0;
  std::uint32_t next_index_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool text_open_ = false;
  bool provider_finished_ = false;
};

// One streamed reply, pulled event by event. Move-only; dropping it ends
// the request.
using MessageStream = FrameStream<StreamState>;

}  // namespace api::providers::codex
