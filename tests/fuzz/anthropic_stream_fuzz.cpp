// The Anthropic stream parser: a body cut into pieces at any byte gives the
// events and the failure the whole body gives, and what it gives folds into
// a reply.
#include <optional>
#include <vector>

#include "api/sse.h"
#include "api/stream_fold.h"
#include "fuzz_support.h"

namespace {

struct Read {
  std::vector<api::types::StreamEvent> events;
  bool failed = false;
};

Read read(const std::vector<std::string_view>& chunks) {
  api::sse::SseParser parser = api::sse::SseParser().with_context("anthropic", "fuzz-model");
  Read out;
  auto take = [&](api::sse::SseBatch batch) {
    for (auto& e : batch.events) out.events.push_back(std::move(e));
    out.failed = batch.error.has_value();
    return !out.failed;
  };
  for (std::string_view chunk : chunks) {
    if (!take(parser.push(chunk))) return out;
  }
  take(parser.finish());
  return out;
}

}  // namespace

VELQ_FUZZ_TARGET(anthropic_stream) {
  const std::string_view body = velq_fuzz::as_text(data, size);
  Read whole = read({body});
  Read cut = read(velq_fuzz::pieces(body));
  FUZZ_CHECK(cut.failed == whole.failed);
  FUZZ_CHECK(cut.events == whole.events);
  api::stream_fold::ResponseFold fold("fuzz-model");
  for (auto& e : whole.events) fold.add(std::move(e));
  (void)std::move(fold).take(std::nullopt);
  return 0;
}
