/*
 * Carries a provider-neutral request to the Codex Responses endpoint and returns the reply as a
 * stream or as one folded response. Control enters at make_provider, and client_from_resolved
 * turns the resolved credential into the token and account id that the client keeps. Each turn
 * then goes through stream_message, which checks the request, builds the JSON body and hands it to
 * the transport's retry loop; send_message takes the same path and collects the events at the end.
 * Failures travel as ApiError values inside std::expected, with the Configuration kind for
 * credential problems found before a client exists.
 */
#include "api/providers/codex.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/providers/codex_body.h"
#include "api/stream_fold.h"
#include "json/parse.h"
#include "json/write.h"

namespace api::providers::codex {

using error::ApiError;
using Json = nlohmann::json;
using types::MessageRequest;

namespace {

ApiError configuration(std::string message) { return ApiError(error::Configuration{std::move(message)}); }

// The explicit length of 3 keeps the NUL in the search set; a view made from the bare literal
// would stop there and look for CR and LF alone.
bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Used by check_codex_response and also given to the retry loop as a callback, so both take the
// same fields from an error reply.
void read_codex_error_fields(error::Api& api) { http_transport::read_error_object(api, "type"); }

}  // namespace

ApiError check_codex_response(std::uint16_t status, const std::vector<support::http::Header>& headers,
                              std::string body) {
  ApiError failure = http_transport::api_error_from_reply(status, headers, std::move(body),
                                                          http_transport::is_retryable_reply_status(status));
  // Relies on api_error_from_reply having produced the Api alternative. The fields are read into
  // this copy, which is then wrapped as a new ApiError.
  error::Api api = *failure.get_if<error::Api>();
  read_codex_error_fields(api);
  return ApiError(std::move(api));
}

std::expected<CodexCredentials, ApiError> read_codex_auth_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(
        configuration(fmt::format("failed to read codex auth file {}: {}", path, std::strerror(errno))));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    return std::unexpected(
        configuration(fmt::format("failed to read codex auth file {}: {}", path, std::strerror(errno))));
  }
  auto document = ::json::parse(ss.str());
  if (!document) {
    return std::unexpected(
        configuration(fmt::format("failed to parse codex auth file {}: {}", path, document.error().text())));
  }
  // Points into document without copying, so document has to outlive it.
  const Json* tokens = &*document;
  if (document->is_object()) {
    // A "tokens" member of any type replaces the root: {"tokens": null, "access_token": "a"} ends
    // in the missing-field error and does not fall back to the top level.
    if (auto it = document->find("tokens"); it != document->end()) tokens = &*it;
  }
  CodexCredentials out;
  auto token = tokens->is_object() ? tokens->find("access_token") : tokens->end();
  // The object test comes first so that a root such as an array or a string gives the same error
  // as an absent or non-string token.
  if (!tokens->is_object() || token == tokens->end() || !token->is_string()) {
    return std::unexpected(configuration("codex auth file missing 'access_token' field"));
  }
  out.access_token = token->get<std::string>();
  // An absent or non-string account id is not an error: it stays empty, and stream_message still
  // lists its header, with an empty value.
  if (auto account = tokens->find("account_id"); account != tokens->end() && account->is_string()) {
    out.account_id = account->get<std::string>();
  }
  return out;
}

// ---- the client ----

CodexClient CodexClient::create(std::string base_url, std::string access_token, std::string account_id) {
  // The default constructor is private, so outside code starts from create and gets a client whose
  // URL, credentials and transport are already set.
  CodexClient c;
  c.base_url_ = std::move(base_url);
  c.access_token_ = std::move(access_token);
  c.account_id_ = std::move(account_id);
  c.transport_.client = http_transport::build_http_client_or_default();
  c.transport_.retry_policy = http_transport::RetryPolicy{};
  return c;
}

// Callable on an rvalue, so it chains directly onto create(...); a named client needs std::move
// and is left moved-from.
CodexClient CodexClient::with_sleeper(http_transport::HttpTransport::Sleeper sleeper) && {
  transport_.sleeper = std::move(sleeper);
  return std::move(*this);
}
CodexClient CodexClient::with_diagnostics(http_transport::HttpTransport::LineWriter writer) && {
  transport_.diagnostics = std::move(writer);
  return std::move(*this);
}
// Changes the client in place, unlike the with_ methods, and nullopt clears an earlier tracer.
void CodexClient::set_session_tracer(std::optional<telemetry::SessionTracer> tracer) {
  transport_.tracer = std::move(tracer);
}

