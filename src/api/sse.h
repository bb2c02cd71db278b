// Server-sent-event bodies of the model providers: how a frame's fields are
// read, and the Anthropic parser that turns its frames into stream events.
//
// Frames are cut by the shared reader of support/sse_frames.h (blank lines;
// lines end in LF, CRLF or CR, each frame split by its own line ends, so a
// stream that mixes them never merges two frames). A frame holding invalid
// UTF-8 is read with each bad sequence replaced by U+FFFD, so one bad byte
// spoils only its own frame. A frame's fields: the last "event:" line names
// it, its "data:" lines (each value trimmed of white space) joined with LF
// are its data; comments (":") and other fields are ignored.
//
// Anthropic frames hold one JSON stream event in their data; comments,
// "ping" frames, frames without data and "[DONE]" carry none. A provider
// error sent in the stream ({"type":"error","error":{...}}) becomes the
// ApiError::Api it describes, with its retryability; any other unreadable
// data becomes ApiError::Json.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/types.h"
#include "support/sse_frames.h"

namespace api::sse {

// The fields of one frame. The views point into the reader that produced
// the frame (or the storage given to read_frame_fields) and stay valid until
// its next call.
struct SseFrame {
  std::string_view event;      // the last "event:" value; empty when none
  std::string_view data;       // the "data:" values joined with LF
  std::size_t data_lines = 0;  // how many "data:" lines the frame had
};

// Room for a frame's repaired text and joined data.
struct SseFrameStorage {
  std::string text;
  std::string data;
};

// Reads the fields of one frame's text (without its blank line).
SseFrame read_frame_fields(std::string_view frame, SseFrameStorage& storage);

// Cuts a body into frames as its bytes arrive and reads their fields.
class SseFrameReader {
 public:
  enum class Utf8 {
    repair,  // frames come out valid, bad sequences as U+FFFD
    raw,     // frames come out as received; the reader of their data repairs
             // it when it does not read (a saving for readers that check
             // UTF-8 themselves)
  };
  explicit SseFrameReader(Utf8 utf8 = Utf8::repair) : utf8_(utf8) {}

  // Appends a chunk of the body; invalidates the views of the last frame.
  void append(std::string_view bytes) { frames_.append(bytes); }
  // The next complete frame that has an event name or a data line; frames
  // with neither (comments, stray blank lines) are skipped.
  std::optional<SseFrame> next();
  // The body has ended: the bytes after the last complete frame read as one
  // last frame (none when they hold no field). The reader is empty after.
  std::optional<SseFrame> take_rest();
  // Bytes received and not yet handed out as a frame.
  std::size_t buffered() const { return frames_.buffered(); }

 private:
  support::sse::FrameReader frames_;
  Utf8 utf8_ = Utf8::repair;
  SseFrameStorage storage_;
};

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

  // Appends a chunk of the body and reads every frame it completes.
  SseBatch push(std::string_view chunk);
  // The body has ended: reads any complete frames still buffered, then the
  // rest as one last frame. The buffer is empty afterwards.
  SseBatch finish();

 private:
  // Reads complete frames from the reader; stops at the first error.
  void drain(SseBatch& out);
  std::string_view provider() const {
    return provider_ ? std::string_view(*provider_) : std::string_view("unknown");
  }
  std::string_view model() const {
    return model_ ? std::string_view(*model_) : std::string_view("unknown");
  }

  SseFrameReader reader_;
  std::optional<std::string> provider_;
  std::optional<std::string> model_;
};

// The provider error that an Anthropic error object describes
// ({"type":"error","error":{"type":...,"message":...}}, in a stream's frame
// or as a whole body answered with 200): ApiError::Api with the status its
// error type stands for and that status's retryability. None when `data` is
// not such an object.
std::optional<error::ApiError> provider_error_object(std::string_view data);

// Reads one frame (without its blank-line separator): an event, none for a
// frame that carries no event, or the frame's failure.
std::expected<std::optional<types::StreamEvent>, error::ApiError> parse_frame_with_provider(
    std::string_view frame, std::string_view provider, std::string_view model);

}  // namespace api::sse
