/*
 * Speaks the Anthropic Messages format over HTTP, from a resolved credential to headers, a body
 * and either one whole reply or a pulled stream of events. A client is built from the credential
 * and an auth mode, then given its base URL, cache and tracer before it is wrapped as a Provider.
 * Both kinds of send write the body once as shared bytes, check it against the model's token limit
 * and pass it to the retrying transport. Usage of a streamed reply is recorded only when the
 * caller pulls its message_stop event. The client and its streams share one slot for the last
 * prompt-cache record, so that record can be taken from the client although a stream stored it.
 */
#include "api/providers/anthropic.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/providers/anthropic_body.h"
#include "api/providers/registry.h"
#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "runtime/session/usage.h"
#include "support/text.h"
#include "support/worker_pool.h"
#include "telemetry/events.h"
#include "telemetry/log_sink.h"

namespace api::providers::anthropic {

using error::ApiError;
using Json = nlohmann::json;
using types::MessageRequest;
using types::MessageResponse;
using types::StreamEvent;

namespace {

constexpr std::string_view kMessagesPath = "/v1/messages";
constexpr std::string_view kCountTokensPath = "/v1/messages/count_tokens";

ApiError configuration(std::string message) { return error::Configuration{std::move(message)}; }

ApiError http_failure(const support::http::HttpError& e) { return http_transport::from_http_error(e); }

// What the request record shows of a body below the debug level: its size
// and the prompt cache's key of it, which is hashed anyway.
Json logged_body_digest(std::size_t bytes, const std::string& request_hash) {
  return Json{{"bytes", bytes}, {"request_hash", request_hash}};
}

// Order and repeated names are kept. Only the token count needs this conversion, because it calls
// the HTTP client directly; send_body hands the pairs to the retrying transport as they are.
std::vector<support::http::Header> to_http_headers(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<support::http::Header> out;
  out.reserve(pairs.size());
  for (const auto& [k, v] : pairs) out.push_back({k, v});
  return out;
}

// The one field read from a count reply. The table ties the JSON name to the member and is built
// on first use, then shared by later parses.
struct CountTokensResponse {
  std::uint32_t input_tokens = 0;
  static const json::Table<CountTokensResponse>& json_table() {
    static const json::Table<CountTokensResponse> table{
        "CountTokensResponse", json::field("input_tokens", &CountTokensResponse::input_tokens, json::u32)};
    return table;
  }
};

// Turns a reply whose status is not 2xx into ApiError::Api; reads its body.
std::expected<support::http::Response, ApiError> expect_success(support::http::Response response) {
  const std::uint16_t status = response.status();
  if (status >= 200 && status <= 299) return response;
  // If reading the error body fails too, an empty body stands in for it, so the caller still gets
  // the status and headers of the reply.
  std::string body = response.read_to_string().value_or(std::string());
  return std::unexpected(http_transport::api_error_from_reply(status, response.headers(), std::move(body),
                                                              http_transport::is_retryable_status(status)));
}

// The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the view
// would end before it and hold only CR and LF.
bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

}  // namespace

// ---- credentials ----------------------------------------------------------------

const std::string* AuthSource::api_key() const {
  // The pointer leads into this AuthSource, so it must not be used once the source is changed or
  // destroyed. It is null when no API key is held, as with a lone bearer token.
  if (const auto* a = std::get_if<ApiKeyHeader>(&value)) return &a->api_key;
  if (const auto* b = std::get_if<BothHeaders>(&value)) return &b->api_key;
  return nullptr;
}

const std::string* AuthSource::token() const {
  if (const auto* a = std::get_if<BearerHeader>(&value)) return &a->token;
  if (const auto* b = std::get_if<BothHeaders>(&value)) return &b->token;
  return nullptr;
}

// A CR or LF inside a header value would end the header line early, so such a credential is
// refused before it is put in a request. It runs when a client is built from a resolved provider
// and again before each count and send, since from_auth itself checks nothing. The messages name
// the kind of credential but never its value.
std::expected<void, ApiError> validate_credentials(const AuthSource& auth) {
  if (const std::string* k = auth.api_key(); k && has_line_break(*k)) {
    return std::unexpected(configuration("the Anthropic API key contains a line break or NUL; refusing to send it"));
  }
  if (const std::string* t = auth.token(); t && has_line_break(*t)) {
    return std::unexpected(configuration("the Anthropic auth token contains a line break or NUL; refusing to send it"));
  }
  return {};
}

// With BothHeaders the key and the token are both sent. The profile's own headers come last, and
// these include the OAuth beta when from_auth was told to use OAuth mode.
std::vector<std::pair<std::string, std::string>> request_headers(const AuthSource& auth,
                                                                 const telemetry::AnthropicRequestProfile& profile) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("content-type", "application/json");
  if (const std::string* k = auth.api_key()) out.emplace_back("x-api-key", *k);
  if (const std::string* t = auth.token()) out.emplace_back("authorization", "Bearer " + *t);
  for (auto& p : profile.header_pairs()) out.push_back(std::move(p));
  return out;
}

