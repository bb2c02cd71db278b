// The pull loop of FrameStream (api/providers/frame_stream.h) without its
// HTTP response: a decoder state fed the frames of a body that arrives in
// pieces, checked for the order of its events, folded into a reply. The
// check and fold (CheckedFold) serve the decoders with parsers of their own
// too.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "api/providers/frame_stream.h"
#include "api/stream_fold.h"
#include "fuzz_support.h"

namespace velq_fuzz {

// A decoder's events, checked for their order as they fold into a reply.
class CheckedFold {
 public:
  template <class Events>
  void add(Events& events) {
    for (auto& e : events) {
      order_.see(e);
      fold_.add(std::move(e));
    }
  }
  // The reply the events make (folding must not fail on any order EventOrder
  // let through).
  void finish() && { (void)std::move(fold_).take(std::nullopt); }

 private:
  EventOrder order_;
  api::stream_fold::ResponseFold fold_{"fuzz-model"};
};

template <class State>
void decode_frames(std::string_view body, State state) {
  api::sse::SseFrameReader reader(api::providers::frame_utf8<State>());
  CheckedFold fold;
  for (std::string_view chunk : pieces(body)) {
    reader.append(chunk);
    while (auto frame = reader.next()) {
      auto events = state.ingest_frame(*frame);
      if (!events) return;
      fold.add(*events);
    }
  }
  // Bytes after the last blank line are no frame.
  if (state.end_error()) return;
  auto closing = state.finish();
  fold.add(closing);
  FUZZ_CHECK(state.finish().empty());
  std::move(fold).finish();
}

}  // namespace velq_fuzz
