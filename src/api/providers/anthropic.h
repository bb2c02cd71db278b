// The Anthropic Messages client: credentials and headers, the rewriting of
// request bodies (prompt-cache markers, the OAuth identity block), sending
// with retries, the token-count preflight against the model's context
// window, error replies, whole messages and event streams.
//
// Every blocking call takes an optional AbortSignal: it ends the request (or
// the wait between two attempts) at once and the call fails with an Http
// error. A stream is read to its message_stop or to the clean end of its
// body, whichever comes first; a body without message_stop, or without any
// event (a JSON or HTML body answering a streamed request), simply ends the
// stream, and the caller decides what that reply is worth.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/error.h"
#include "api/http_transport.h"
#include "api/prompt_cache.h"
#include "api/provider.h"
#include "api/providers/auth_mode.h"
#include "api/sse.h"
#include "api/types.h"
#include "support/abort_signal.h"
#include "support/http_client.h"
#include "telemetry/request_profile.h"
#include "telemetry/session_tracer.h"

namespace api::providers {
inline namespace registry {
struct ResolvedProvider;
}  // namespace registry
}  // namespace api::providers

namespace api::providers::anthropic {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kOAuthBeta = "oauth-2025-04-20";
inline constexpr std::string_view kIdentityText = "You are Claude Code, Anthropic's official CLI for Claude.";
// The prefix every vendor API key begins with.
inline constexpr std::string_view kApiKeyPrefix = "sk-ant-";
inline constexpr std::chrono::seconds kDefaultCountTokensTimeout{10};

// The credentials of one client.
struct AuthSource {
  struct NoAuth {
    bool operator==(const NoAuth&) const = default;
  };
  struct ApiKeyHeader {
    std::string api_key;
    bool operator==(const ApiKeyHeader&) const = default;
  };
  struct BearerHeader {
    std::string token;
    bool operator==(const BearerHeader&) const = default;
  };
  struct BothHeaders {
    std::string api_key;
    std::string token;
    bool operator==(const BothHeaders&) const = default;
  };
  std::variant<NoAuth, ApiKeyHeader, BearerHeader, BothHeaders> value;

  const std::string* api_key() const;
  const std::string* token() const;
  bool operator==(const AuthSource&) const = default;
};

// A credential with a CR, LF or NUL would split or corrupt its header: it is
// refused with a Configuration error instead of being sent.
std::expected<void, error::ApiError> validate_credentials(const AuthSource& auth);

// ---- body rewriting (in place; never fails; other shapes are left alone) ----

// Drops "betas", "frequency_penalty" and "presence_penalty"; a non-empty
// "stop" array becomes "stop_sequences"; tool_use blocks lose
// "thought_signature".
void strip_unsupported_beta_body_fields(nlohmann::json& body);
// The request's cache hints become system blocks with cache markers and a
// marker on the last content block of the last message.
void apply_cache_hints(nlohmann::json& body, const types::MessageRequest& request);
// Puts the identity block in front of the system blocks (OAuth mode only).
void prepend_oauth_system_prefix(nlohmann::json& body, bool oauth_mode);

// ---- environment -----------------------------------------------------------------

// The process variable when set and not empty (untrimmed), else the value in
// the working directory's .env (an empty value there counts), else none.
// A variable that is not valid UTF-8 is InvalidApiKeyEnv.
std::expected<std::optional<std::string>, error::ApiError> read_env_non_empty(std::string_view name);
// Whether the environment offers only a Claude Code OAuth token.
bool is_claude_code_oauth_token();

// A 401 to a bearer token that is really an API key gets the hint to move
// the key to ANTHROPIC_API_KEY; every other error is returned unchanged.
error::ApiError enrich_bearer_auth_error(error::ApiError error, const AuthSource& auth);

// The headers of a Messages request, in sending order, without the request
// id (content-type, credentials, the profile's pairs).
std::vector<std::pair<std::string, std::string>> request_headers(const AuthSource& auth,
                                                                 const telemetry::AnthropicRequestProfile& profile);

// The slot holding the last prompt-cache record, shared by a client and its
// streams.
struct PromptCacheRecordSlot {
  std::mutex mu;
  std::optional<prompt_cache::PromptCacheRecord> record;