// A variable set to the empty string counts as unset and falls through to the dotenv lookup. A
// value that is not UTF-8 is an error instead, so a broken setting is not quietly replaced by the
// dotenv one.
std::expected<std::optional<std::string>, ApiError> read_env_non_empty(std::string_view name) {
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str()); v != nullptr && *v != '\0') {
    std::string value(v);
    if (!support::text::is_valid_utf8(value)) {
      return std::unexpected(ApiError(error::InvalidApiKeyEnv{{error::EnvVarError::Kind::NotUnicode, value}}));
    }
    return std::optional<std::string>(std::move(value));
  }
  return providers::dotenv_value_allow_empty(name);
}

// Guesses OAuth mode from the environment when no mode was given. A readable API key or auth token
// wins over the OAuth token: with both ANTHROPIC_API_KEY and CLAUDE_CODE_OAUTH_TOKEN set, the
// answer is false. If reading the API key fails, the auth token is not consulted and the OAuth
// token alone decides.
bool is_claude_code_oauth_token() {
  auto present = [](std::string_view name) {
    auto v = read_env_non_empty(name);
    return v && v->has_value();
  };
  auto api_key = read_env_non_empty("ANTHROPIC_API_KEY");
  if (api_key && api_key->has_value()) return false;
  if (api_key && present("ANTHROPIC_AUTH_TOKEN")) return false;
  return present("CLAUDE_CODE_OAUTH_TOKEN");
}

// Adds a hint for one mix-up: a 401 while an API key was sent as the bearer token. Every other
// error comes back unchanged, including a 401 with BothHeaders, where the key header was sent as
// well.
ApiError enrich_bearer_auth_error(ApiError error, const AuthSource& auth) {
  const auto* api = error.get_if<error::Api>();
  if (api == nullptr || api->status != 401) return error;
  const auto* bearer = std::get_if<AuthSource::BearerHeader>(&auth.value);
  if (bearer == nullptr || !bearer->token.starts_with(kApiKeyPrefix)) return error;
  const std::string hint = fmt::format(
      "{}* keys go in ANTHROPIC_API_KEY (x-api-key header), not PROXY_AUTH_TOKEN (Bearer header). Move your key to "
      "ANTHROPIC_API_KEY.",
      kApiKeyPrefix);
  // Works on a copy because the error is only seen through a const pointer. A message "denied"
  // becomes "denied — hint: ..."; without a message the hint stands alone.
  error::Api changed = *api;
  changed.message = changed.message ? *changed.message + " \u2014 hint: " + hint : "hint: " + hint;
  return ApiError(std::move(changed));
}

// ---- body rewriting ---------------------------------------------------------------------

void strip_unsupported_beta_body_fields(Json& body) {
  if (!body.is_object()) return;
  body.erase("betas");
  body.erase("frequency_penalty");
  body.erase("presence_penalty");
  // Renames "stop" to "stop_sequences", so ["END"] moves over as it is, while an empty list or a
  // value that is not an array is dropped. The value is moved out before the erase, which would
  // invalidate the iterator.
  if (auto it = body.find("stop"); it != body.end()) {
    Json stop = std::move(*it);
    body.erase(it);
    if (stop.is_array() && !stop.empty()) body["stop_sequences"] = std::move(stop);
  }
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return;
  for (auto& message : *messages) {
    if (!message.is_object()) continue;
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    for (auto& block : *content) {
      if (!block.is_object()) continue;
      auto type = block.find("type");
      // The signature is removed from tool_use blocks only; the same key in a block of another
      // type stays.
      if (type != block.end() && type->is_string() && type->get_ref<const std::string&>() == "tool_use") {
        block.erase("thought_signature");
      }
    }
  }
}

// Turns the request's cache hints into cache_control markers. The static text goes before the
// dynamic one because prompt caching matches a prefix: a change in the dynamic part then leaves
// the cached static part usable.
void apply_cache_hints(Json& body, const MessageRequest& request) {
  if (!body.is_object() || !request.cache_hints) return;
  const auto& hints = *request.cache_hints;
  Json system = Json::array();
  if (hints.static_system && !hints.static_system->empty()) {
    system.push_back({{"type", "text"},
                      {"text", *hints.static_system},
                      {"cache_control", {{"type", "ephemeral"}, {"scope", "global"}}}});
  }
  if (hints.dynamic_system && !hints.dynamic_system->empty()) {
    system.push_back({{"type", "text"}, {"text", *hints.dynamic_system}, {"cache_control", {{"type", "ephemeral"}}}});
  }
  // Replaces whatever system the body had, but only when a hint supplied text; with both hints
  // empty the existing system stays.
  if (!system.empty()) body["system"] = std::move(system);

  if (!hints.cache_last_message) return;
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty()) return;
  // The marker goes on the last block of the last message, so the cached prefix covers the whole
  // conversation so far. Content given as a plain string has no block to carry it and is left
  // alone.
  Json& last = messages->back();
  if (!last.is_object()) return;
  auto content = last.find("content");
  if (content == last.end() || !content->is_array() || content->empty() || !content->back().is_object()) return;
  content->back()["cache_control"] = {{"type", "ephemeral"}};
}

