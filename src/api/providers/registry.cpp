/*
 * Turns a model name and an optional auth mode into a ResolvedProvider: credential, base URL,
 * model name to send, API format and provider kind. The path runs from the model entry to its
 * mapping for one mode, then to that provider's connection settings, and last to the credential;
 * names without an entry may pass through to a proxy. Credentials are read through
 * CredentialSources, so callers can replace the environment and the OAuth store. The rest
 * estimates request sizes against model limits, guesses a provider from a bare model name and
 * reads the .env file, whose directory is process-wide state to be set before the first lookup.
 */
#include "api/providers/registry.h"

#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/write.h"
#include "runtime/config/model_capabilities.h"
#include "runtime/config/oauth.h"
#include "support/small_file.h"
#include "support/text.h"

namespace api::providers {
// Being inline, its names can also be used directly from api::providers.
inline namespace registry {
namespace {

using error::ApiError;
using runtime::config::ModelConfigEntry;
using runtime::config::ProviderConnectionConfig;
using runtime::config::VelloqConfig;
namespace text = support::text;

ApiError config_error(std::string message) { return ApiError(error::Configuration{std::move(message)}); }

// A variable counts when it is set, valid UTF-8 and not blank; its value is
// taken untrimmed.
std::optional<std::string> counting_env(const CredentialSources& sources, std::string_view name) {
  // A source without an `env` function, or an empty variable name, finds nothing.
  if (!sources.env || name.empty()) return std::nullopt;
  auto v = sources.env(name);
  if (!v || !text::is_valid_utf8(*v) || text::trim_unicode_ws(*v).empty()) return std::nullopt;
  return v;
}

// An exact, case-sensitive match. It decides both the default API format and whether the Anthropic
// token sources are tried.
bool is_anthropic_name(std::string_view provider) { return provider == "claude" || provider == "anthropic"; }

// Any name other than these two counts as OpenAi, which covers proxy providers with names of their
// own.
ProviderKind openai_kind_for(std::string_view provider) {
  if (provider == "xai") return ProviderKind::Xai;
  if (provider == "codex") return ProviderKind::Codex;
  return ProviderKind::OpenAi;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // Compares against max - b because a + b could wrap before it was checked. With a = 4294967290
  // and b = 10, max - b is 4294967285, so the result is 4294967295.
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

std::uint32_t part_tokens(std::optional<std::size_t> size) {
  // An absent part is written as null: 4 bytes, 2 tokens.
  const std::size_t bytes = size ? *size : 4;
  // Four bytes count as one token, plus one: 0 bytes give 1, 7 give 2 and 400 give 101.
  const std::size_t tokens = bytes / 4 + 1;
  return tokens > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(tokens);
}

// Set once by the entry point, before any other thread runs.
std::filesystem::path& dotenv_directory() {
  // Empty until set_dotenv_directory runs, and an empty path means no .env file is read.
  static std::filesystem::path directory;
  return directory;
}

std::optional<std::string> read_dotenv_file() {
  // One directory whichever session asks: credentials are the process's.
  // A checkout's own file: read as a small file, so a FIFO or a device in
  // its place is no file at all.
  const std::filesystem::path& directory = dotenv_directory();
  if (directory.empty()) return std::nullopt;
  auto content = support::read_small_file(directory / ".env");
  // One invalid byte rejects the whole file, not just its line.
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

}  // namespace

std::string_view api_format_label(ApiFormat format) {
  switch (format) {
    case ApiFormat::AnthropicMessages: return "anthropic-messages";
    case ApiFormat::OpenAiCompletions: return "openai-completions";
    case ApiFormat::OpenAiResponses: return "openai-responses";
    case ApiFormat::Gemini: return "gemini";
  }
  return "anthropic-messages";
}

// "gemini" is not accepted although api_format_label can produce it: that format is chosen by
// provider name when the mapping has no "api".
std::optional<ApiFormat> parse_api_format(std::string_view t) {
  if (t == "anthropic-messages") return ApiFormat::AnthropicMessages;
  if (t == "openai-completions") return ApiFormat::OpenAiCompletions;
  if (t == "openai-responses") return ApiFormat::OpenAiResponses;
  return std::nullopt;
}

std::string_view provider_kind_label(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Anthropic: return "anthropic";
    case ProviderKind::Xai: return "xai";
    case ProviderKind::OpenAi: return "openai";
    case ProviderKind::Codex: return "codex";
    case ProviderKind::Gemini: return "gemini";
  }
  return "anthropic";
}

// Builds the sources that read the real process: its environment variables and the stored OAuth
// credentials.
CredentialSources CredentialSources::system() {
  CredentialSources s;
  s.env = [](std::string_view name) -> std::optional<std::string> {
    // The copy supplies the terminating null that getenv needs and a string_view may lack.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  s.oauth_access_token = []() -> std::optional<std::string> {
    auto loaded = runtime::oauth::load_oauth_credentials();
    // A failed load and an empty store both count as having no token, so the lookup goes on to the
    // next source.
    if (!loaded || !*loaded) return std::nullopt;
    return (*loaded)->access_token;
  };
  return s;
}

// Tries the entry key first, then the model names in the mappings, then aliases, then
// "provider/model". With a mode given, an entry that maps this mode is preferred over one that
// matched earlier without it. Returns null when nothing matches; otherwise the pointer refers into
// `config` and lives as long as its map entry.
const ModelConfigEntry* resolve_model_for_mode(const VelloqConfig& config, std::string_view model,
                                               std::optional<std::string_view> mode) {
  const std::string name = text::to_ascii_lower(text::trim_unicode_ws(model));
  const ModelConfigEntry* exact = nullptr;
  if (auto it = config.models.find(name); it != config.models.end()) {
    exact = &it->second;
    // An exact key without the wanted mode is kept as a fallback while the search continues, since
    // another entry may offer the same model under that mode.
    if (!mode || exact->providers.contains(std::string(*mode))) return exact;
  }
  const ModelConfigEntry* first_match = nullptr;
  for (const auto& [key, entry] : config.models) {
    bool matches = false;
    for (const auto& [m, mapping] : entry.providers) {
      // Lets the provider's own model name find the entry: the key "opus" mapped to
      // "claude-opus-4-6" is found by either.
      if (text::eq_ignore_ascii_case(mapping.model, name)) {
        matches = true;
        break;
      }
    }
    if (!matches) continue;
    if (!mode) return &entry;
    if (entry.providers.contains(std::string(*mode))) return &entry;
    if (first_match == nullptr) first_match = &entry;
  }
  // These entries may lack the wanted mode. Returning them still lets
  // resolve_provider_from_config_with list the modes that are available instead of reporting an
  // unknown model.
  if (exact != nullptr) return exact;
  if (first_match != nullptr) return first_match;
  // An entry's alias ("haiku"), then "provider/model" where the provider is
  // the one the entry maps ("anthropic/claude-opus-4-6").
  const ModelConfigEntry* by_alias = nullptr;
  for (const auto& [key, entry] : config.models) {
    if (!text::eq_ignore_ascii_case(text::trim_unicode_ws(entry.alias), name)) continue;
    // Same preference as above: an alias match with the mode wins, and the first one without it is
    // the fallback.
    if (!mode || entry.providers.contains(std::string(*mode))) return &entry;
    if (by_alias == nullptr) by_alias = &entry;
  }
  if (by_alias != nullptr) return by_alias;
  const auto slash = name.find('/');
  // Both sides of the slash must be non-empty, so "/x" and "x/" match nothing. The split is at the
  // first slash: "a/b/c" gives provider "a" and model "b/c".
  if (slash == std::string::npos || slash == 0 || slash + 1 == name.size()) return nullptr;
  const std::string_view provider = std::string_view(name).substr(0, slash);
  const std::string_view rest = std::string_view(name).substr(slash + 1);
  for (const auto& [key, entry] : config.models) {
    for (const auto& [m, mapping] : entry.providers) {
      // Unlike the searches above, this one has no fallback: only the mapping of the requested
      // mode is compared.
      if (mode && m != *mode) continue;
      if (text::eq_ignore_ascii_case(mapping.provider, provider) &&
          (text::eq_ignore_ascii_case(mapping.model, rest) || key == rest))
        return &entry;
    }
  }
  return nullptr;
}

std::string configured_models_text(const VelloqConfig& config) {
  if (config.models.empty()) return "none: velloq.json has no \"models\"";
  std::string listed;
  for (const auto& [key, entry] : config.models) {
    if (!listed.empty()) listed += ", ";
    listed += key;
    const std::string_view alias = text::trim_unicode_ws(entry.alias);
    // An alias that differs from its key only in case adds nothing and is left out. An entry
    // "opus" with alias "big" is listed as "opus (big)".
    if (!alias.empty() && !text::eq_ignore_ascii_case(alias, key)) listed += fmt::format(" ({})", alias);
  }
  return listed;
}

std::string unknown_model_message(std::string_view model, const VelloqConfig& config) {
  return fmt::format(
      "model '{}' is not configured in velloq.json (configured: {}). Pass one of those to --model, add it under "
      "\"models\", or pass --auth proxy to send it to a proxy provider as typed.",
      model, configured_models_text(config));
}

// Without a mode, the first match of each search step is returned at once.
const ModelConfigEntry* resolve_model(const VelloqConfig& config, std::string_view model) {
  return resolve_model_for_mode(config, model, std::nullopt);
}

// Looks for a credential in a fixed order, and the first usable one wins. The modes "api-key" and
// "proxy" try apiKey, then apiKeyEnv; other mode names take the token path below. A missing
// credential is an error except for "proxy".
std::expected<Credential, ApiError> resolve_credential_with(std::string_view mode, std::string_view provider,
                                                            const ProviderConnectionConfig& conn,
                                                            const CredentialSources& sources) {
  if (mode == "api-key" || mode == "proxy") {
    // An empty apiKey counts as unset, so apiKeyEnv still gets its turn.
    if (conn.api_key && !conn.api_key->empty()) return Credential{Credential::ApiKey{*conn.api_key}};
    if (conn.api_key_env) {
      if (auto v = counting_env(sources, *conn.api_key_env)) return Credential{Credential::ApiKey{*v}};
    }
    if (mode == "proxy") {
      // A proxy provider may name its credential as a token, as the sample
      // does; it is sent the same way as a key.
      if (conn.token && !conn.token->empty() && !conn.token->starts_with('<'))
        return Credential{Credential::ApiKey{*conn.token}};
      if (conn.token_env) {
        if (auto v = counting_env(sources, *conn.token_env)) return Credential{Credential::ApiKey{*v}};
      }
      // A proxy may need no credential, so finding none is a valid result here.
      return Credential{Credential::None{}};
    }
    // The fixed sentence first; then which provider and which variable.
    const std::string missing = conn.api_key_env ? fmt::format("set {} (its apiKeyEnv)", *conn.api_key_env)
                                                 : std::string("it has neither apiKey nor apiKeyEnv");
    return std::unexpected(config_error(fmt::format(
        "no API key available for provider under auth mode '{}'. Set apiKey or apiKeyEnv in velloq.json, or set "
        "the appropriate env var. (provider '{}': {})",
        mode, provider, missing)));
  }
  // subscription (and any other mode name)
  if (is_anthropic_name(provider)) {
    // For Anthropic names this variable comes before the configured token, so the environment can
    // override velloq.json.
    if (auto v = counting_env(sources, "CLAUDE_CODE_OAUTH_TOKEN")) return Credential{Credential::Token{*v}};
  }
  // A token that starts with '<' is passed over as if it were unset.
  if (conn.token && !conn.token->empty() && !conn.token->starts_with('<')) {
    return Credential{Credential::Token{*conn.token}};
  }
  if (conn.token_env) {
    if (auto v = counting_env(sources, *conn.token_env)) return Credential{Credential::Token{*v}};
  }
  // The stored OAuth login is tried after token and tokenEnv, and for Anthropic names only.
  if (is_anthropic_name(provider) && sources.oauth_access_token) {
    if (auto token = sources.oauth_access_token()) return Credential{Credential::Token{*token}};
  }
  std::string looked_for = "no authFile is set";
  if (conn.auth_file) {
    std::string path = *conn.auth_file;
    if (path.starts_with("~/")) {
      // substr(1) keeps the slash: with HOME=/home/u, "~/auth.json" becomes "/home/u/auth.json".
      // Without HOME the path stays as written.
      if (auto home = sources.env ? sources.env("HOME") : std::nullopt) path = *home + path.substr(1);
    }
    std::error_code ec;
    // The error_code overload doesn't throw; a check that fails counts as a missing file. Only the
    // path is returned, and the file is not read here.
    if (std::filesystem::exists(path, ec)) return Credential{Credential::AuthFile{path}};
    looked_for = fmt::format("authFile {} does not exist", path);
  }
  // The fixed sentence first; then what was looked at, and the way out for a
  // user who has credentials for another mode (an API key, say).
  return std::unexpected(config_error(fmt::format(
      "no token available for subscription provider. Set token, tokenEnv, or authFile in velloq.json. "
      "(auth mode '{}', provider '{}': {}; to use another mode the model maps, pass --auth subscription, proxy "
      "or api-key)",
      mode, provider, looked_for)));
}

// Sends a model that has no usable mapping to a proxy under the name the user typed. Applies when
// the mode is proxy or was left open, and gives nothing when no proxy provider is configured.
std::optional<ResolvedProvider> try_proxy_passthrough_with(std::string_view model, std::optional<AuthMode> mode,
                                                           const AuthModes& auth_modes,
                                                           const CredentialSources& sources) {
  if (mode && *mode != AuthMode::Proxy) return std::nullopt;
  auto it = auth_modes.find("proxy");
  if (it == auth_modes.end() || it->second.empty()) return std::nullopt;
  // With several proxy providers, the first in the map's order is used. The bindings refer into
  // `auth_modes`, so nothing is copied.
  const auto& [provider, conn] = *it->second.begin();
  auto credential = resolve_credential_with("proxy", provider, conn, sources);
  if (!credential) return std::nullopt;  // cannot happen: proxy falls back to no credential
  return ResolvedProvider{std::move(*credential), conn.base_url, std::string(model), ApiFormat::OpenAiCompletions,
                          openai_kind_for(provider)};
}

std::expected<ResolvedProvider, ApiError> resolve_provider_from_config(std::string_view model,
                                                                       std::optional<AuthMode> mode,
                                                                       const VelloqConfig& config) {
  return resolve_provider_from_config_with(model, mode, config, CredentialSources::system());
}

// Resolves in steps: model entry, auth mode, connection, API format, credential. Each step that
// fails returns a configuration error naming what was missing, so the first problem on this path
// is the one reported.
std::expected<ResolvedProvider, ApiError> resolve_provider_from_config_with(std::string_view model,
                                                                            std::optional<AuthMode> mode,
                                                                            const VelloqConfig& config,
                                                                            const CredentialSources& sources) {
  const auto& auth_modes = config.providers_by_mode;
  std::optional<std::string_view> mode_text;
  if (mode) mode_text = auth_mode_label(*mode);
  const ModelConfigEntry* entry = resolve_model_for_mode(config, model, mode_text);
  if (entry == nullptr) {
    // A name without an entry can still be served by a proxy; any other explicit mode makes this
    // return nothing and leads to the error.
    if (auto passed = try_proxy_passthrough_with(model, mode, auth_modes, sources)) return *passed;
    return std::unexpected(config_error(fmt::format(
        "model alias '{}' not found in velloq.json and no proxy provider available for passthrough", model)));
  }

  std::string chosen;
  if (mode) {
    chosen = std::string(*mode_text);
    if (!entry->providers.contains(chosen)) {
      // The model is known but has no proxy mapping. An explicit request for proxy then passes the
      // typed name through before giving up.
      if (*mode == AuthMode::Proxy) {
        if (auto passed = try_proxy_passthrough_with(model, mode, auth_modes, sources)) return *passed;
      }
      std::string available;
      for (const auto& [name, mapping] : entry->providers) {
        if (!available.empty()) available += ", ";
        available += name;
      }
      return std::unexpected(config_error(
          fmt::format("auth mode '{}' is not available for model '{}'. Available: {}", chosen, model, available)));
    }
  } else {
    // Without an explicit mode this order decides: an entry that maps both "proxy" and "api-key"
    // uses "proxy".
    for (AuthMode m : {AuthMode::Subscription, AuthMode::Proxy, AuthMode::ApiKey}) {
      if (entry->providers.contains(std::string(auth_mode_label(m)))) {
        chosen = std::string(auth_mode_label(m));
        break;
      }
    }
    if (chosen.empty()) {
      return std::unexpected(config_error(fmt::format("model '{}' has no provider mappings in velloq.json", model)));
    }
  }

  // at() cannot throw here, because both branches above checked that `chosen` is a key of this
  // map.
  const auto& mapping = entry->providers.at(chosen);
  const ProviderConnectionConfig* conn = nullptr;
  // Connections are stored per mode and then per provider, so the same provider name can have
  // different settings in each mode. A provider set up under another mode is not found.
  if (auto m = auth_modes.find(chosen); m != auth_modes.end()) {
    if (auto p = m->second.find(mapping.provider); p != m->second.end()) conn = &p->second;
  }
  if (conn == nullptr) {
    return std::unexpected(config_error(
        fmt::format("provider '{}' not found under auth_modes.{} in velloq.json", mapping.provider, chosen)));
  }

  ApiFormat format = ApiFormat::OpenAiCompletions;
  // An explicit "api" wins over the defaults below, and an unknown value is an error rather than a
  // fallback.
  if (mapping.api) {
    auto parsed = parse_api_format(*mapping.api);
    if (!parsed) {
      return std::unexpected(config_error(
          fmt::format("unknown api format '{}' for provider '{}' under mode '{}' (accepted: anthropic-messages, "
                      "openai-completions, openai-responses; or leave \"api\" out)",
                      *mapping.api, mapping.provider, chosen)));
    }
    format = *parsed;
  } else if (chosen == "proxy") {
    format = ApiFormat::OpenAiCompletions;
  } else if (mapping.provider == "codex") {
    format = ApiFormat::OpenAiResponses;
  } else if (is_anthropic_name(mapping.provider)) {
    format = ApiFormat::AnthropicMessages;
  } else if (mapping.provider == "gemini") {
    format = ApiFormat::Gemini;
  }

  // Done last, so configuration mistakes are reported before the environment or the OAuth store is
  // consulted.
  auto credential = resolve_credential_with(chosen, mapping.provider, *conn, sources);
  if (!credential) return std::unexpected(std::move(credential.error()));

  ProviderKind kind = ProviderKind::Anthropic;
  // The kind follows the format, not the name alone: a provider "claude" whose mapping sets
  // openai-completions gets OpenAi, while any provider that uses anthropic-messages gets
  // Anthropic.
  switch (format) {
    case ApiFormat::AnthropicMessages: kind = ProviderKind::Anthropic; break;
    case ApiFormat::Gemini: kind = ProviderKind::Gemini; break;
    case ApiFormat::OpenAiCompletions:
    case ApiFormat::OpenAiResponses: kind = openai_kind_for(mapping.provider); break;
  }
  return ResolvedProvider{std::move(*credential), conn->base_url, mapping.model, format, kind};
}

std::uint32_t max_tokens_for_model(std::string_view model) {
  std::uint64_t budget = model.find("opus") != std::string_view::npos ? 32000 : 64000;
  // A known limit can lower the budget but not raise it: 8192 gives 8192, while 128000 leaves
  // 64000 in place. The result therefore fits the 32-bit cast below.
  if (auto cap = runtime::model_capabilities::lookup(model)) budget = std::min(budget, cap->max_output_tokens);
  return static_cast<std::uint32_t>(budget);
}

// An unknown model gives no value, which differs from a limit of zero.
std::optional<TokenLimit> model_token_limit(std::string_view model) {
  auto cap = runtime::model_capabilities::lookup(model);
  if (!cap) return std::nullopt;
  return TokenLimit{cap->max_output_tokens, cap->context_window};
}

// Estimates from the size of the serialized JSON, not with a tokenizer. Messages, system, tools
// and tool choice are measured one by one and each rounded on its own: 400 bytes of messages with
// the other three absent give 101 + 2 + 2 + 2 = 107.
std::uint32_t estimate_input_tokens(const api::types::MessageRequest& request) {
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& m : request.messages) messages.push_back(api::types::to_json_value(m));
  std::optional<std::string> tools;
  if (request.tools) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& t : *request.tools) arr.push_back(api::types::to_json_value(t));
    tools = json::dump(arr);
  }
  std::optional<std::string> system;
  if (request.system) system = json::dump(nlohmann::json(*request.system));
  std::optional<std::string> choice;
  if (request.tool_choice) choice = api::types::to_json_text(*request.tool_choice);
  auto size = [](const std::optional<std::string>& t) { return t ? std::optional(t->size()) : std::nullopt; };
  std::uint32_t total = part_tokens(json::dump(messages).size());
  total = saturating_add(total, part_tokens(size(system)));
  total = saturating_add(total, part_tokens(size(tools)));
  total = saturating_add(total, part_tokens(size(choice)));
  return total;
}

