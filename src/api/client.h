// The one model client the rest of velq holds: built from the provider the
// configuration resolved for a model, it wraps exactly one provider client
// and hands back provider-neutral stream events or one whole response.
//
// This build carries the Anthropic Messages client; a provider resolved to
// the OpenAI-compatible, Codex or Gemini wire formats is refused at
// construction with a Configuration error saying so.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "api/error.h"
#include "api/prompt_cache.h"
#include "api/providers/anthropic.h"
#include "api/providers/auth_mode.h"
#include "api/providers/registry.h"
#include "api/types.h"
#include "support/abort_signal.h"
#include "telemetry/session_tracer.h"

namespace api::client {

// Pulled: next_event() blocks until the next event, the end (none), an error
// or the request's abort. Callers stop at the first error.
class MessageStream {
 public:
  explicit MessageStream(providers::anthropic::MessageStream stream) : value_(std::move(stream)) {}

  std::expected<std::optional<types::StreamEvent>, error::ApiError> next_event();

  // The provider's own request id, when its reply carried one.
  const std::optional<std::string>& provider_request_id() const;

 private:
  std::variant<providers::anthropic::MessageStream> value_;
};

class ProviderClient {
 public:
  // Builds the client for the resolved provider; `mode` goes unchanged to
  // the Anthropic client. Fails with ApiError::Configuration.
  static std::expected<ProviderClient, error::ApiError> from_resolved(const providers::ResolvedProvider& resolved,
                                                                      std::optional<providers::AuthMode> mode);
  explicit ProviderClient(providers::anthropic::AnthropicClient client) : value_(std::move(client)) {}

  // Only the Anthropic client uses a prompt cache.
  ProviderClient with_prompt_cache(prompt_cache::PromptCache cache) &&;
  ProviderClient with_session_tracer(telemetry::SessionTracer tracer) &&;
  // Moves the last record out; none when nothing was recorded since.
  std::optional<prompt_cache::PromptCacheRecord> take_last_prompt_cache_record() const;

  // `trace` is sent as the request id instead of a fresh one.
  std::expected<MessageStream, error::ApiError> stream_message(
      const types::MessageRequest& request, const std::optional<std::string>& trace = std::nullopt,
      const std::optional<support::AbortSignal>& abort = std::nullopt) const;
  std::expected<types::MessageResponse, error::ApiError> send_message(
      const types::MessageRequest& request, const std::optional<std::string>& trace = std::nullopt,
      const std::optional<support::AbortSignal>& abort = std::nullopt) const;

  const providers::anthropic::AnthropicClient* anthropic() const {
    return std::get_if<providers::anthropic::AnthropicClient>(&value_);
  }

 private:
  std::variant<providers::anthropic::AnthropicClient> value_;
};

// The bearer token of an Anthropic auth file: a JSON object's "accessToken"
// (which alone decides when present) or else its "token", or a bare token
// (text that is not a JSON object), trimmed. A file without a usable token
// is an error, never sent whole.
std::expected<std::string, error::ApiError> read_anthropic_auth_file(const std::string& path);

}  // namespace api::client