// Puts the identity text first in the system prompt in OAuth mode, whatever shape the prompt has:
// missing gives one block, a string becomes a second block after it, and an array gets it inserted
// at the front.
void prepend_oauth_system_prefix(Json& body, bool oauth_mode) {
  if (!oauth_mode || !body.is_object()) return;
  const Json identity = {{"type", "text"}, {"text", kIdentityText}};
  auto it = body.find("system");
  if (it == body.end()) {
    body["system"] = Json::array({identity});
  } else if (it->is_string()) {
    // The new array is built completely before it is assigned, because the old string is still
    // read through the iterator. An empty string adds no block of its own.
    Json blocks = Json::array({identity});
    if (!it->get_ref<const std::string&>().empty()) blocks.push_back({{"type", "text"}, {"text", *it}});
    *it = std::move(blocks);
  } else if (it->is_array()) {
    it->insert(it->begin(), identity);
  }
}

// ---- the last-record slot ----------------------------------------------------------

void PromptCacheRecordSlot::store(std::optional<prompt_cache::PromptCacheRecord> r) {
  // The lock lets a stream store its record while the client's owner takes one on another thread.
  // A newer record overwrites one that was not taken.
  std::lock_guard lock(mu);
  record = std::move(r);
}

std::optional<prompt_cache::PromptCacheRecord> PromptCacheRecordSlot::take() {
  std::lock_guard lock(mu);
  // Emptying the slot in the same locked step means a record is handed out once; a second take
  // gives none until another request stores one.
  return std::exchange(record, std::nullopt);
}

// ---- the client ------------------------------------------------------------------------

AnthropicClient AnthropicClient::from_auth(AuthSource auth, bool oauth_mode) {
  AnthropicClient c;
  c.auth_ = std::move(auth);
  c.oauth_mode_ = oauth_mode;
  c.transport_ = http_transport::HttpTransport{};
  c.transport_.client = http_transport::build_http_client_or_default();
  // with_beta consumes the profile, so it is moved in and the result assigned back. The same flag,
  // kept in oauth_mode_, also decides whether bodies get the identity block, so header and body
  // agree.
  if (oauth_mode) c.request_profile_ = std::move(c.request_profile_).with_beta(kOAuthBeta);
  return c;
}

AnthropicClient AnthropicClient::from_auth_with_mode(AuthSource auth, std::optional<AuthMode> mode) {
  // An explicit mode settles the matter and the environment is not read: Subscription means OAuth,
  // any other mode does not.
  const bool oauth = mode ? *mode == AuthMode::Subscription : is_claude_code_oauth_token();
  return from_auth(std::move(auth), oauth);
}

// The with_ methods change this client and move it out, so they chain on a temporary or on
// std::move(client). The source is moved-from afterwards, and a named client must be assigned the
// result.
AnthropicClient AnthropicClient::with_base_url(std::string base_url) && {
  base_url_ = std::move(base_url);
  return std::move(*this);
}
AnthropicClient AnthropicClient::with_prompt_cache(std::optional<prompt_cache::PromptCache> cache) && {
  prompt_cache_ = std::move(cache);
  return std::move(*this);
}
AnthropicClient AnthropicClient::with_session_tracer(std::optional<telemetry::SessionTracer> tracer) && {
  transport_.tracer = std::move(tracer);
  return std::move(*this);
}
AnthropicClient AnthropicClient::with_sleeper(http_transport::HttpTransport::Sleeper sleeper) && {
  transport_.sleeper = std::move(sleeper);
  return std::move(*this);
}
AnthropicClient AnthropicClient::with_count_tokens_timeout(std::chrono::milliseconds timeout) && {
  count_tokens_timeout_ = timeout;
  return std::move(*this);
}

// Changes the client in place, for one that is already built. A stream copies the tracer and the
// cache when it is opened, so a change here reaches later requests but not streams already
// running.
void AnthropicClient::set_session_tracer(std::optional<telemetry::SessionTracer> tracer) {
  transport_.tracer = std::move(tracer);
}
void AnthropicClient::set_prompt_cache(std::optional<prompt_cache::PromptCache> cache) {
  prompt_cache_ = std::move(cache);
}

