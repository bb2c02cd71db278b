// The Codex client: the ChatGPT Codex Responses endpoint ("{base}/responses")
// with a bearer access token and the account id of that ChatGPT account.
// Every turn is one streaming POST through the shared retry loop; the token
// is used as given for the life of the client (never refreshed), and the
// auth file it may come from is only read.
//
// Every blocking call takes an optional AbortSignal that ends the request
// (or the wait between two attempts) at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/http_transport.h"
#include "api/provider.h"
#include "api/providers/codex_stream.h"
#include "api/providers/registry.h"
#include "api/types.h"
#include "support/abort_signal.h"
#include "support/http_client.h"
#include "telemetry/session_tracer.h"

namespace api::providers::codex {

// The reading of an error reply: type and message from the "error" object
// (each only when a string), the whole body, Retry-After; retryable for 429,
// 500, 502 and 503 only. No request id or advice.
error::ApiError check_codex_response(std::uint16_t status, const std::vector<support::http::Header>& headers,
                                     std::string body);

// The access token and account id of a Codex auth file: the object under
// "tokens", or the whole document without one; "access_token" must be a
// string, "account_id" counts when it is one. Configuration errors.
struct CodexCredentials {
  std::string access_token;
  std::string account_id;
};
std::expected<CodexCredentials, error::ApiError> read_codex_auth_file(const std::string& path);

class CodexClient {
 public:
  // Never fails and does no network access.
  static CodexClient create(std::string base_url, std::string access_token, std::string account_id);

  // Replace the wait between attempts and the standard-error lines (tests).
  CodexClient with_sleeper(http_transport::HttpTransport::Sleeper sleeper) &&;
  CodexClient with_diagnostics(http_transport::HttpTransport::LineWriter writer) &&;
  void set_session_tracer(std::optional<telemetry::SessionTracer> tracer);

  const std::string& base_url() const { return base_url_; }
  const std::string& account_id() const { return account_id_; }

  // Preflight, then the streaming POST with retries.
  std::expected<MessageStream, error::ApiError> stream_message(
      const types::MessageRequest& request, const std::optional<std::string>& request_id,
      const std::optional<support::AbortSignal>& abort = std::nullopt) const;
  // The stream folded into one response.
  std::expected<types::MessageResponse, error::ApiError> send_message(
      const types::MessageRequest& request, const std::optional<std::string>& request_id,
      const std::optional<support::AbortSignal>& abort = std::nullopt) const;

 private:
  CodexClient() = default;

  http_transport::HttpTransport transport_;
  std::string base_url_;
  std::string access_token_;
  std::string account_id_;
};

// The client for a resolved Codex provider: a bearer token gives (token,
// ""), an auth file its token and account id; an API key or no credential
// fails with "codex provider requires authFile or token credential". A
// token or account id holding CR, LF or NUL is refused. Configuration
// errors throughout.
std::expected<CodexClient, error::ApiError> client_from_resolved(const ResolvedProvider& resolved);

// The factory case of the provider seam for the Codex kind, with the
// session's tracer.
std::expected<std::unique_ptr<provider::Provider>, error::ApiError> make_provider(const ResolvedProvider& resolved,
                                                                                  provider::ProviderOptions options);

}  // namespace api::providers::codex
