/*
 * Sends a message request to Gemini and hands the reply back as a stream of events or folded into
 * one response. A request passes preflight, gets its token from resolve_auth_token and, in OAuth
 * mode, a project from resolve_project_id, and is then posted through the retrying transport;
 * token refresh and project lookup are single POSTs without retry. Token and project sit in caches
 * under one mutex, held for reading and writing them but not across file or network work. A 401 or
 * 403 on the message POST empties the token cache, so a client with a credentials file reads it
 * again on its next call.
 */
#include "api/providers/gemini.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/providers/gemini_body.h"
#include "api/stream_fold.h"
#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "support/base64.h"
#include "support/build_info.h"
#include "support/text.h"

namespace api::providers::gemini {

using error::ApiError;
using Json = nlohmann::json;
using types::MessageRequest;

namespace {

ApiError auth_error(std::string message) { return ApiError(error::Auth{std::move(message)}); }

// The length 3 is spelled out because a view built from the literal alone would end before the NUL
// and leave it out of the search.
bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Used both by check_gemini_response and as the transport's callback, so either route reads the
// error kind from the same "status" key.
void read_gemini_error_fields(error::Api& api) { http_transport::read_error_object(api, "status"); }

std::string processor_name() {
  // The build target's triple begins with the processor name.
  const std::string_view target = support::build_info::kTarget;
  // Without a '-' find gives npos and the whole triple is kept. For example,
  // "x86_64-unknown-linux-gnu" gives "x86_64".
  return std::string(target.substr(0, target.find('-')));
}

// One POST straight on the client (no retry, no record): the body of a 2xx
// reply, or Auth errors naming the body of another status (`refused`) or
// the failure to read it (`unreadable`); a transport failure is Http.
std::expected<std::string, ApiError> post_once(const support::http::HttpClient& client, support::http::Request request,
                                               fmt::format_string<std::string> refused,
                                               fmt::format_string<std::string> unreadable) {
  auto sent = client.send(std::move(request));
  if (!sent) return std::unexpected(http_transport::from_http_error(sent.error()));
  const std::uint16_t status = sent->status();
  // A redirect that arrives here counts as refused too: 302 lies outside 200 to 299, so its body
  // ends up in the Auth error's text.
  if (status < 200 || status > 299) {
    return std::unexpected(auth_error(fmt::format(refused, http_transport::read_error_body(*sent))));
  }
  auto text = sent->read_to_string();
  if (!text) return std::unexpected(auth_error(fmt::format(unreadable, std::move(text.error().message))));
  return std::move(*text);
}

// Failures come back as bare text, for the caller to wrap with the path. An empty file is no
// failure at this stage: it gives empty text, which is left to the JSON reader to judge.
std::expected<std::string, std::string> read_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
  std::string text = ss.str();
  // Tested before the text reaches the JSON reader, so bad bytes are reported as an encoding
  // failure and not as a syntax error.
  if (!support::text::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Only the values are encoded, so the names must already be fit for a form. Order is kept: a=1 and
// b=2 give "a=1&b=2", and an empty list gives an empty body.
std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += http_transport::percent_encode(value);
  }
  return out;
}

}  // namespace

std::string gemini_cli_user_agent(std::string_view model) {
  return fmt::format("GeminiCLI/{}/{} ({}; {}; terminal)", support::build_info::kVersion, model,
                     support::build_info::kOs, processor_name());
}

ApiError check_gemini_response(std::uint16_t status, const std::vector<support::http::Header>& headers,
                               std::string body) {
  ApiError failure = http_transport::api_error_from_reply(status, headers, std::move(body),
                                                          http_transport::is_retryable_reply_status(status));
  // The pointer is not tested, so this relies on api_error_from_reply giving an Api error. The
  // error is copied out, has its fields reread with Gemini's key, and is wrapped again.
  error::Api api = *failure.get_if<error::Api>();
  read_gemini_error_fields(api);
  return ApiError(std::move(api));
}