// Drops every trailing slash of the base so that the joined path has exactly one: a base ending in
// "/proxy//" gives "/proxy/v1/messages".
std::string AnthropicClient::endpoint(std::string_view path) const {
  std::string_view base = base_url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::expected<Json, ApiError> AnthropicClient::build_body(const MessageRequest& request) const {
  auto rendered = request_profile_.render_json_body(types::to_json_value(request));
  if (!rendered) return std::unexpected(ApiError::from_json_error(error::JsonSourceError{rendered.error()}));
  Json body = std::move(*rendered);
  // The order of these steps matters. The cache hints may replace the whole "system" value, so the
  // OAuth identity has to be added after them or it would be lost.
  strip_unsupported_beta_body_fields(body);
  apply_cache_hints(body, request);
  prepend_oauth_system_prefix(body, oauth_mode_);
  return body;
}

// Const although it changes the record, since the slot lives behind a pointer that is also copied
// into each stream.
void AnthropicClient::store_last_prompt_cache_record(std::optional<prompt_cache::PromptCacheRecord> record) const {
  last_prompt_cache_record_->store(std::move(record));
}

std::optional<prompt_cache::PromptCacheRecord> AnthropicClient::take_last_prompt_cache_record() const {
  return last_prompt_cache_record_->take();
}

// Keeps the request's own stream flag, which is what a token count asks about; the two sends use
// the other overload to force the flag to what they need.
std::expected<AnthropicClient::WireBody, ApiError> AnthropicClient::wire_body(const MessageRequest& request) const {
  // The profile's only addition to a body ("betas") is one the stripping
  // takes out again, so the written body is the rendered one.
  return wire_body(request, request.stream);
}

std::expected<AnthropicClient::WireBody, ApiError> AnthropicClient::wire_body(const MessageRequest& request,
                                                                             bool stream) const {
  return write_shared_wire_body(request, oauth_mode_, stream);
}

// Takes the body as a possible failure so that errors keep one order: unusable credentials first,
// then a body that could not be written, then the transport. All of them leave through finish,
// which adds the bearer hint.
std::expected<http_transport::HttpRequestResult, ApiError> AnthropicClient::send_body(
    std::expected<WireBody, ApiError> body, const std::optional<std::string>& trace,
    const std::optional<support::AbortSignal>& abort, std::optional<std::chrono::milliseconds> idle_timeout,
    std::function<nlohmann::json()> logged_body) const {
  auto finish = [&](ApiError e) { return std::unexpected(enrich_bearer_auth_error(std::move(e), auth_)); };
  if (auto ok = validate_credentials(auth_); !ok) return finish(std::move(ok.error()));
  if (!body) return finish(std::move(body.error()));
  http_transport::RetryingRequest retrying;
  retrying.url = endpoint(kMessagesPath);
  retrying.headers = request_headers(auth_, request_profile_);
  // An aliasing pointer: it points at the text but shares ownership of the whole body object. The
  // bytes stay alive through all retries without being copied.
  retrying.shared_body = std::shared_ptr<const std::string>(*body, &(*body)->text);
  retrying.caller_request_id = trace;
  retrying.abort = abort;
  // Set by stream_message from the request; send_message passes none.
  retrying.idle_timeout = idle_timeout;
  retrying.logged_body = std::move(logged_body);
  auto sent = transport_.send_with_retry(retrying);
  if (!sent) return finish(std::move(sent.error()));
  return std::move(*sent);
}

std::expected<std::uint32_t, ApiError> AnthropicClient::count_tokens(
    const MessageRequest& request, const std::optional<support::AbortSignal>& abort) const {
  return count_body_tokens(wire_body(request), request.model, abort);
}

// Borrows the body so that the same bytes can be sent afterwards. The model serves only to name
// the request in a parse error. Errors leave here without the bearer hint that send_body adds.
std::expected<std::uint32_t, ApiError> AnthropicClient::count_body_tokens(
    const std::expected<WireBody, ApiError>& body, std::string_view model,
    const std::optional<support::AbortSignal>& abort) const {
  if (auto ok = validate_credentials(auth_); !ok) return std::unexpected(std::move(ok.error()));
  if (!body) return std::unexpected(body.error());

  support::http::Request http_request;
  http_request.method = "POST";
  http_request.url = endpoint(kCountTokensPath);
  http_request.headers = to_http_headers(request_headers(auth_, request_profile_));
  http_request.shared_body = std::shared_ptr<const std::string>(*body, &(*body)->text);
  http_request.abort = abort;
  // One attempt under a whole-request deadline: a slow count never holds up
  // the turn for long.
  http_request.total_timeout = count_tokens_timeout_;

  auto sent = transport_.client.send(std::move(http_request));
  if (!sent) return std::unexpected(http_failure(sent.error()));
  // A reply with a bad status is a successful send at the transport level, so it needs this second
  // check before its text is parsed as a count.
  auto ok = expect_success(std::move(*sent));
  if (!ok) return std::unexpected(std::move(ok.error()));
  auto text = ok->read_to_string();
  if (!text) return std::unexpected(http_failure(text.error()));
  auto parsed = json::from_text<CountTokensResponse>(*text);
  if (!parsed) {
    return std::unexpected(ApiError::json_deserialize("Anthropic count_tokens", std::string(model), *text,
                                                      error::JsonSourceError{parsed.error()}));
  }
  return parsed->input_tokens;
}

namespace {

std::expected<void, ApiError> check_counted(const MessageRequest& request, const TokenLimit& limit,
                                            const std::expected<std::uint32_t, ApiError>& counted) {
  if (!counted) return {};  // a failed count never blocks the request
  // Added in 64 bits so the sum cannot wrap, then capped to what the error's 32-bit fields hold:
  // 4294967000 + 1000 is reported as 4294967295 rather than as a small number that would pass.
  const std::uint64_t sum = std::uint64_t{*counted} + request.max_tokens;
  const auto total = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  // A request that exactly fills the window passes. With a window of 200000 and max_tokens 8192, a
  // count of 190000 gives 198192 and passes, while 195000 gives 203192 and is refused.
  if (total > limit.context_window) {
    const auto window = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(limit.context_window, std::numeric_limits<std::uint32_t>::max()));
    return std::unexpected(
        ApiError(error::ContextWindowExceeded{request.model, *counted, request.max_tokens, total, window}));
  }
  return {};
}

}  // namespace