// The same sum over the spans of an already serialized request, which saves writing the JSON a
// second time. Both overloads must keep the same parts and rounding to agree with each other.
std::uint32_t estimate_input_tokens(const api::types::RequestJsonText& text) {
  using Span = api::types::RequestJsonText::Span;
  auto size = [](const std::optional<Span>& s) { return s ? std::optional(s->size) : std::nullopt; };
  std::uint32_t total = part_tokens(text.messages.size);
  total = saturating_add(total, part_tokens(size(text.system)));
  total = saturating_add(total, part_tokens(size(text.tools)));
  total = saturating_add(total, part_tokens(size(text.tool_choice)));
  return total;
}

namespace {

// Checks that the estimated input plus the requested output fits the model's context window.
// `estimate_of` is a callable so that its work, which may serialize the whole request, is skipped
// for unknown models; those pass unchecked.
template <class Estimate>
std::expected<void, ApiError> preflight_with(const api::types::MessageRequest& request, const Estimate& estimate_of) {
  auto cap = runtime::model_capabilities::lookup(request.model);
  if (!cap) return {};
  const std::uint32_t estimate = estimate_of();
  const std::uint32_t total = saturating_add(estimate, request.max_tokens);
  // A sum equal to the window passes: with a window of 200000 and an estimate of 150000,
  // max_tokens 50000 is accepted and 50001 is refused.
  if (total > cap->context_window) {
    // The error record takes 32-bit numbers, so a larger window is clamped instead of being cut to
    // its low bits.
    const auto window = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(cap->context_window, std::numeric_limits<std::uint32_t>::max()));
    return std::unexpected(
        ApiError(error::ContextWindowExceeded{request.model, estimate, request.max_tokens, total, window}));
  }
  return {};
}

}  // namespace