std::uint64_t now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would wrap to a huge time, so it is clamped to 0 first.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// ---- credentials file and refresh reply ----

const ::json::Table<OAuthCreds>& OAuthCreds::json_table() {
  using C = OAuthCreds;
  // Built on the first call and kept for the process, since callers get a reference. The default
  // of 0 for expiry_date fails the margin test in resolve_auth_token, so a file without a date
  // leads to a refresh.
  static const ::json::Table<C> table{"OAuthCreds",
                                      ::json::field("access_token", &C::access_token, ::json::text),
                                      ::json::field("refresh_token", &C::refresh_token, ::json::text),
                                      ::json::field("expiry_date", &C::expiry_date, ::json::u64).defaulted(0),
                                      ::json::field("client_id", &C::client_id, ::json::text),
                                      ::json::field("client_secret", &C::client_secret, ::json::text),
                                      ::json::field("id_token", &C::id_token, ::json::text)};
  return table;
}

std::expected<OAuthCreds, std::string> read_oauth_creds(std::string_view text) {
  return ::json::from_text<OAuthCreds>(text);
}

const ::json::Table<RefreshTokenResponse>& RefreshTokenResponse::json_table() {
  using R = RefreshTokenResponse;
  // expires_in gets no default here, so refresh can tell a missing lifetime from a given one and
  // put in its own.
  static const ::json::Table<R> table{"RefreshTokenResponse",
                                      ::json::field("access_token", &R::access_token, ::json::text),
                                      ::json::field("expires_in", &R::expires_in, ::json::u64)};
  return table;
}

std::expected<RefreshTokenResponse, std::string> read_refresh_token_response(std::string_view text) {
  return ::json::from_text<RefreshTokenResponse>(text);
}