  void store(std::optional<prompt_cache::PromptCacheRecord> r);
  std::optional<prompt_cache::PromptCacheRecord> take();
};

class MessageStream;

// A request body as written once for the wire (write_wire_body), shared by
// those who read it.
using WireBodyText = std::shared_ptr<const types::RequestJsonText>;

class AnthropicClient {
 public:
  // OAuth mode: subscription gives it, proxy and api-key do not, no mode
  // asks is_claude_code_oauth_token(). Never fails.
  static AnthropicClient from_auth_with_mode(AuthSource auth, std::optional<AuthMode> mode);
  // The same with OAuth mode decided by the caller.
  static AnthropicClient from_auth(AuthSource auth, bool oauth_mode);

  AnthropicClient with_base_url(std::string base_url) &&;
  AnthropicClient with_prompt_cache(std::optional<prompt_cache::PromptCache> cache) &&;
  AnthropicClient with_session_tracer(std::optional<telemetry::SessionTracer> tracer) &&;
  // Replaces the wait between attempts (tests).
  AnthropicClient with_sleeper(http_transport::HttpTransport::Sleeper sleeper) &&;
  AnthropicClient with_count_tokens_timeout(std::chrono::milliseconds timeout) &&;

  const std::string& base_url() const { return base_url_; }
  const telemetry::AnthropicRequestProfile& request_profile() const { return request_profile_; }
  const AuthSource& auth() const { return auth_; }
  bool oauth_mode() const { return oauth_mode_; }
  const std::optional<prompt_cache::PromptCache>& prompt_cache() const { return prompt_cache_; }
  const http_transport::HttpTransport& transport() const { return transport_; }
  void set_session_tracer(std::optional<telemetry::SessionTracer> tracer);
  void set_prompt_cache(std::optional<prompt_cache::PromptCache> cache);

  // The request body as sent: rendered, stripped, cache-marked, prefixed.
  std::expected<nlohmann::json, error::ApiError> build_body(const types::MessageRequest& request) const;

  // One bounded attempt at /v1/messages/count_tokens.
  std::expected<std::uint32_t, error::ApiError> count_tokens(
      const types::MessageRequest& request, const std::optional<support::AbortSignal>& abort = std::nullopt) const;

  std::expected<types::MessageResponse, error::ApiError> send_message(
      const types::MessageRequest& request, const std::optional<std::string>& trace,
      const std::optional<support::AbortSignal>& abort = std::nullopt) const;
  std::expected<MessageStream, error::ApiError> stream_message(
      const types::MessageRequest& request, const std::optional<std::string>& trace,
      const std::optional<support::AbortSignal>& abort = std::nullopt) const;

  void store_last_prompt_cache_record(std::optional<prompt_cache::PromptCacheRecord> record) const;
  std::optional<prompt_cache::PromptCacheRecord> take_last_prompt_cache_record() const;

 private:
  // A body as sent: written once (write_wire_body) and shared by the token
  // count, every attempt, the prompt cache's digest and the request log.
  using WireBody = WireBodyText;

  AnthropicClient() = default;
  std::string endpoint(std::string_view path) const;
  std::expected<WireBody, error::ApiError> wire_body(const types::MessageRequest& request) const;
  // With "stream" as given instead of the request's flag.
  std::expected<WireBody, error::ApiError> wire_body(const types::MessageRequest& request, bool stream) const;
  // The token count and the send of a body already built, so that a request
  // is rendered once for both.
  std::expected<std::uint32_t, error::ApiError> count_body_tokens(
      const std::expected<WireBody, error::ApiError>& body, std::string_view model,
      const std::optional<support::AbortSignal>& abort) const;
  std::expected<void, error::ApiError> preflight_body(const types::MessageRequest& request,
                                                      const std::expected<WireBody, error::ApiError>& body,
                                                      const std::optional<support::AbortSignal>& abort) const;
  // `idle_timeout`: the streamed reply's limit on going without a byte;
  // `logged_body`: what the request record shows of the body (its digest).
  std::expected<http_transport::HttpRequestResult, error::ApiError> send_body(
      std::expected<WireBody, error::ApiError> body, const std::optional<std::string>& trace,
      const std::optional<support::AbortSignal>& abort, std::optional<std::chrono::milliseconds> idle_timeout,
      std::function<nlohmann::json()> logged_body) const;

