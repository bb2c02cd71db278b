// Framing of OpenAI-compatible event-stream bodies.
//
// Frames are cut by the shared reader of api/sse.h (blank lines; LF, CRLF
// or CR line ends; invalid UTF-8 inside a frame becomes U+FFFD). When the
// body ends, what is left is read as one last frame, unless its JSON is
// incomplete: then the body was cut inside it, and it is dropped.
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
#include "api/sse.h"
#include "api/providers/openai_compat_records.h"

namespace api::providers::openai_compat {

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
  // Reads one frame; sets `error` when it stops the batch. `last`: the
  // unterminated rest of the body.
  bool read_frame(const sse::SseFrame& frame, std::optional<error::ApiError>& error, bool last);

  // The next chunk to read into; counted once the read succeeded.
  ChatCompletionChunk& slot();
  ChatSseBatch batch(std::optional<error::ApiError> error);

  // Frames come raw: a plain chunk is read straight from the bytes, and only
  // data that does not read is repaired.
  sse::SseFrameReader reader_{sse::SseFrameReader::Utf8::raw};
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
  sse::SseFrameReader reader_;
};

// The ApiError::Api an error member inside a 200 reply describes: its
// "message" (else `fallback_message`), its "type", and as status its integer
// "code" when that lies in 100..999 (400 otherwise); not retryable, with the
// status's suggested action. `body` is the text that carried it.
error::ApiError error_from_member(const nlohmann::json& member, std::string body,
                                  std::string_view fallback_message);

}  // namespace api::providers::openai_compat
