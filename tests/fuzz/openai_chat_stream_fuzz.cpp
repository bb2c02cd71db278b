// OpenAI chat-completions streams: the frame parser and the chunk decoder
// as the provider's stream drives them. The events keep their order (a cut
// anywhere in the body), and fold into a reply.
#include <optional>
#include <vector>

#include "api/providers/openai_compat_sse.h"
#include "api/providers/openai_compat_stream.h"
#include "frame_decoder.h"

namespace oc = api::providers::openai_compat;

VELQ_FUZZ_TARGET(openai_chat_stream) {
  oc::OpenAiSseParser parser("openai", "fuzz-model");
  oc::ChatStreamState state("fuzz-model");
  velq_fuzz::CheckedFold fold;
  std::vector<api::types::StreamEvent> events;
  auto take = [&](oc::ChatSseBatch batch) {
    for (auto& chunk : batch.chunks) {
      events.clear();
      state.ingest_chunk(chunk, events);
      fold.add(events);
    }
    return !batch.error.has_value();
  };
  for (std::string_view chunk : velq_fuzz::pieces(velq_fuzz::as_text(data, size))) {
    if (!take(parser.push(chunk))) return 0;
  }
  if (!take(parser.finish())) return 0;
  if (!state.finish_reason_seen() && !parser.done_seen()) return 0;  // ended early: an error
  auto closing = state.finish();
  fold.add(closing);
  FUZZ_CHECK(state.finish().empty());
  std::move(fold).finish();
  return 0;
}
