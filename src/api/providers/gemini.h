// The Gemini client: Google's public generate-content API with an API key
// in the URL, or the code-assist API with an OAuth bearer token and a
// project looked up once per client (loadCodeAssist). The OAuth token comes
// from the Gemini command line's credentials file, refreshed against
// Google's token endpoint when it is about to expire; the file is only ever
// read.
//
// Every blocking call takes an optional AbortSignal that ends the request
// (or the wait between two attempts) at once. The API key never reaches a
// record or a shown text: wherever the request's URL or a transport failure
// is recorded or shown, it reads "... (hidden)".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/http_transport.h"
#include "api/provider.h"
#include "api/providers/gemini_stream.h"
#include "api/providers/registry.h"
#include "api/types.h"
#include "support/abort_signal.h"
#include "support/http_client.h"
#include "telemetry/session_tracer.h"

namespace json {
template <class R>
class Table;
}  // namespace json

namespace api::providers::gemini {

// Google's OAuth 2.0 token endpoint (refresh-token grant).
inline constexpr std::string_view kTokenEndpoint = "https://oauth2.googleapis.com/token";
// A token is used while it has more than this left.
inline constexpr std::uint64_t kExpiryMarginMs = 60'000;

// "GeminiCLI/{version}/{model} ({os}; {processor}; terminal)" with the
// build's version and the names of the build target.
std::string gemini_cli_user_agent(std::string_view model);

// The reading of an error reply: type from "error"."status", message from
// "error"."message" (each only when a string), the whole body, Retry-After;
// retryable for 429, 500, 502 and 503 only. No request id or advice.
error::ApiError check_gemini_response(std::uint16_t status, const std::vector<support::http::Header>& headers,
                                      std::string body);

// Unix milliseconds; 0 before the epoch.
std::uint64_t now_epoch_ms();

// The Gemini command line's credentials file.
struct OAuthCreds {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expiry_date = 0;  // Unix milliseconds; absent: 0 (expired)
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> id_token;

  // "client_id", else the "azp" claim of the id token's payload (base64url
  // without padding, JSON); none when neither gives a string.
  std::optional<std::string> resolve_client_id() const;
  static const json::Table<OAuthCreds>& json_table();
};
// Strict: unknown keys ignored, repeated keys and a missing "access_token"
// rejected; the reader's message on failure.
std::expected<OAuthCreds, std::string> read_oauth_creds(std::string_view text);

struct RefreshTokenResponse {
  std::string access_token;
  std::optional<std::uint64_t> expires_in;  // seconds
  static const json::Table<RefreshTokenResponse>& json_table();
};
std::expected<RefreshTokenResponse, std::string> read_refresh_token_response(std::string_view text);

// What a client is built over besides its resolved provider; tests replace
// the network, the clock and the token endpoint.
struct GeminiDeps {
  support::http::HttpClient http_client;
  std::string token_endpoint{kTokenEndpoint};
  std::function<std::uint64_t()> clock = &now_epoch_ms;
  http_transport::HttpTransport::Sleeper sleeper;
  http_transport::HttpTransport::LineWriter diagnostics;
};

class GeminiClient {
 public:
  // Never fails; a provider without a credential fails on its first request.
  static GeminiClient from_resolved(const ResolvedProvider& resolved);
  static GeminiClient from_resolved_with(const ResolvedProvider& resolved, GeminiDeps deps);

  // A copy shares the HTTP client and tracer, but starts with empty token
  // and project caches of its own.
  GeminiClient(const GeminiClient& other);
  GeminiClient& operator=(const GeminiClient& other);
  GeminiClient(GeminiClient&&) noexcept = default;
  GeminiClient& operator=(GeminiClient&&) noexcept = default;

  void set_session_tracer(std::optional<telemetry::SessionTracer> tracer);
  bool oauth_mode() const { return oauth_mode_; }
  const std::string& base_url() const { return base_url_; }

  // Preflight, token, (OAuth) project, then the streaming POST with retries.
  std::expected<MessageStream, error::ApiError> stream_message(
      const types::MessageRequest& request, const std::optional<std::string>& request_id,
      const std::optional<support::AbortSignal>& abort = std::nullopt) const;
  // The stream folded into one response.
  std::expected<types::MessageResponse, error::ApiError> send_message(
      const types::MessageRequest& request, const std::optional<std::string>& request_id,
      const std::optional<support::AbortSignal>& abort = std::nullopt) const;

  // The API key, the bearer token, or the credentials file's access token
  // (cached while valid, refreshed when within the margin of its expiry).
  std::expected<std::string, error::ApiError> resolve_auth_token(
      const std::optional<support::AbortSignal>& abort = std::nullopt) const;
  // The code-assist project for `token`: one loadCodeAssist POST, no retry,
  // cached for the life of the client once it succeeded.
  std::expected<std::string, error::ApiError> resolve_project_id(
      const std::string& token, const std::optional<support::AbortSignal>& abort = std::nullopt) const;

 private:
  struct Caches {
    std::mutex mu;
    std::optional<std::string> project;
    std::optional<std::string> token;
    std::uint64_t token_expiry_ms = 0;
  };

  GeminiClient() = default;
  std::expected<std::string, error::ApiError> refresh(const std::string& path, const OAuthCreds& creds,
                                                      const std::optional<support::AbortSignal>& abort) const;
  void store_token(std::string token, std::uint64_t expiry_ms) const;
  void drop_token() const;

  Credential credential_;
  std::string base_url_;
  http_transport::HttpTransport transport_;
  std::string token_endpoint_{kTokenEndpoint};
  std::function<std::uint64_t()> clock_ = &now_epoch_ms;
  bool oauth_mode_ = false;
  std::unique_ptr<Caches> caches_ = std::make_unique<Caches>();
};

// The factory case of the provider seam for the Gemini format, with the
// session's tracer.
std::expected<std::unique_ptr<provider::Provider>, error::ApiError> make_provider(const ResolvedProvider& resolved,
                                                                                  provider::ProviderOptions options);

}  // namespace api::providers::gemini