std::expected<void, ApiError> preflight_message_request(const api::types::MessageRequest& request) {
  // The lambda captures by reference, which holds because preflight_with calls it before
  // returning.
  return preflight_with(request, [&] { return estimate_input_tokens(request); });
}

std::expected<void, ApiError> preflight_message_request(const api::types::MessageRequest& request,
                                                        const api::types::RequestJsonText& text) {
  return preflight_with(request, [&] { return estimate_input_tokens(text); });
}

// Guesses from the name alone, without the configuration. A known prefix before the first slash
// decides; otherwise the part after the last slash is matched by how it starts. Names that match
// nothing count as Anthropic.
ProviderKind detect_provider_kind(std::string_view model) {
  const std::string name = text::to_ascii_lower(model);
  const std::string_view all = name;
  const auto first_slash = all.find('/');
  const std::string_view head = first_slash == std::string_view::npos ? all : all.substr(0, first_slash);
  // The prefix outranks the model name: "openai/grok-2" is OpenAi, while "a/b/grok-2" has no known
  // prefix and becomes Xai by its last part.
  if (head == "xai" || head == "grok") return ProviderKind::Xai;
  if (head == "codex") return ProviderKind::Codex;
  if (head == "openai") return ProviderKind::OpenAi;
  if (head == "gemini") return ProviderKind::Gemini;
  const auto last_slash = all.rfind('/');
  const std::string_view tail = last_slash == std::string_view::npos ? all : all.substr(last_slash + 1);
  if (tail.starts_with("grok")) return ProviderKind::Xai;
  for (std::string_view p : {"gpt-", "o1", "o3", "o4", "deepseek", "qwen", "kimi"}) {
    if (tail.starts_with(p)) return ProviderKind::OpenAi;
  }
  if (tail.starts_with("gemini")) return ProviderKind::Gemini;
  return ProviderKind::Anthropic;
}

