// Codex streams: Responses frames by event name through the decoder, as the
// provider's stream drives it (frames read unrepaired first).
#include "api/providers/codex_stream.h"
#include "frame_decoder.h"

VELQ_FUZZ_TARGET(codex_stream) {
  velq_fuzz::decode_frames(velq_fuzz::as_text(data, size), api::providers::codex::StreamState("fuzz-model"));
  return 0;
}