std::expected<MessageStream, ApiError> CodexClient::stream_message(
    const MessageRequest& request, const std::optional<std::string>& request_id,
    const std::optional<support::AbortSignal>& abort) const {
  // Runs before the body is built, so a refused request never reaches the transport.
  if (auto ok = providers::preflight_message_request(request); !ok) return std::unexpected(std::move(ok.error()));
  Json body = build_codex_request(request);
  http_transport::RetryingRequest retrying;
  // The path is appended as is, so the base is expected without a trailing slash: "base" gives
  // "base/responses".
  retrying.url = base_url_ + "/responses";
  retrying.headers = {{"content-type", "application/json"},
                      {"authorization", "Bearer " + access_token_},
                      {"chatgpt-account-id", account_id_},
                      {"openai-beta", "responses=experimental"},
                      {"originator", "codex_cli_rs"}};
  retrying.masked_headers = {"chatgpt-account-id"};
  // The endpoint gets no header the client did not choose.
  retrying.omitted_headers = {"Accept"};
  retrying.body = ::json::dump(body);
  retrying.caller_request_id = request_id;
  retrying.abort = abort;
  // The same status test and field reader as in check_codex_response, so a reply counts as
  // retryable by the same rule in both places.
  retrying.retryable_status = &http_transport::is_retryable_reply_status;
  retrying.read_error_fields = &read_codex_error_fields;
  retrying.idle_timeout = request.stream_idle_timeout;
  auto sent = transport_.send_with_retry(retrying);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // The state gets the model name as requested, while the body drops a "codex/" prefix: for
  // "codex/m" the server sees "m", but events fall back to "codex/m" when it names no model.
  return MessageStream(std::move(sent->response), StreamState(request.model));
}

std::expected<types::MessageResponse, ApiError> CodexClient::send_message(
    const MessageRequest& request, const std::optional<std::string>& request_id,
    const std::optional<support::AbortSignal>& abort) const {
  // Held in a local because the fold's lambda borrows it by reference until the last event is
  // read.
  auto stream = stream_message(request, request_id, abort);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // The fold takes the stream's ids; this reply carries no request id.
  return stream_fold::collect_stream([&] { return stream->next_event(); }, request.model, std::nullopt);
}

// ---- behind the provider seam ----

std::expected<CodexClient, ApiError> client_from_resolved(const ResolvedProvider& resolved) {
  CodexCredentials credentials;
  const auto& credential = resolved.credential.value;
  if (const auto* token = std::get_if<Credential::Token>(&credential)) {
    credentials.access_token = token->token;
  } else if (const auto* file = std::get_if<Credential::AuthFile>(&credential)) {
    // The file is read while the client is being built, so a missing or malformed one fails here
    // and not on the first turn.
    auto read = read_codex_auth_file(file->path.string());
    if (!read) return std::unexpected(std::move(read.error()));
    credentials = std::move(*read);
  } else {
    return std::unexpected(configuration("codex provider requires authFile or token credential"));
  }
  // Both values become HTTP header values, where a line break would end the header early. create
  // does not look at them, so the check has to come before it.
  if (has_line_break(credentials.access_token) || has_line_break(credentials.account_id)) {
    return std::unexpected(
        configuration("the codex access token or account id contains a line break or NUL; refusing to send it"));
  }
  return CodexClient::create(resolved.base_url, std::move(credentials.access_token), std::move(credentials.account_id));
}

std::expected<std::unique_ptr<provider::Provider>, ApiError> make_provider(const ResolvedProvider& resolved,
                                                                           provider::ProviderOptions options) {
  auto client = client_from_resolved(resolved);
  if (!client) return std::unexpected(std::move(client.error()));
  if (options.tracer) client->set_session_tracer(std::move(options.tracer));
  // The provider takes over the client here, so the tracer must be set before this move.
  return std::make_unique<FrameStreamProvider<CodexClient>>(std::move(*client));
}

}  // namespace api::providers::codex