// Because unrecognised names are detected as Anthropic, they give false here.
bool model_family_identity_for(std::string_view model) {
  return detect_provider_kind(model) != ProviderKind::Anthropic;
}

// Reads NAME=value lines; blank lines, '#' lines and lines without '=' are skipped. There are no
// escapes, variable expansion or trailing comments: everything after the first '=' is the value,
// trimmed.
std::map<std::string, std::string> parse_dotenv(std::string_view content) {
  std::map<std::string, std::string> out;
  while (!content.empty()) {
    const auto nl = content.find('\n');
    // On the last line `nl` may be npos; substr then takes the rest, and the next line empties
    // `content` to end the loop.
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_unicode_ws(line);
    if (line.empty() || line.starts_with('#')) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = text::trim_unicode_ws(line.substr(0, eq));
    // Accepts shell-style lines: "export A='b c'" sets A to "b c".
    if (name.starts_with("export ")) name = text::trim_unicode_ws(name.substr(7));
    if (name.empty()) continue;
    std::string_view value = text::trim_unicode_ws(line.substr(eq + 1));
    // Strips one pair of matching quotes. The size check keeps a single quote character from being
    // taken as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Assignment rather than insertion, so a name given twice keeps its last value.
    out[std::string(name)] = std::string(value);
  }
  return out;
}

void set_dotenv_directory(std::filesystem::path directory) { dotenv_directory() = std::move(directory); }

// Tells "KEY=" (an empty string) apart from a key that is absent (no value). The file is read and
// parsed again on each call, so edits take effect without a restart.
std::optional<std::string> dotenv_value_allow_empty(std::string_view key) {
  auto content = read_dotenv_file();
  if (!content) return std::nullopt;
  auto entries = parse_dotenv(*content);
  auto it = entries.find(std::string(key));
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

// For callers to whom an empty entry means the same as none.
std::optional<std::string> dotenv_value(std::string_view key) {
  auto v = dotenv_value_allow_empty(key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace registry
}  // namespace api::providers