std::optional<std::string> OAuthCreds::resolve_client_id() const {
  // A client_id that is present wins without a look at the id token. Below, each failure to decode
  // gives none and not an error, so refresh reports them all with one message.
  if (client_id) return client_id;
  if (!id_token) return std::nullopt;
  const std::string_view token = *id_token;
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  // For "h.p.s" this leaves "p.s", and the next cut leaves "p". A token with a single dot is
  // accepted as well: the second find gives npos and everything after the dot is the payload.
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  // Strictly unpadded: a payload written with "=" is no claim set.
  if (payload.find('=') != std::string_view::npos) return std::nullopt;
  auto bytes = support::base64::decode_url(payload);
  if (!bytes) return std::nullopt;
  auto claims = ::json::parse(*bytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto azp = claims->find("azp");
  if (azp == claims->end() || !azp->is_string()) return std::nullopt;
  return azp->get<std::string>();
}

// ---- the client ----

GeminiClient GeminiClient::from_resolved(const ResolvedProvider& resolved) {
  GeminiDeps deps{http_transport::build_http_client_or_default(), std::string(kTokenEndpoint), &now_epoch_ms, {}, {}};
  return from_resolved_with(resolved, std::move(deps));
}

GeminiClient GeminiClient::from_resolved_with(const ResolvedProvider& resolved, GeminiDeps deps) {
  GeminiClient c;
  c.credential_ = resolved.credential;
  c.base_url_ = resolved.base_url;
  c.transport_.client = std::move(deps.http_client);
  c.transport_.retry_policy = http_transport::RetryPolicy{};
  c.transport_.sleeper = std::move(deps.sleeper);
  c.transport_.diagnostics = std::move(deps.diagnostics);
  c.token_endpoint_ = std::move(deps.token_endpoint);
  // Calling an empty std::function throws, so an unset clock is replaced here and the expiry tests
  // can call clock_ without checking.
  c.clock_ = deps.clock ? std::move(deps.clock) : std::function<std::uint64_t()>(&now_epoch_ms);
  // Settled once from the credential's kind; it later picks the endpoint, the body's shape and
  // where the token travels. A client without a credential stays in key mode, but
  // resolve_auth_token fails before that matters.
  c.oauth_mode_ = std::holds_alternative<Credential::Token>(resolved.credential.value) ||
                  std::holds_alternative<Credential::AuthFile>(resolved.credential.value);
  return c;
}

// The mutex in the caches can't be copied, so caches_ is left out and its default initializer
// makes a fresh set. A member added to the class must be added to this list too, or copies
// silently get its default.
GeminiClient::GeminiClient(const GeminiClient& other)
    : credential_(other.credential_),
      base_url_(other.base_url_),
      transport_(other.transport_),
      token_endpoint_(other.token_endpoint_),
      clock_(other.clock_),
      oauth_mode_(other.oauth_mode_) {}

GeminiClient& GeminiClient::operator=(const GeminiClient& other) {
  // The temporary selects the move assignment, which takes over the copy's new, empty caches.
  // Assigning other directly would call this operator again without end.
  if (this != &other) *this = GeminiClient(other);
  return *this;
}

void GeminiClient::set_session_tracer(std::optional<telemetry::SessionTracer> tracer) {
  transport_.tracer = std::move(tracer);
}

// Token and expiry change under one lock, so a reader never pairs a new token with an old expiry.
// The method can be const because the caches sit behind a pointer.
void GeminiClient::store_token(std::string token, std::uint64_t expiry_ms) const {
  std::lock_guard lock(caches_->mu);
  caches_->token = std::move(token);
  caches_->token_expiry_ms = expiry_ms;
}

// The project stays cached: only the token is in doubt after a rejection.
void GeminiClient::drop_token() const {
  std::lock_guard lock(caches_->mu);
  caches_->token.reset();
  caches_->token_expiry_ms = 0;
}

// Keys and bearer tokens are returned as they stand, with no expiry check. A credentials file goes
// through three stages: the cached token, the token in the file, then a refresh; the last two
// store what they return.
std::expected<std::string, ApiError> GeminiClient::resolve_auth_token(
    const std::optional<support::AbortSignal>& abort) const {
  const auto& credential = credential_.value;
  if (const auto* key = std::get_if<Credential::ApiKey>(&credential)) return key->key;
  if (const auto* token = std::get_if<Credential::Token>(&credential)) return token->token;
  const auto* file = std::get_if<Credential::AuthFile>(&credential);
  if (file == nullptr) {
    return std::unexpected(ApiError(error::Configuration{"no credential available for Gemini provider"}));
  }
  {
    std::lock_guard lock(caches_->mu);
    // The margin is added to the clock and the comparison is strict: with an expiry of 1,000,000
    // the token is served at 939,999 but no longer at 940,000. The block ends the lock before the
    // file is read, as store_token takes the same mutex; two threads may therefore both get past
    // this point, and the later store wins.
    if (caches_->token && clock_() + kExpiryMarginMs < caches_->token_expiry_ms) return *caches_->token;
  }
  const std::string path = file->path.string();
  auto text = read_file_text(path);
  if (!text)
    return std::unexpected(auth_error(fmt::format("failed to read gemini auth file {}: {}", path, text.error())));
  auto creds = read_oauth_creds(*text);
  if (!creds) {
    return std::unexpected(auth_error(fmt::format("failed to parse gemini auth file {}: {}", path, creds.error())));
  }
  // The file is tried before the network, so a token renewed there by another program is picked up
  // without a refresh.
  if (clock_() + kExpiryMarginMs < creds->expiry_date) {
    store_token(creds->access_token, creds->expiry_date);
    return creds->access_token;
  }
  return refresh(path, *creds, abort);
}

// Everything the form needs is checked before the POST, so an incomplete file fails with a message
// naming the missing part and sends nothing. The new token goes to the cache alone; a client with
// empty caches starts from the file again.
std::expected<std::string, ApiError> GeminiClient::refresh(const std::string& path, const OAuthCreds& creds,
                                                           const std::optional<support::AbortSignal>& abort) const {
  if (!creds.refresh_token) {
    return std::unexpected(auth_error("gemini OAuth token is expired and no refresh_token is available"));
  }
  const auto client_id = creds.resolve_client_id();
  if (!client_id) {
    return std::unexpected(auth_error(fmt::format(
        "gemini OAuth token is expired and no client_id (or id_token with azp claim) is available in {}", path)));
  }
  if (!creds.client_secret) {
    return std::unexpected(
        auth_error(fmt::format("gemini OAuth token is expired and no client_secret is available in {}", path)));
  }
  support::http::Request request;
  request.method = "POST";
  request.url = token_endpoint_;
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  request.body = form_body({{"grant_type", "refresh_token"},
                            {"refresh_token", *creds.refresh_token},
                            {"client_id", *client_id},
                            {"client_secret", *creds.client_secret}});
  request.abort = abort;
  // The second text is shared with the JSON failure below, so a body that can't be read and one
  // that can't be parsed look alike to the user.
  auto text = post_once(transport_.client, std::move(request), "failed to refresh gemini OAuth token: {}",
                        "failed to parse token refresh response: {}");
  if (!text) return std::unexpected(std::move(text.error()));
  auto reply = read_refresh_token_response(*text);
  if (!reply)
    return std::unexpected(auth_error(fmt::format("failed to parse token refresh response: {}", reply.error())));
  // Seconds are capped before the multiplication so that the product fits in 64 bits. A lifetime
  // of 3599 gives 3,599,000 ms, and a missing one counts as an hour.
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::uint64_t>::max() / 1000;
  const std::uint64_t lifetime_ms = reply->expires_in ? std::min(*reply->expires_in, kMaxSeconds) * 1000 : 3'600'000;
  // The cache gets a copy, so the move in the return must come after it. A token that lives 60
  // seconds or less is still returned to this caller, but the margin keeps the cache from serving
  // it.
  store_token(reply->access_token, clock_() + lifetime_ms);
  return std::move(reply->access_token);
}

std::expected<std::string, ApiError> GeminiClient::resolve_project_id(
    const std::string& token, const std::optional<support::AbortSignal>& abort) const {
  {
    std::lock_guard lock(caches_->mu);
    // The cached project is returned whatever token is passed, so a client is expected to stay
    // with one account. The lock is released before the POST, and simultaneous first calls may
    // each send one.
    if (caches_->project) return *caches_->project;
  }
  support::http::Request request;
  request.method = "POST";
  request.url = base_url_ + "/v1internal:loadCodeAssist";
  request.headers = {{"authorization", "Bearer " + token},
                     {"content-type", "application/json"},
                     {"user-agent", gemini_cli_user_agent("unknown")}};
  request.body = "{}";
  request.abort = abort;
  auto text = post_once(transport_.client, std::move(request), "failed to load Gemini project ID: {}",
                        "failed to parse loadCodeAssist response: {}");
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = ::json::parse(*text);
  if (!value) {
    return std::unexpected(
        auth_error(fmt::format("failed to parse loadCodeAssist response: {}", value.error().text())));
  }
  // Points into value, which therefore has to outlive it; the string is copied out before the
  // cache is touched. A reply that is no object, or whose project is not a string, ends in the
  // same error as a missing one.
  const Json* project = nullptr;
  if (value->is_object()) {
    if (auto it = value->find("cloudaicompanionProject"); it != value->end() && it->is_string()) project = &*it;
  }
  if (project == nullptr) return std::unexpected(auth_error("loadCodeAssist response missing cloudaicompanionProject"));
  std::string id = project->get<std::string>();
  std::lock_guard lock(caches_->mu);
  caches_->project = id;
  return id;
}

std::expected<MessageStream, ApiError> GeminiClient::stream_message(
    const MessageRequest& request, const std::optional<std::string>& request_id,
    const std::optional<support::AbortSignal>& abort) const {
  // Runs first, so a request that fails preflight costs no file read, refresh or project lookup.
  if (auto ok = providers::preflight_message_request(request); !ok) return std::unexpected(std::move(ok.error()));
  auto token = resolve_auth_token(abort);
  if (!token) return std::unexpected(std::move(token.error()));

  http_transport::RetryingRequest retrying;
  Json body = build_gemini_request_body(request);
  if (oauth_mode_) {
    // Has to come before resolve_project_id, which is the first to put the token into a header.
    // Key mode needs no such test, since the key is percent-encoded into the URL.
    if (has_line_break(*token)) {
      return std::unexpected(
          ApiError(error::Configuration{"the Gemini access token contains a line break or NUL; refusing to send it"}));
    }
    auto project = resolve_project_id(*token, abort);
    if (!project) return std::unexpected(std::move(project.error()));
    // The right side is complete before the assignment, so moving body into its own wrapper is
    // sound. The model is named in the wrapper because this URL, unlike the key mode one, doesn't
    // carry it.
    body = Json{{"enabled_credit_types", Json::array({"GOOGLE_ONE_AI"})},
                {"model", request.model},
                {"project", std::move(*project)},
                {"request", std::move(body)}};
    retrying.url = base_url_ + "/v1internal:streamGenerateContent?alt=sse";
  } else {
    // Encoded, so no character of the model or key can change the request.
    const std::string prefix = fmt::format("{}/v1beta/models/{}:streamGenerateContent?alt=sse&key=", base_url_,
                                           http_transport::percent_encode(request.model));
    const std::string encoded_key = http_transport::percent_encode(*token);
    retrying.url = prefix + encoded_key;
    // Built from the prefix alone, so the shown text has the model and path but no part of the
    // key.
    retrying.shown_url = prefix + "... (hidden)";
    // Both spellings are listed, because the encoded key can differ from the raw one and a text
    // may hold either.
    retrying.secrets = {encoded_key, *token};
  }
  retrying.headers = {{"content-type", "application/json"}, {"user-agent", gemini_cli_user_agent(request.model)}};
  if (oauth_mode_) retrying.headers.emplace_back("authorization", "Bearer " + *token);
  retrying.body = ::json::dump(body);
  retrying.caller_request_id = request_id;
  retrying.abort = abort;
  retrying.retryable_status = &http_transport::is_retryable_reply_status;
  retrying.read_error_fields = &read_gemini_error_fields;
  retrying.idle_timeout = request.stream_idle_timeout;
  auto sent = transport_.send_with_retry(retrying);
  if (!sent) {
    // A rejected token is read afresh next time rather than served again.
    if (const auto* api = sent.error().innermost().get_if<error::Api>();
        api && (api->status == 401 || api->status == 403)) {
      // This call still fails with the rejection; only a later one gets a new token. With a key or
      // a fixed bearer token the cache is empty and this changes nothing.
      drop_token();
    }
    return std::unexpected(std::move(sent.error()));
  }
  // Returns once the transport has a reply, with the body still to be read: failures after this
  // point come out of next_event and are not retried here.
  return MessageStream(std::move(sent->response), StreamState(request.model));
}

std::expected<types::MessageResponse, ApiError> GeminiClient::send_message(
    const MessageRequest& request, const std::optional<std::string>& request_id,
    const std::optional<support::AbortSignal>& abort) const {
  auto stream = stream_message(request, request_id, abort);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // The lambda borrows the local stream, which is fine because folding ends before this function
  // returns. An error in mid-stream reaches the caller through the fold's result.
  return stream_fold::collect_stream([&] { return stream->next_event(); }, request.model,
                                     stream->provider_request_id());
}

// ---- behind the provider seam ----

std::expected<std::unique_ptr<provider::Provider>, ApiError> make_provider(const ResolvedProvider& resolved,
                                                                           provider::ProviderOptions options) {
  GeminiClient client = GeminiClient::from_resolved(resolved);
  // The tracer must be set before the client is moved into the provider, which offers no way to
  // reach it afterwards.
  if (options.tracer) client.set_session_tracer(std::move(options.tracer));
  return std::make_unique<FrameStreamProvider<GeminiClient>>(std::move(client));
}

}  // namespace api::providers::gemini