// Runs the local estimate first, so a request that is clearly too large fails without any network
// call. The exact count follows only for a model with a known limit. When the body could not be
// written, the estimate reads the request instead, the count's failure is ignored, and send_body
// then reports the body's error. Bad credentials and an abort during the count surface the same
// way, at the send.
std::expected<void, ApiError> AnthropicClient::preflight_body(const MessageRequest& request,
                                                              const std::expected<WireBody, ApiError>& body,
                                                              const std::optional<support::AbortSignal>& abort) const {
  // The estimate reads the sizes of the body's parts: no text of its own.
  auto estimated = body ? providers::preflight_message_request(request, **body)
                        : providers::preflight_message_request(request);
  if (!estimated) return estimated;
  const auto limit = providers::model_token_limit(request.model);
  if (!limit) return {};
  return check_counted(request, *limit, count_body_tokens(body, request.model, abort));
}

std::expected<MessageResponse, ApiError> AnthropicClient::send_message(
    const MessageRequest& request, const std::optional<std::string>& trace,
    const std::optional<support::AbortSignal>& abort) const {
  // Written once, never streamed whatever the request's flag says: the
  // cache key, the fingerprint, the estimate, the token count and the send
  // all read the same bytes.
  auto body = wire_body(request, false);
  // Filled only when the body was written. A failed body is not reported here but carried on to
  // send_body.
  std::optional<prompt_cache::RequestDigest> digest;
  std::function<Json()> logged;
  if (body) {
    digest = prompt_cache::RequestDigest::of(**body);
    if (prompt_cache_) {
      // A hit returns at once: no preflight, no send, no analytics event and no new prompt-cache
      // record.
      if (auto cached = prompt_cache_->lookup_completion(*digest)) return std::move(*cached);
    }
    // Captures the size and the hash by value because the body itself is moved into send_body
    // below.
    logged = [bytes = (*body)->text.size(), hash = digest->request_hash] { return logged_body_digest(bytes, hash); };
  }
  if (auto ok = preflight_body(request, body, abort); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto sent = send_body(std::move(body), trace, abort, std::nullopt, std::move(logged));
  if (!sent) return std::unexpected(std::move(sent.error()));
  // Taken from the headers now because it serves both outcomes: it completes a provider error that
  // lacks an id and a response that lacks one.
  const auto provider_request_id = http_transport::request_id_from_headers(sent->response.headers());
  auto reply = sent->response.read_to_string();
  if (!reply) return std::unexpected(http_failure(reply.error()));
  auto response = types::read_message_response(std::string_view(*reply));
  if (!response) {
    // A gateway may answer 200 with the provider's error object: its message
    // and kind are what the user needs, not a parse failure.
    if (auto provider_error = sse::provider_error_object(*reply)) {
      if (const auto* api = provider_error->get_if<error::Api>(); api && !api->request_id) {
        error::Api with_id = *api;
        with_id.request_id = provider_request_id;
        return std::unexpected(ApiError(std::move(with_id)));
      }
      return std::unexpected(std::move(*provider_error));
    }
    return std::unexpected(
        ApiError::json_deserialize("Anthropic", request.model, *reply, error::JsonSourceError{response.error()}));
  }
  // An id in the reply's own body takes precedence over the one from the headers.
  if (!response->request_id) response->request_id = provider_request_id;
  // The digest is set whenever this line is reached, since without a body send_body would have
  // returned an error.
  if (prompt_cache_) store_last_prompt_cache_record(prompt_cache_->record_response(*digest, *response));

  const auto cost = response->usage.estimated_cost_usd(response->model);
  transport_.record_analytics(
      telemetry::AnalyticsEvent("api", "message_usage")
          .with_property("request_id", response->request_id ? Json(*response->request_id) : Json(nullptr))
          .with_property("total_tokens", response->usage.total_tokens())
          .with_property("estimated_cost_usd", runtime::usage::format_usd(cost.total_usd())));
  return std::move(*response);
}

// The prompt cache's digest of a body, made on a worker while the body is
// sent; the body is shared, so the worker reads it for as long as it needs.
// The destructor joins the worker.
// The request record names the body by that digest too (waiting for it on
// the record's own worker), so the body is hashed once.
class MessageStream::BodyDigest {
 public:
  explicit BodyDigest(WireBodyText body)
      : body_(std::move(body)), worker_(support::WorkerPool::shared().run([this] {
          digest_ = prompt_cache::RequestDigest::of(*body_);
        })) {}
  // The worker writes through this object's address, so it must not be copied or moved while that
  // runs. Holders share it through a shared_ptr instead.
  BodyDigest(const BodyDigest&) = delete;
  BodyDigest& operator=(const BodyDigest&) = delete;
  ~BodyDigest() { join(); }

  // The first call may wait for the worker; later calls return at once. The reference is valid
  // only as long as this object lives.
  const prompt_cache::RequestDigest& digest() {
    join();
    return digest_;
  }
  std::size_t bytes() const { return body_->text.size(); }

 private:
  void join() {
    // The record's worker and the thread pulling the stream may both ask for the digest. The lock
    // lets one of them join while the other waits, after which joinable() is false and nobody
    // joins twice.
    std::lock_guard lock(mutex_);
    if (worker_.joinable()) worker_.join();
  }

  WireBodyText body_;
  prompt_cache::RequestDigest digest_;
  std::mutex mutex_;
  support::WorkerPool::Handle worker_;  // last: started once the rest is made
};

std::expected<MessageStream, ApiError> AnthropicClient::stream_message(
    const MessageRequest& request, const std::optional<std::string>& trace,
    const std::optional<support::AbortSignal>& abort) const {
  // The send is always streamed; the token count is asked about the request
  // as given, which needs a body of its own only when the caller's request
  // is not already marked streamed.
  auto body = wire_body(request, true);
  // Shared because two holders need it for different times: the log callback given to the
  // transport, and the stream, which uses it after the reply ended.
  std::shared_ptr<MessageStream::BodyDigest> digest;
  std::function<Json()> logged;
  if (body) {
    digest = std::make_shared<MessageStream::BodyDigest>(*body);
    logged = [digest] { return logged_body_digest(digest->bytes(), digest->digest().request_hash); };
  }
  std::optional<std::expected<WireBody, ApiError>> count_body;
  // Without a known limit preflight_body asks for no count, so the second body is not written.
  // Example: a request with stream false on a known model is counted with false but sent with
  // true.
  if (!request.stream && providers::model_token_limit(request.model)) count_body = wire_body(request);
  if (auto ok = preflight_body(request, count_body ? *count_body : body, abort); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Frees the extra copy of the request before the send, so it does not stay in memory while the
  // reply is awaited.
  count_body.reset();
  auto sent = send_body(std::move(body), trace, abort, request.stream_idle_timeout, std::move(logged));
  if (!sent) return std::unexpected(std::move(sent.error()));
  MessageStream stream(std::move(sent->response));
  // Reads the headers through the stream, because the response was moved into it on the line
  // before.
  stream.provider_request_id_ = http_transport::request_id_from_headers(stream.response_->headers());
  stream.client_request_id_ = std::move(sent->request_id);
  stream.parser_ = std::move(sse::SseParser().with_context("Anthropic", request.model));
  // Only the prompt cache needs the digest later, so without one the stream does not hold the body
  // in memory through it. The stream gets its own copies of the cache, the slot pointer and the
  // tracer, as it records usage after this call has returned.
  if (prompt_cache_) stream.body_digest_ = std::move(digest);
  stream.prompt_cache_ = prompt_cache_;
  stream.last_prompt_cache_record_ = last_prompt_cache_record_;
  stream.session_tracer_ = transport_.tracer;
  return stream;
}

// ---- the stream ----------------------------------------------------------------------------

MessageStream::MessageStream(support::http::Response response) : response_(std::move(response)) {}

void MessageStream::observe_event(const StreamEvent& event) {
  if (const auto* delta = std::get_if<types::MessageDeltaEvent>(&event.value)) {
    // The latest figures replace earlier ones rather than adding up: deltas reporting 10 and then
    // 25 output tokens are recorded as 25.
    latest_usage_ = delta->usage;
    return;
  }
  if (!std::holds_alternative<types::MessageStopEvent>(event.value)) return;
  // Tells next_event to stop reading the body and flush the parser, even if the connection stays
  // open.
  finished_ = true;
  if (usage_recorded_) return;
  // Set before the usage is looked at, so a repeated message_stop never records the same reply
  // twice.
  usage_recorded_ = true;
  if (!latest_usage_) return;
  const types::Usage& u = *latest_usage_;
  if (prompt_cache_ && body_digest_) {
    // May wait here for the digest worker. The record is in the slot before the caller receives
    // message_stop, so it can be taken as soon as that event arrives.
    last_prompt_cache_record_->store(prompt_cache_->record_usage_internal(
        body_digest_->digest(), u.cache_creation_input_tokens, u.cache_read_input_tokens, nullptr));
  }
  if (session_tracer_) {
    session_tracer_->record_usage_with_cost(client_request_id_.value_or("unknown"), u.input_tokens, u.output_tokens,
                                            u.cache_creation_input_tokens, u.cache_read_input_tokens, u.cost_units,
                                            u.cost_currency);
  }
}

// An event is observed when it is handed out, not when it is parsed. A caller that drops the
// stream before pulling message_stop therefore leaves no usage record.
std::optional<StreamEvent> MessageStream::pop_observed() {
  if (pending_.empty()) return std::nullopt;
  StreamEvent event = std::move(pending_.front());
  pending_.pop_front();
  observe_event(event);
  return event;
}

// Each round tries the sources in a fixed order: waiting events, a held-back error, the end, the
// parser's remainder, and only then the network. Events parsed before a failure thus reach the
// caller first: a chunk with two good events and a bad third gives two events, and the third call
// gives the error.
std::expected<std::optional<StreamEvent>, ApiError> MessageStream::next_event() {
  for (;;) {
    if (auto event = pop_observed()) return event;
    if (deferred_error_) {
      // Moved out and cleared so that it is reported once.
      ApiError e = std::move(*deferred_error_);
      deferred_error_.reset();
      return std::unexpected(std::move(e));
    }
    // A body that ends cleanly ends the stream, message_stop or not: the
    // caller decides what an unfinished or empty reply means (it closes a
    // reply that gave output, and asks again without streaming for one that
    // gave none). A transfer cut off mid-body is a transport error above.
    if (ended_) return std::optional<StreamEvent>();
    // Reached after message_stop or the end of the body. The parser may still hold an unfinished
    // last event, so it is flushed once; ended_ then keeps later calls from reading response_,
    // which is null from here on.
    if (finished_) {
      auto batch = parser_.finish();
      for (auto& e : batch.events) pending_.push_back(std::move(e));
      deferred_error_ = std::move(batch.error);
      ended_ = true;
      response_.reset();  // nothing more is read; let the transfer go
      continue;
    }
    auto chunk = response_->next_chunk();
    if (!chunk) return std::unexpected(http_failure(chunk.error()));
    // No chunk means that the body ended normally; the next round flushes the parser.
    if (!chunk->has_value()) {
      finished_ = true;
      continue;
    }
    // One chunk may complete several events or none. With none and no error, the loop simply reads
    // on.
    auto batch = parser_.push(**chunk);
    for (auto& e : batch.events) pending_.push_back(std::move(e));
    deferred_error_ = std::move(batch.error);
  }
}

// ---- behind the provider seam ------------------------------------------------------------

namespace {

// A fixed ASCII set, so the result does not depend on the locale as std::isspace does.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, which must outlive it. Only the ends are trimmed; blanks
// inside stay and are refused by usable_bare_token.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A bare token is one word of visible characters.
bool usable_bare_token(std::string_view t) {
  if (t.empty()) return false;
  // Read as unsigned so that bytes from 0x80 up do not turn negative where char is signed and get
  // refused as control characters.
  for (unsigned char c : t) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Puts a MessageStream behind the neutral stream interface. It owns the stream, so dropping this
// object drops the transfer with it.
class AnthropicStream final : public provider::ProviderStream {
 public:
  explicit AnthropicStream(MessageStream stream) : stream_(std::move(stream)) {}
  std::expected<std::optional<StreamEvent>, ApiError> next_event() override { return stream_.next_event(); }
  std::optional<std::string> provider_request_id() const override { return stream_.provider_request_id(); }

 private:
  MessageStream stream_;
};

// Forwards the neutral interface to one owned client. Streams and whole replies go through the
// same client, so either kind of request fills the slot that take_last_prompt_cache_record
// empties.
class AnthropicProvider final : public provider::Provider {
 public:
  explicit AnthropicProvider(AnthropicClient client) : client_(std::move(client)) {}

  std::expected<std::unique_ptr<provider::ProviderStream>, ApiError> stream_message(
      const MessageRequest& request, const std::optional<std::string>& request_id,
      const std::optional<support::AbortSignal>& abort) override {
    auto stream = client_.stream_message(request, request_id, abort);
    if (!stream) return std::unexpected(std::move(stream.error()));
    return std::make_unique<AnthropicStream>(std::move(*stream));
  }
  std::expected<MessageResponse, ApiError> send_message(const MessageRequest& request,
                                                        const std::optional<std::string>& request_id,
                                                        const std::optional<support::AbortSignal>& abort) override {
    return client_.send_message(request, request_id, abort);
  }
  std::optional<prompt_cache::PromptCacheRecord> take_last_prompt_cache_record() override {
    return client_.take_last_prompt_cache_record();
  }
  bool takes_history_source() const override { return true; }

  const AnthropicClient& client() const { return client_; }

 private:
  AnthropicClient client_;
};

}  // namespace

// Accepts three forms of file: a JSON object with a token field, a JSON string, or the bare token.
// The result is trimmed and must be a single word, so a trailing newline in the file does no harm.
std::expected<std::string, ApiError> read_anthropic_auth_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(configuration(fmt::format("failed to read auth file {}: {}", path, std::strerror(errno))));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    return std::unexpected(configuration(fmt::format("failed to read auth file {}: {}", path, std::strerror(errno))));
  }
  const std::string text = ss.str();
  auto no_token = [&] {
    return std::unexpected(configuration(fmt::format(
        "auth file {} holds no usable token (expected a JSON object with a string \"accessToken\" or \"token\", "
        "or a bare token; to use another mode the model maps, pass --auth subscription, proxy or api-key)",
        path)));
  };
  if (auto value = json::parse(text); value && value->is_object()) {
    const Json* token = nullptr;
    // With {"accessToken": 5, "token": "abc"} the file is refused; "token" is looked at only when
    // "accessToken" is absent.
    if (auto it = value->find("accessToken"); it != value->end()) {
      token = &*it;  // decides alone, even when it is not a string
    } else if (auto t = value->find("token"); t != value->end()) {
      token = &*t;
    }
    if (token == nullptr || !token->is_string()) return no_token();
    const std::string_view t = trim(token->get_ref<const std::string&>());
    if (!usable_bare_token(t)) return no_token();
    return std::string(t);
  } else if (value && value->is_string()) {
    // A file holding the token in double quotes parses as a JSON string, so the quotes do not end
    // up in the token.
    const std::string_view t = trim(value->get_ref<const std::string&>());
    if (!usable_bare_token(t)) return no_token();
    return std::string(t);
  }
  // Text that is not JSON lands here, and so does a bare number: a token such as 12345 parses as
  // JSON but is taken from the raw text.
  const std::string_view t = trim(text);
  if (!usable_bare_token(t)) return no_token();
  return std::string(t);
}

// The kind of credential picks the header: an API key goes into x-api-key, a token or the content
// of an auth file into the bearer header. The file is read once, here, so a later change to it is
// not seen by this client.
std::expected<AnthropicClient, ApiError> client_from_resolved(const ResolvedProvider& resolved,
                                                              std::optional<AuthMode> mode) {
  AuthSource auth;
  const auto& cred = resolved.credential;
  if (const auto* key = std::get_if<Credential::ApiKey>(&cred.value)) {
    auth.value = AuthSource::ApiKeyHeader{key->key};
  } else if (const auto* token = std::get_if<Credential::Token>(&cred.value)) {
    auth.value = AuthSource::BearerHeader{token->token};
  } else if (const auto* file = std::get_if<Credential::AuthFile>(&cred.value)) {
    auto token_text = read_anthropic_auth_file(file->path.string());
    if (!token_text) return std::unexpected(std::move(token_text.error()));
    auth.value = AuthSource::BearerHeader{std::move(*token_text)};
  } else {
    return std::unexpected(configuration("no credential available for Anthropic provider"));
  }
  // Checked at build time so that a malformed credential is reported as a configuration error
  // before any request is made.
  if (auto ok = validate_credentials(auth); !ok) return std::unexpected(std::move(ok.error()));

  AnthropicClient client = AnthropicClient::from_auth_with_mode(std::move(auth), mode);
  // A configured base URL is honoured in OAuth mode too, so a subscription
  // login can be pointed at a gateway or a local test server.
  if (!resolved.base_url.empty()) client = std::move(client).with_base_url(resolved.base_url);
  return client;
}

std::expected<std::unique_ptr<provider::Provider>, ApiError> make_provider(const ResolvedProvider& resolved,
                                                                           provider::ProviderOptions options) {
  auto client = client_from_resolved(resolved, options.auth_mode);
  if (!client) return std::unexpected(std::move(client.error()));
  client->set_prompt_cache(std::move(options.prompt_cache));
  // The cache is set even when none was given, while the tracer is set only when there is one,
  // leaving the client's own default otherwise.
  if (options.tracer) client->set_session_tracer(std::move(options.tracer));
  return std::make_unique<AnthropicProvider>(std::move(*client));
}

// Null when the provider is of another kind. The pointer leads into the provider and is valid only
// as long as that lives.
const AnthropicClient* client_of(const provider::Provider& p) {
  const auto* anthropic = dynamic_cast<const AnthropicProvider*>(&p);
  return anthropic ? &anthropic->client() : nullptr;
}

}  // namespace api::providers::anthropic
