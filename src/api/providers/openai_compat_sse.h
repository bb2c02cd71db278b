// Framing of OpenAI-compatible event-stream bodies.
//
// The body arrives in pieces cut at any byte. A frame ends at the earliest
// "\n\n", "\r\n\r\n" or "\r\r"; its lines end in LF, CRLF or CR. Invalid
// UTF-8 inside a frame becomes U+FFFD; a piece that ends inside a character
// only delays its frame. When the body ends, what is left is read as one
// last frame.
//
// Chat completions carry one chunk record per "data:" payload ("[DONE]" ends
// the stream; an object with a non-null "error" member is the provider's
// error). Responses frames carry an event name and a JSON data text, read by
// the Responses stream state.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/error.h"
#include "api/providers/openai_compat_records.h"

namespace api::providers::openai_compat {

// The byte buffer both parsers cut frames from.
class SseFrameBuffer {
 public:
  struct Frame {
    std::string_view text;  // without its separator; valid until the next append
    bool single_line = false;  // holds no line end at all
  };

  void append(std::string_view bytes);
  // The next complete frame.
  std::optional<Frame> next();
  // Everything not yet handed out; the buffer is empty afterwards.
  std::string take_rest();

 private:
  std::optional<Frame> next_lf_only();

  std::string buf_;
  std::size_t start_ = 0;  // first byte not handed out
  std::size_t scan_ = 0;   // where the search for a separator resumes
  bool has_cr_ = false;    // a CR stands somewhere after start_
  bool multi_line_ = false;  // the frame being scanned has a line end that is no separator
};

// What one push (or finish) read: the chunks of the frames it completed, in
// order, and the failure that stopped it (the frames after it stay buffered).
struct ChatSseBatch {
  // Owned by the parser, which reuses their storage: valid until its next
  // push or finish. The caller may move out of them.
  std::span<ChatCompletionChunk> chunks;
  std::optional<error::ApiError> error;
};

class OpenAiSseParser {
 public:
  // The provider and model are named in JSON errors.
  OpenAiSseParser(std::string provider, std::string model);

  ChatSseBatch push(std::string_view bytes);
  // The body has ended: the rest of the buffer is the last event.
  ChatSseBatch finish();
  // "[DONE]" arrived.
  bool done_seen() const { return done_seen_; }

 private:
  // Reads the complete frames; stops at the first error.
  std::optional<error::ApiError> drain();
  // Reads one frame; sets `error` when it stops the batch.
  bool read_frame(std::string_view frame, bool single_line, std::optional<error::ApiError>& error);

  // The next chunk to read into; counted once the read succeeded.
  ChatCompletionChunk& slot();
  ChatSseBatch batch(std::optional<error::ApiError> error);

  SseFrameBuffer buffer_;
  std::string provider_;
  std::string model_;
  std::vector<ChatCompletionChunk> slots_;
  std::size_t used_ = 0;
  bool done_seen_ = false;
};

struct ResponsesSseFrame {
  std::string event;  // the last "event:" line, trimmed; "" when none
  std::string data;   // the "data:" lines, each trimmed, joined by "\n"
  bool operator==(const ResponsesSseFrame&) const = default;
};

class ResponsesSseParser {
 public:
  // Frames with neither an event name nor data are dropped.
  std::vector<ResponsesSseFrame> push(std::string_view bytes);
  std::vector<ResponsesSseFrame> finish();

 private:
  SseFrameBuffer buffer_;
};

// The ApiError::Api an error member inside a 200 reply describes: its
// "message" (else `fallback_message`), its "type", and as status its integer
// "code" when that lies in 100..999 (400 otherwise); not retryable, with the
// status's suggested action. `body` is the text that carried it.
error::ApiError error_from_member(const nlohmann::json& member, std::string body,
                                  std::string_view fallback_message);

}  // namespace api::providers::openai_compat
