// The pull loop of a provider whose reply is an event stream decoded frame
// by frame: the body is read chunk by chunk, cut into frames by the shared
// reader, and each frame handed to the provider's decoding state.
//
// State provides:
//   std::expected<std::vector<types::StreamEvent>, error::ApiError> ingest_frame(const sse::SseFrame&);
//   std::vector<types::StreamEvent> finish();      // the closing events, once
//   std::optional<error::ApiError> end_error() const;  // why the body may not end here
//   static constexpr sse::SseFrameReader::Utf8 kFrameUtf8;  // optional; repair when absent
// A body that ends while end_error() holds a failure yields that failure
// instead of the closing events; bytes after the last blank line are no
// frame and are dropped.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/error.h"
#include "api/http_transport.h"
#include "api/provider.h"
#include "api/sse.h"
#include "api/types.h"
#include "support/http_client.h"

namespace api::providers {

// How State wants its frames: its kFrameUtf8 when it names one, else repaired.
template <class State>
constexpr sse::SseFrameReader::Utf8 frame_utf8() {
  if constexpr (requires { State::kFrameUtf8; }) {
    return State::kFrameUtf8;
  } else {
    return sse::SseFrameReader::Utf8::repair;
  }
}

template <class State>
class FrameStream {
 public:
  FrameStream(support::http::Response response, State state)
      : response_(std::move(response)), state_(std::move(state)) {
    request_id_ = http_transport::request_id_from_headers(response_->headers());
  }
  FrameStream(FrameStream&&) noexcept = default;
  FrameStream& operator=(FrameStream&&) noexcept = default;

  // The next event, none once the reply is over, or the error that stopped
  // it (events queued before it come first; it is repeated on later calls).
  // Blocks until one of these or the request's abort.
  std::expected<std::optional<types::StreamEvent>, error::ApiError> next_event() {
    for (;;) {
      if (!pending_.empty()) {
        types::StreamEvent event = std::move(pending_.front());
        pending_.pop_front();
        return event;
      }
      if (error_) return std::unexpected(*error_);
      if (finished_) return std::optional<types::StreamEvent>();
      if (done_) {
        finished_ = true;
        response_.reset();
        error_ = state_.end_error();
        if (!error_) {
          for (auto& e : state_.finish()) pending_.push_back(std::move(e));
        }
        continue;
      }
      auto chunk = response_->next_chunk();
      if (!chunk) {
        error_ = http_transport::from_http_error(chunk.error());
        continue;
      }
      if (!*chunk) {
        done_ = true;
        continue;
      }
      reader_.append(**chunk);
      while (auto frame = reader_.next()) {
        auto events = state_.ingest_frame(*frame);
        if (!events) {
          error_ = std::move(events.error());
          break;  // the frames after it are dropped
        }
        for (auto& e : *events) pending_.push_back(std::move(e));
      }
    }
  }

  const std::optional<std::string>& provider_request_id() const { return request_id_; }

 private:
  std::optional<support::http::Response> response_;
  sse::SseFrameReader reader_{frame_utf8<State>()};
  State state_;
  std::deque<types::StreamEvent> pending_;
  std::optional<error::ApiError> error_;
  std::optional<std::string> request_id_;
  bool done_ = false;
  bool finished_ = false;
};

// The provider seam over a client whose stream_message gives a FrameStream
// and whose send_message folds one.
template <class Client>
class FrameStreamProvider final : public provider::Provider {
 public:
  explicit FrameStreamProvider(Client client) : client_(std::move(client)) {}

  std::expected<std::unique_ptr<provider::ProviderStream>, error::ApiError> stream_message(
      const types::MessageRequest& request, const std::optional<std::string>& request_id,
      const std::optional<support::AbortSignal>& abort) override {
    auto stream = client_.stream_message(request, request_id, abort);
    if (!stream) return std::unexpected(std::move(stream.error()));
    return std::make_unique<Stream<std::decay_t<decltype(*stream)>>>(std::move(*stream));
  }
  std::expected<types::MessageResponse, error::ApiError> send_message(
      const types::MessageRequest& request, const std::optional<std::string>& request_id,
      const std::optional<support::AbortSignal>& abort) override {
    return client_.send_message(request, request_id, abort);
  }

 private:
  template <class S>
  class Stream final : public provider::ProviderStream {
   public:
    explicit Stream(S stream) : stream_(std::move(stream)) {}
    std::expected<std::optional<types::StreamEvent>, error::ApiError> next_event() override {
      return stream_.next_event();
    }
    std::optional<std::string> provider_request_id() const override { return stream_.provider_request_id(); }

   private:
    S stream_;
  };

  Client client_;
};

}  // namespace api::providers
