// The client of OpenAI-compatible model endpoints (OpenAI, xAI and any
// server that speaks chat completions or Responses): sending with the shared
// retry loop, streamed replies pulled event by event, and whole replies.
//
// A client holds one of the two formats. Every blocking call takes an
// optional AbortSignal that ends the request, or the wait between two
// attempts, at once. A streamed reply that ends before the provider said it
// was complete is an error, never a complete reply.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/error.h"
#include "api/http_transport.h"
#include "api/provider.h"
#include "api/providers/openai_compat_config.h"
#include "api/providers/openai_compat_sse.h"
#include "api/providers/openai_compat_stream.h"
#include "api/providers/registry.h"
#include "api/types.h"
#include "support/abort_signal.h"
#include "support/http_client.h"
#include "telemetry/session_tracer.h"

namespace api::providers::openai_compat {

class MessageStream;

// An API key holding CR, LF or NUL would split its header: refused with a
// Configuration error instead of being sent.
std::expected<void, error::ApiError> validate_api_key(std::string_view api_key);

// The error's message, then its source's, and so on, joined by " -> ".
std::string format_error_chain(const error::ApiError& error);

class OpenAiCompatClient {
 public:
  // The default HTTP client, no tracer, the retry policy {1 s, 128 s, 8},
  // the base URL from read_base_url and the chat-completions format.
  static OpenAiCompatClient create(std::string api_key, OpenAiCompatConfig config);

  // Responses, or chat completions for any other format.
  OpenAiCompatClient with_format(ApiFormat format) &&;
  OpenAiCompatClient with_base_url(std::string base_url) &&;
  OpenAiCompatClient with_retry_policy(http_transport::RetryPolicy policy) &&;
  // Replace the wait between attempts and the standard-error lines (tests).
  OpenAiCompatClient with_sleeper(http_transport::HttpTransport::Sleeper sleeper) &&;
  OpenAiCompatClient with_diagnostics(http_transport::HttpTransport::LineWriter writer) &&;
  void set_session_tracer(std::optional<telemetry::SessionTracer> tracer);

  const std::string& api_key() const { return api_key_; }
  const std::string& base_url() const { return base_url_; }
  ApiFormat format() const { return format_; }
  const OpenAiCompatConfig& config() const { return config_; }
  const http_transport::HttpTransport& transport() const { return transport_; }

  // The body of this client's format, as a JSON value.
  nlohmann::json build_body(const types::MessageRequest& request) const;

  // Posts the request with retries after the body-size guard (nothing is
  // sent for a body over the configured maximum). The reply, status 2xx,
  // comes back with its body unread. `caller_request_id` is sent as
  // X-Request-ID instead of a fresh id and announced on standard error.
  std::expected<http_transport::HttpRequestResult, error::ApiError> send_request(
      const types::MessageRequest& request, const std::optional<std::string>& caller_request_id,
      const std::optional<support::AbortSignal>& abort = std::nullopt) const;

  // The context-window preflight, then a streaming send.
  std::expected<MessageStream, error::ApiError> stream_message(
      const types::MessageRequest& request, const std::optional<std::string>& caller_request_id,
      const std::optional<support::AbortSignal>& abort = std::nullopt) const;

  // One whole reply: a non-streaming chat completion, or a Responses stream
  // folded into one response.
  std::expected<types::MessageResponse, error::ApiError> send_message(
      const types::MessageRequest& request, const std::optional<std::string>& trace,
      const std::optional<support::AbortSignal>& abort = std::nullopt) const;

 private:
  OpenAiCompatClient() = default;

  std::string api_key_;
  std::string base_url_;
  http_transport::HttpTransport transport_;
  OpenAiCompatConfig config_;
  ApiFormat format_ = ApiFormat::OpenAiCompletions;
};

// One streamed reply, pulled event by event. Move-only; dropping it ends the
// request.
class MessageStream {
 public:
  MessageStream(MessageStream&&) noexcept = default;
  MessageStream& operator=(MessageStream&&) noexcept = default;

  // The next event, none once the reply is complete, or the error that
  // stopped it (events queued before it are handed out first). Blocks until
  // one of these or the request's abort.
  std::expected<std::optional<types::StreamEvent>, error::ApiError> next_event();

  const std::optional<std::string>& provider_request_id() const { return request_id_; }
  std::uint64_t chunks_read() const { return chunks_read_; }
  std::uint64_t sse_events_read() const { return sse_events_read_; }

 private:
  friend class OpenAiCompatClient;
  using Parser = std::variant<OpenAiSseParser, ResponsesSseParser>;
  MessageStream(support::http::Response response, Parser parser, MessageStreamState state,
                std::optional<std::string> request_id, std::optional<telemetry::SessionTracer> tracer);

  // Feeds one body piece (or, with `last`, what the parser still holds once
  // the body has ended) to the parser and the state.
  void ingest(std::string_view bytes, bool last);
  void record_usage_once();
  void record_stream_error(const error::ApiError& error) const;
  bool provider_finished() const;
  const std::string& model() const;
  const std::optional<types::Usage>& usage() const;

  std::optional<support::http::Response> response_;
  Parser parser_;
  MessageStreamState state_;
  std::deque<types::StreamEvent> pending_;
  std::vector<types::StreamEvent> scratch_;  // one chunk's events
  // Handed out once the events before it are, and on every later call.
  std::optional<error::ApiError> error_;
  std::optional<std::string> request_id_;
  std::optional<telemetry::SessionTracer> tracer_;
  std::uint64_t chunks_read_ = 0;
  std::uint64_t sse_events_read_ = 0;
  bool done_ = false;      // the body has ended
  bool finished_ = false;  // the closing events have been queued
  bool usage_recorded_ = false;
};

// The client for a resolved provider of either OpenAI format: its credential
// (API key or token; none gives the empty key, an auth file is refused) as
// the bearer key, its format and its base URL.
std::expected<OpenAiCompatClient, error::ApiError> client_from_resolved(const ResolvedProvider& resolved);

// The factory case of the provider seam for both OpenAI formats (the Codex
// kind excepted): client_from_resolved with the session's tracer. These
// providers keep no prompt cache.
std::expected<std::unique_ptr<provider::Provider>, error::ApiError> make_provider(const ResolvedProvider& resolved,
                                                                                 provider::ProviderOptions options);

// The client inside a provider make_provider built; null for any other.
const OpenAiCompatClient* client_of(const provider::Provider& provider);

}  // namespace api::providers::openai_compat
