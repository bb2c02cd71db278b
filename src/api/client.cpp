/*
 * Turns a resolved provider into a client that can send requests, and passes each call on to the
 * concrete client or stream held in a variant. The credential, given directly or read from an auth
 * file, becomes an auth source that is validated before the client is built. The cache and tracer
 * are then attached by setters that consume the client and hand it back. A streamed request yields
 * a MessageStream, from which the caller pulls events one at a time. Failures travel back as
 * ApiError values in std::expected.
 */
#include "api/client.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"

namespace api::client {

using error::ApiError;
using providers::anthropic::AnthropicClient;
using providers::anthropic::AuthSource;

namespace {

ApiError configuration(std::string message) { return error::Configuration{std::move(message)}; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's buffer, which must outlive it; text of blanks alone gives an
// empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A bare token is one word of visible characters.
bool usable_bare_token(std::string_view t) {
  if (t.empty()) return false;
  // Read as unsigned so that bytes from 0x80 up pass; as signed chars they would be negative and
  // fail the first test. An inner blank is refused, as in "abc def".
  for (unsigned char c : t) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The format is tested before the kind, so a Gemini format is named Gemini whatever its kind.
std::string_view not_yet_name(providers::ApiFormat format, providers::ProviderKind kind) {
  if (format == providers::ApiFormat::Gemini) return "Gemini";
  if (kind == providers::ProviderKind::Codex) return "Codex";
  return "OpenAI-compatible";
}

}  // namespace

// Tries the text as a JSON object, then as a JSON string, then as a bare token. Each path trims
// blanks and applies the same token check.
std::expected<std::string, ApiError> read_anthropic_auth_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(configuration(fmt::format("failed to read auth file {}: {}", path, std::strerror(errno))));
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file sets failbit on ss, not badbit on in, so it gets past this test and is refused
  // later as holding no token.
  if (in.bad()) {
    return std::unexpected(configuration(fmt::format("failed to read auth file {}: {}", path, std::strerror(errno))));
  }
  const std::string text = ss.str();
  auto no_token = [&] {
    return std::unexpected(configuration(fmt::format(
        "auth file {} holds no usable token (expected a JSON object with a string \"accessToken\" or \"token\", "
        "or a bare token)",
        path)));
  };
  if (auto value = json::parse(text); value && value->is_object()) {
    const nlohmann::json* token = nullptr;
    if (auto it = value->find("accessToken"); it != value->end()) {
      token = &*it;  // decides alone, even when it is not a string
    } else if (auto t = value->find("token"); t != value->end()) {
      token = &*t;
    }
    // Covers both a missing key and a value of the wrong type: {"accessToken": null, "token":
    // "abc"} fails here and does not fall back to token.
    if (token == nullptr || !token->is_string()) return no_token();
    const std::string_view t = trim(token->get_ref<const std::string&>());
    if (!usable_bare_token(t)) return no_token();
    // Copied because t points into value, which is destroyed on return.
    return std::string(t);
  } else if (value && value->is_string()) {
    // Takes the string's content; read as bare text, the surrounding quotes would pass the check
    // and become part of the token.
    const std::string_view t = trim(value->get_ref<const std::string&>());
    if (!usable_bare_token(t)) return no_token();
    return std::string(t);
  }
  // Also reached by JSON of other types: a file holding 12345 parses as a number, yet its text is
  // the token.
  const std::string_view t = trim(text);
  if (!usable_bare_token(t)) return no_token();
  return std::string(t);
}

std::expected<ProviderClient, ApiError> ProviderClient::from_resolved(const providers::ResolvedProvider& resolved,
                                                                      std::optional<providers::AuthMode> mode) {
  if (resolved.api_format != providers::ApiFormat::AnthropicMessages) {
    return std::unexpected(configuration(fmt::format("the {} provider is not yet available in this build",
                                                     not_yet_name(resolved.api_format, resolved.provider_kind))));
  }
  AuthSource auth;
  const auto& cred = resolved.credential;
  if (const auto* key = std::get_if<providers::Credential::ApiKey>(&cred.value)) {
    auth.value = AuthSource::ApiKeyHeader{key->key};
  } else if (const auto* token = std::get_if<providers::Credential::Token>(&cred.value)) {
    auth.value = AuthSource::BearerHeader{token->token};
  } else if (const auto* file = std::get_if<providers::Credential::AuthFile>(&cred.value)) {
    auto token_text = read_anthropic_auth_file(file->path.string());
    if (!token_text) return std::unexpected(std::move(token_text.error()));
    auth.value = AuthSource::BearerHeader{std::move(*token_text)};
  } else {
    return std::unexpected(configuration("no credential available for Anthropic provider"));
  }
  // Checks all three credential kinds, including keys and tokens that did not go through the file
  // reader. It must come before auth is moved into the client.
  if (auto ok = providers::anthropic::validate_credentials(auth); !ok) return std::unexpected(std::move(ok.error()));

  AnthropicClient client = AnthropicClient::from_auth_with_mode(std::move(auth), mode);
  // A configured base URL is honoured in OAuth mode too, so a subscription
  // login can be pointed at a gateway or a local test server.
  if (!resolved.base_url.empty()) client = std::move(client).with_base_url(resolved.base_url);
  return ProviderClient(std::move(client));
}

ProviderClient ProviderClient::with_prompt_cache(prompt_cache::PromptCache cache) && {
  // With any other client in value_, the cache is simply dropped.
  if (auto* a = std::get_if<AnthropicClient>(&value_)) a->set_prompt_cache(std::move(cache));
  return std::move(*this);
}

ProviderClient ProviderClient::with_session_tracer(telemetry::SessionTracer tracer) && {
  // Moving tracer inside the lambda is sound because visit calls it once, for the one client held.
  std::visit([&](auto& c) { c.set_session_tracer(std::move(tracer)); }, value_);
  return std::move(*this);
}

std::optional<prompt_cache::PromptCacheRecord> ProviderClient::take_last_prompt_cache_record() const {
  if (const auto* a = std::get_if<AnthropicClient>(&value_)) return a->take_last_prompt_cache_record();
  return std::nullopt;
}

std::expected<MessageStream, ApiError> ProviderClient::stream_message(
    const types::MessageRequest& request, const std::optional<std::string>& trace,
    const std::optional<support::AbortSignal>& abort) const {
  // The return type is spelled out because the two returns differ in type, and visit needs one
  // result type for every client.
  return std::visit(
      [&](const auto& c) -> std::expected<MessageStream, ApiError> {
        auto s = c.stream_message(request, trace, abort);
        if (!s) return std::unexpected(std::move(s.error()));
        return MessageStream(std::move(*s));
      },
      value_);
}

std::expected<types::MessageResponse, ApiError> ProviderClient::send_message(
    const types::MessageRequest& request, const std::optional<std::string>& trace,
    const std::optional<support::AbortSignal>& abort) const {
  return std::visit([&](const auto& c) { return c.send_message(request, trace, abort); }, value_);
}

std::expected<std::optional<types::StreamEvent>, ApiError> MessageStream::next_event() {
  return std::visit([](auto& s) { return s.next_event(); }, value_);
}

const std::optional<std::string>& MessageStream::provider_request_id() const {
  // The explicit reference type matters: without it the lambda would return a copy, and the method
  // a reference to a dead temporary.
  return std::visit([](const auto& s) -> const std::optional<std::string>& { return s.provider_request_id(); },
                    value_);
}

}  // namespace api::client
