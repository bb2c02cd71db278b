// Gemini streams: generate-content frames (plain or wrapped as "response")
// through the decoder, as the provider's stream drives it.
#include "api/providers/gemini_stream.h"
#include "frame_decoder.h"

VELQ_FUZZ_TARGET(gemini_stream) {
  velq_fuzz::decode_frames(velq_fuzz::as_text(data, size), api::providers::gemini::StreamState("fuzz-model"));
  return 0;
}
