// The pull loop of FrameStream (api/providers/frame_stream.h) without its
// HTTP response: a decoder state fed the frames of a body that arrives in
// pieces, checked for the order of its events, folded into a reply.
#pragma once

#include <optional>
#include <string_view>

#include "api/providers/frame_stream.h"
#include "api/stream_fold.h"
#include "fuzz_support.h"

namespace velq_fuzz {

template <class State>
void decode_frames(std::string_view body, State state) {
  api::sse::SseFrameReader reader(api::providers::frame_utf8<State>());
  EventOrder order;
  api::stream_fold::ResponseFold fold("fuzz-model");
  auto deliver = [&](auto& events) {
    for (auto& e : events) {
      order.see(e);
      fold.add(std::move(e));
    }
  };
  for (std::string_view chunk : pieces(body)) {
    reader.append(chunk);
    while (auto frame = reader.next()) {
      auto events = state.ingest_frame(*frame);
      if (!events) return;
      deliver(*events);
    }
  }
  // Bytes after the last blank line are no frame.
  if (state.end_error()) return;
  auto closing = state.finish();
  deliver(closing);
  FUZZ_CHECK(state.finish().empty());
  (void)std::move(fold).take(std::nullopt);
}

}  // namespace velq_fuzz
