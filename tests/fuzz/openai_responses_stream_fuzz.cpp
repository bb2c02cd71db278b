// OpenAI Responses streams: the frame parser and the Responses decoder as
// the provider's stream drives them. The events keep their order (a cut
// anywhere in the body), and fold into a reply.
#include <optional>

#include "api/providers/openai_compat_sse.h"
#include "api/providers/openai_compat_stream.h"
#include "frame_decoder.h"

namespace oc = api::providers::openai_compat;

VELQ_FUZZ_TARGET(openai_responses_stream) {
  oc::ResponsesSseParser parser;
  oc::ResponsesStreamState state("fuzz-model");
  velq_fuzz::CheckedFold fold;
  auto take = [&](const std::vector<oc::ResponsesSseFrame>& frames) {
    for (const auto& frame : frames) {
      auto events = state.ingest_frame(frame);
      if (!events) return false;
      fold.add(*events);
    }
    return true;
  };
  for (std::string_view chunk : velq_fuzz::pieces(velq_fuzz::as_text(data, size))) {
    if (!take(parser.push(chunk))) return 0;
  }
  if (!take(parser.finish())) return 0;
  if (!state.provider_finished()) return 0;  // ended early: an error
  auto closing = state.finish();
  fold.add(closing);
  FUZZ_CHECK(state.finish().empty());
  std::move(fold).finish();
  return 0;
}
