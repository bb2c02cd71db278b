// The one seam between velq and a model provider: an abstract Provider
// (open a stream, send one whole message, take the prompt-cache record) and
// one factory from the provider the configuration resolved for a model.
//
// Adding a wire format is one implementation and one factory case: write a
// class deriving from Provider in src/api/providers/NAME.cpp, declare its
// `make_provider(resolved, options)` in that provider's header, and add the
// case for its ApiFormat / ProviderKind to make_provider in provider.cpp.
// Nothing above src/api names a concrete provider.
//
// Contracts every implementation keeps:
// - Every call may block and must return promptly (an Http error) once the
//   abort signal it was given fires; the same holds for a stream's
//   next_event().
// - A stream is pulled and move-only; dropping it ends the request. Its
//   events are provider-neutral (api::types::StreamEvent); a body that ends
//   before the reply is complete is an error, never a clean end.
// - Requests are read, never kept: the caller may drop or change the
//   request once the call returned.
// - A provider is used from one thread at a time; its streams may outlive
//   the call that opened them but not the provider.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "api/error.h"
#include "api/prompt_cache.h"
#include "api/providers/auth_mode.h"
#include "api/types.h"
#include "support/abort_signal.h"
#include "telemetry/session_tracer.h"

namespace api::providers {
inline namespace registry {
struct ResolvedProvider;
}  // namespace registry
}  // namespace api::providers

namespace api::provider {

// One streamed reply, pulled event by event.
class ProviderStream {
 public:
  virtual ~ProviderStream() = default;
  // The next event, none once the reply is over, or the error that stopped
  // it. Callers stop at the first error.
  virtual std::expected<std::optional<types::StreamEvent>, error::ApiError> next_event() = 0;
  // The provider's own request id, when its reply carried one.
  virtual std::optional<std::string> provider_request_id() const { return std::nullopt; }
};

class Provider {
 public:
  virtual ~Provider() = default;

  // Preflight, send, and the reply's event stream. `request_id` is sent as
  // the request id instead of a fresh one.
  virtual std::expected<std::unique_ptr<ProviderStream>, error::ApiError> stream_message(
      const types::MessageRequest& request, const std::optional<std::string>& request_id,
      const std::optional<support::AbortSignal>& abort) = 0;
  // One whole (non-streamed) reply.
  virtual std::expected<types::MessageResponse, error::ApiError> send_message(
      const types::MessageRequest& request, const std::optional<std::string>& request_id,
      const std::optional<support::AbortSignal>& abort) = 0;
  // Moves the prompt-cache record of the last finished request out; none
  // when nothing was recorded since (or the provider keeps no cache).
  virtual std::optional<prompt_cache::PromptCacheRecord> take_last_prompt_cache_record() { return std::nullopt; }
  // Whether requests may bring their history as a source
  // (MessageRequest::history) that the body writer converts message by
  // message; otherwise the history comes converted whole in `messages`.
  virtual bool takes_history_source() const { return false; }
};

// What every provider is built with besides the resolved provider.
struct ProviderOptions {
  // The explicit auth mode of the session (none: the provider decides from
  // the environment).
  std::optional<providers::AuthMode> auth_mode;
  // The session's prompt cache; providers without caching ignore it.
  std::optional<prompt_cache::PromptCache> prompt_cache;
  // Request and usage telemetry of the session.
  std::optional<telemetry::SessionTracer> tracer;
};

// The provider for `resolved`. Fails with ApiError::Configuration when its
// credentials are unusable or its wire format is not in this build.
std::expected<std::unique_ptr<Provider>, error::ApiError> make_provider(const providers::ResolvedProvider& resolved,
                                                                        ProviderOptions options);

}  // namespace api::provider
