// OpenAI Responses streams: the frame parser and the Responses decoder as
// the provider's stream drives them. The events keep their order (a cut
// anywhere in the body), and fold into a reply.
#include <optional>

#include "api/providers/openai_compat_sse.h"
#include "api/providers/openai_compat_stream.h"
#include "api/stream_fold.h"
#include "fuzz_support.h"

namespace oc = api::providers::openai_compat;

VELQ_FUZZ_TARGET(openai_responses_stream) {
  oc::ResponsesSseParser parser;
  oc::ResponsesStreamState state("fuzz-model");
  velq_fuzz::EventOrder order;
  api::stream_fold::ResponseFold fold("fuzz-model");
  auto take = [&](const std::vector<oc::ResponsesSseFrame>& frames) {
    for (const auto& frame : frames) {
      auto events = state.ingest_frame(frame);
      if (!events) return false;
      for (auto& e : *events) {
        order.see(e);
        fold.add(std::move(e));
      }
    }
    return true;
  };
  for (std::string_view chunk : velq_fuzz::pieces(velq_fuzz::as_text(data, size))) {
    if (!take(parser.push(chunk))) return 0;
  }
  if (!take(parser.finish())) return 0;
  if (!state.provider_finished()) return 0;  // ended early: an error
  for (auto& e : state.finish()) {
    order.see(e);
    fold.add(std::move(e));
  }
  FUZZ_CHECK(state.finish().empty());
  (void)std::move(fold).take(std::nullopt);
  return 0;
}
