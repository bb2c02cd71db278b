// Provider resolution against velloq.json: a model name and an optional
// authentication mode become one ResolvedProvider (credential, base URL,
// provider-side model id, wire format, provider kind). Also the small
// model-keyed rules the clients share: output budgets, token limits, the
// context-window preflight, the provider kind of a bare model name, and the
// working directory's .env file.
//
// Nothing is cached: every call reads the environment and .env afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/error.h"
#include "api/providers/auth_mode.h"
#include "api/types.h"
#include "runtime/config/velloq_config.h"

namespace api::providers {
inline namespace registry {

enum class ApiFormat { AnthropicMessages, OpenAiCompletions, OpenAiResponses, Gemini };
enum class ProviderKind { Anthropic, Xai, OpenAi, Codex, Gemini };

// "anthropic-messages", "openai-completions", "openai-responses"; Gemini has
// no text form (it is chosen by provider name only) and reads "gemini" here.
std::string_view api_format_label(ApiFormat format);
// Exact match of the three text forms.
std::optional<ApiFormat> parse_api_format(std::string_view text);
std::string_view provider_kind_label(ProviderKind kind);

struct Credential {
  struct ApiKey {
    std::string key;
    bool operator==(const ApiKey&) const = default;
  };
  struct Token {
    std::string token;
    bool operator==(const Token&) const = default;
  };
  struct AuthFile {
    std::filesystem::path path;
    bool operator==(const AuthFile&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };
  std::variant<ApiKey, Token, AuthFile, None> value;
  bool operator==(const Credential&) const = default;
};

struct ResolvedProvider {
  Credential credential;
  std::string base_url;
  std::string model;
  ApiFormat api_format = ApiFormat::AnthropicMessages;
  ProviderKind provider_kind = ProviderKind::Anthropic;
  bool operator==(const ResolvedProvider&) const = default;
};

// Where credentials come from; tests substitute both.
struct CredentialSources {
  std::function<std::optional<std::string>(std::string_view name)> env;
  // The stored OAuth login's access token; none also when reading it failed.
  std::function<std::optional<std::string>()> oauth_access_token;

  // The process environment and the stored login.
  static CredentialSources system();
};

// The entry for `model` (trimmed, lower-cased) by key, else by a provider
// mapping's "model" (ignoring ASCII case), else by an entry's alias, else as
// "provider/model" of a mapping; with a mode, entries that map it are
// preferred.
const runtime::config::ModelConfigEntry* resolve_model_for_mode(const runtime::config::VelloqConfig& config,
                                                                std::string_view model,
                                                                std::optional<std::string_view> mode);
const runtime::config::ModelConfigEntry* resolve_model(const runtime::config::VelloqConfig& config,
                                                       std::string_view model);

// The models velloq.json configures, for an error that names them:
// "claude-opus-4-6 (opus), gpt-5.4".
std::string configured_models_text(const runtime::config::VelloqConfig& config);
// The error for a model velloq.json does not configure, naming the ones it does.
std::string unknown_model_message(std::string_view model, const runtime::config::VelloqConfig& config);

std::expected<Credential, error::ApiError> resolve_credential_with(
    std::string_view mode, std::string_view provider, const runtime::config::ProviderConnectionConfig& conn,
    const CredentialSources& sources);

using AuthModes = std::map<std::string, std::map<std::string, runtime::config::ProviderConnectionConfig>>;
std::optional<ResolvedProvider> try_proxy_passthrough_with(std::string_view model, std::optional<AuthMode> mode,
                                                           const AuthModes& auth_modes,
                                                           const CredentialSources& sources);

// Failures are ApiError::Configuration.
std::expected<ResolvedProvider, error::ApiError> resolve_provider_from_config(
    std::string_view model, std::optional<AuthMode> mode, const runtime::config::VelloqConfig& config);
std::expected<ResolvedProvider, error::ApiError> resolve_provider_from_config_with(
    std::string_view model, std::optional<AuthMode> mode, const runtime::config::VelloqConfig& config,
    const CredentialSources& sources);

// 32000 for a name containing "opus" (case-sensitive), else 64000; never
// above the model's known maximum output.
std::uint32_t max_tokens_for_model(std::string_view model);

struct TokenLimit {
  std::uint64_t max_output_tokens = 0;
  std::uint64_t context_window = 0;
  bool operator==(const TokenLimit&) const = default;
};
std::optional<TokenLimit> model_token_limit(std::string_view model);

// The request's estimated input plus max_tokens against the model's context
// window; unknown models pass.
std::expected<void, error::ApiError> preflight_message_request(const api::types::MessageRequest& request);
std::uint32_t estimate_input_tokens(const api::types::MessageRequest& request);
// The same two from the request's compact text (its to_json_text_with_parts):
// a compact form's length does not depend on the order of object keys, so
// the sizes of its parts are the sizes the estimate measures.
std::expected<void, error::ApiError> preflight_message_request(const api::types::MessageRequest& request,
                                                               const api::types::RequestJsonText& text);
std::uint32_t estimate_input_tokens(const api::types::RequestJsonText& text);

ProviderKind detect_provider_kind(std::string_view model);
// True for any model whose kind is not Anthropic.
bool model_family_identity_for(std::string_view model);

// Where the .env file is read: the start directory, named by the entry
// point before any thread starts; never named: no .env file is read.
void set_dotenv_directory(std::filesystem::path directory);
// The .env file there: the value of `key` when present and not empty
// (dotenv_value), or present at all (dotenv_value_allow_empty).
std::optional<std::string> dotenv_value(std::string_view key);
std::optional<std::string> dotenv_value_allow_empty(std::string_view key);
// The entries of a .env text; a later definition replaces an earlier one.
std::map<std::string, std::string> parse_dotenv(std::string_view text);

}  // namespace registry
}  // namespace api::providers
