// Framing of an Anthropic server-sent-event body into stream events.
//
// The body arrives in chunks cut at any byte. Frames end at a blank line;
// lines end in LF, CRLF or CR, and each frame is split by its own line ends,
// so a stream that mixes them never merges two frames. A frame's "data:"
// lines (joined with LF) hold one JSON stream event; comments, "ping" frames,
// frames without data and "[DONE]" carry none. A provider error sent in the
// stream ({"type":"error","error":{...}}) becomes the ApiError::Api it
// describes, with its retryability; any other unreadable data becomes
// ApiError::Json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <expected>

#include "api/error.h"
#include "api/types.h"

namespace api::sse {

// What one push (or finish) produced: the events of the frames it completed,
// in order, and the failure of the frame that stopped it. Events before a bad
// frame are delivered; the bytes after it stay buffered.
struct SseBatch {
  std::vector<types::StreamEvent> events;
  std::optional<error::ApiError> error;
};

class SseParser {
 public:
  SseParser() = default;

  // Names the provider and model written into errors ("unknown" otherwise).
  SseParser&& with_context(std::string provider, std::string model) &&;
  SseParser& with_context(std::string provider, std::string model) &;

  // Appends a chunk of the body and reads every frame it completes.
  SseBatch push(std::string_view chunk);
  // The body has ended: reads any complete frames still buffered, then the
  // rest as one last frame. The buffer is empty afterwards.
  SseBatch finish();

 private:
  // Reads complete frames from the buffer; stops at the first error.
  void drain(SseBatch& out);
  std::string_view provider() const {
    return provider_ ? std::string_view(*provider_) : std::string_view("unknown");
  }
  std::string_view model() const {
    return model_ ? std::string_view(*model_) : std::string_view("unknown");
  }

  std::string buffer_;           // unconsumed bytes; starts at a frame start
  std::size_t line_start_ = 0;   // start of the line not yet terminated
  bool skip_lf_ = false;         // the last line ended in CR at the end of a chunk
  std::optional<std::string> provider_;
  std::optional<std::string> model_;
};

// Reads one frame (without its blank-line separator): an event, none for a
// frame that carries no event, or the frame's failure.
std::expected<std::optional<types::StreamEvent>, error::ApiError> parse_frame_with_provider(
    std::string_view frame, std::string_view provider, std::string_view model);

}  // namespace api::sse