  std::string base_url_{kDefaultBaseUrl};
  telemetry::AnthropicRequestProfile request_profile_;
  http_transport::HttpTransport transport_;
  AuthSource auth_;
  std::shared_ptr<PromptCacheRecordSlot> last_prompt_cache_record_ = std::make_shared<PromptCacheRecordSlot>();
  std::optional<prompt_cache::PromptCache> prompt_cache_;
  bool oauth_mode_ = false;
  std::chrono::milliseconds count_tokens_timeout_{kDefaultCountTokensTimeout};
};

// ---- behind the provider seam -----------------------------------------------------

// The bearer token of an Anthropic auth file: a JSON object's "accessToken"
// (which alone decides when present) or else its "token", or a bare token
// (text that is not a JSON object), trimmed. A file without a usable token
// is an error, never sent whole.
std::expected<std::string, error::ApiError> read_anthropic_auth_file(const std::string& path);

// The client for a resolved Anthropic provider: its credential read (an
// auth file's token) and checked, its base URL applied; `mode` goes
// unchanged to from_auth_with_mode. Fails with ApiError::Configuration.
std::expected<AnthropicClient, error::ApiError> client_from_resolved(const ResolvedProvider& resolved,
                                                                     std::optional<AuthMode> mode);

// The factory case of the provider seam: client_from_resolved with the
// options' mode, prompt cache and tracer, behind provider::Provider.
std::expected<std::unique_ptr<provider::Provider>, error::ApiError> make_provider(const ResolvedProvider& resolved,
                                                                                  provider::ProviderOptions options);

// The client inside a provider make_provider built; null for any other
// provider (tests look at the credentials and mode through it).
const AnthropicClient* client_of(const provider::Provider& provider);

// One streamed reply, pulled event by event. Move-only; dropping it ends
// the request.
class MessageStream {
 public:
  MessageStream(MessageStream&&) noexcept = default;
  MessageStream& operator=(MessageStream&&) noexcept = default;

  // The next event, none once the stream has ended, or the error that
  // stopped it. Blocks until one of these or the request's abort.
  std::expected<std::optional<types::StreamEvent>, error::ApiError> next_event();

  const std::optional<std::string>& provider_request_id() const { return provider_request_id_; }
  const std::optional<std::string>& client_request_id() const { return client_request_id_; }

 private:
  friend class AnthropicClient;
  explicit MessageStream(support::http::Response response);
  void observe_event(const types::StreamEvent& event);
  std::optional<types::StreamEvent> pop_observed();

  std::optional<std::string> provider_request_id_;
  std::optional<std::string> client_request_id_;
  std::optional<support::http::Response> response_;
  sse::SseParser parser_;
  std::deque<types::StreamEvent> pending_;
  std::optional<error::ApiError> deferred_error_;  // surfaced once the events before it are out
  bool finished_ = false;   // no more of the body is read
  bool ended_ = false;      // everything has been handed out
  // The digest of the body sent (what the prompt cache knows the request
  // by), made on a worker while the request is under way and taken when the
  // reply's usage arrives. Present whenever the cache is.
  class BodyDigest;
  std::shared_ptr<BodyDigest> body_digest_;
  std::optional<prompt_cache::PromptCache> prompt_cache_;
  std::optional<types::Usage> latest_usage_;
  bool usage_recorded_ = false;
  std::shared_ptr<PromptCacheRecordSlot> last_prompt_cache_record_;
  std::optional<telemetry::SessionTracer> session_tracer_;
};

}  // namespace api::providers::anthropic
