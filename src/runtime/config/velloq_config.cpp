/*
 * Loads velloq.json from the config home and turns it into a VelloqConfig: provider connections
 * grouped by mode, models keyed by lower-case name, and web search settings. The loader checks
 * that the file exists, reads it as a small text and hands it to the parser, which runs one reader
 * per top-level section. Providers and models are strict, so the first bad field fails the whole
 * file with a dotted path to its place; web search falls back to defaults instead. After a
 * successful parse the loader registers the environment variables named for credentials, which the
 * parser by itself does not do. A missing file gives an error with ready-to-paste shell commands.
 */
#include "runtime/config/velloq_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "runtime/config/value_readers.h"
#include "runtime/session/fs_backend.h"
#include "runtime/session/json_location.h"
#include "runtime/session/json_value.h"
#include "support/process.h"
#include "support/text.h"

namespace runtime::config {

using runtime::json::JsonValue;

namespace {

// Only "baseUrl" is required. Fields are checked in the order read, so with several bad ones the
// first is reported.
ConfigResult<ProviderConnectionConfig> read_provider(const JsonValue& value,
                                                     const std::string& context) {
  VELQ_CONFIG_TRY(object, expect_object(value, context));
  VELQ_CONFIG_TRY(base_url, read_required_string(*object, "baseUrl", context));
  VELQ_CONFIG_TRY(api_key, read_optional_string(*object, "apiKey", context));
  VELQ_CONFIG_TRY(api_key_env, read_optional_string(*object, "apiKeyEnv", context));
  // A token that is not a non-empty string simply means "no token".
  std::optional<std::string> token;
  if (auto it = object->find("token"); it != object->end()) {
    // More lenient than "apiKey": a number or "" under "token" leaves it unset without an error,
    // while an empty "apiKey" is kept as a present, empty string.
    if (const std::string* text = it->second.as_string(); text != nullptr && !text->empty()) {
      token = *text;
    }
  }
  VELQ_CONFIG_TRY(token_env, read_optional_string(*object, "tokenEnv", context));
  VELQ_CONFIG_TRY(auth_file, read_optional_string(*object, "authFile", context));
  return ProviderConnectionConfig{std::move(base_url), std::move(api_key), std::move(api_key_env),
                                  std::move(token),    std::move(token_env), std::move(auth_file)};
}

// All three sections are optional; without "auth_modes" the provider map simply stays empty. The
// context grows by one name per level, so under label L a provider p in mode m without a URL
// reports "L.auth_modes.m.p: missing string field baseUrl".
std::expected<void, ConfigError> read_auth_modes(const JsonObject& root, std::string_view label,
                                                 VelloqConfig& config) {
  auto it = root.find("auth_modes");
  if (it == root.end()) return {};
  const std::string context = fmt::format("{}.auth_modes", label);
  VELQ_CONFIG_TRY(modes, expect_object(it->second, context));
  for (const auto& [mode, mode_value] : *modes) {
    const std::string mode_context = fmt::format("{}.{}", context, mode);
    VELQ_CONFIG_TRY(providers, expect_object(mode_value, mode_context));
    std::map<std::string, ProviderConnectionConfig> by_name;
    for (const auto& [name, provider_value] : *providers) {
      VELQ_CONFIG_TRY(provider,
                      read_provider(provider_value, fmt::format("{}.{}", mode_context, name)));
      by_name.emplace(name, std::move(provider));
    }
    // A mode with an empty object still gets an entry, holding no providers.
    config.providers_by_mode.emplace(mode, std::move(by_name));
  }
  return {};
}

ConfigResult<ModelConfigEntry> read_model(const std::string& key, const JsonValue& value,
                                          const std::string& context) {
  VELQ_CONFIG_TRY(object, expect_object(value, context));
  VELQ_CONFIG_TRY(name, read_optional_string(*object, "name", context));
  VELQ_CONFIG_TRY(input, read_string_array(*object, "input", context));
  VELQ_CONFIG_TRY(alias, read_optional_string(*object, "alias", context));
  // Both alias and name fall back to the model's key in its original case. The fallback is for
  // absent fields only; an empty string in the file is kept.
  ModelConfigEntry entry{alias.value_or(key), name.value_or(key), std::move(input), {}};
  auto it = object->find("providers");
  if (it == object->end()) return entry;
  const std::string providers_context = fmt::format("{}.providers", context);
  VELQ_CONFIG_TRY(providers, expect_object(it->second, providers_context));
  for (const auto& [mode, mapping_value] : *providers) {
    const std::string mapping_context = fmt::format("{}.{}", providers_context, mode);
    VELQ_CONFIG_TRY(mapping, expect_object(mapping_value, mapping_context));
    // The provider name is stored as text and not looked up among the providers read from
    // "auth_modes", so a name that matches none of them still parses.
    VELQ_CONFIG_TRY(provider, read_required_string(*mapping, "provider", mapping_context));
    VELQ_CONFIG_TRY(model, read_required_string(*mapping, "model", mapping_context));
    VELQ_CONFIG_TRY(api, read_optional_string(*mapping, "api", mapping_context));
    entry.providers.emplace(mode,
                            ModelProviderMapping{std::move(provider), std::move(model), std::move(api)});
  }
  return entry;
}

std::expected<void, ConfigError> read_models(const JsonObject& root, std::string_view label,
                                             VelloqConfig& config) {
  auto it = root.find("models");
  if (it == root.end()) return {};
  const std::string context = fmt::format("{}.models", label);
  VELQ_CONFIG_TRY(models, expect_object(it->second, context));
  for (const auto& [key, value] : *models) {
    // Every entry is parsed before it can be replaced, so a broken "Foo" fails the file even when
    // "foo" follows. If both are good, "foo" wins, as 'F' sorts before 'f'.
    VELQ_CONFIG_TRY(entry, read_model(key, value, fmt::format("{}.{}", context, key)));
    // Keys differing only in case collapse; the later one in byte order wins.
    config.models.insert_or_assign(support::text::to_ascii_lower(key), std::move(entry));
  }
  return {};
}

// Never fails: anything unusable keeps the defaults.
WebSearchConfig read_web_search(const JsonObject& root) {
  WebSearchConfig web;
  auto it = root.find("web_search");
  if (it == root.end() || it->second.as_object() == nullptr) return web;
  const JsonObject& object = *it->second.as_object();
  auto text = [&](std::string_view key) -> const std::string* {
    auto member = object.find(key);
    return member == object.end() ? nullptr : member->second.as_string();
  };
  if (const std::string* provider = text("provider"); provider && !provider->empty()) {
    web.provider = *provider;
  }
  if (const std::string* url = text("apiUrl"); url && !url->empty()) web.api_url = *url;
  // Unlike the two fields above, an empty key is taken over as given.
  if (const std::string* key = text("apiKey")) web.api_key = *key;
  return web;
}

}  // namespace

namespace {

// A path as one shell word: as it is when it holds nothing a shell would
// split or expand, else in single quotes.
std::string shell_word(std::string_view text) {
  // An empty text is not plain, because unquoted it would vanish from the command line; it comes
  // out as ''. Characters outside the list, such as a space, '$' or '~', lead to quoting.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:,=@%").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

namespace {

// The sample velloq.json: in the checkout velq was built from while that is
// there, else its path inside a checkout.
std::string sample_config_path() {
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as not there instead of
  // throwing.
  if (std::filesystem::is_regular_file(VELQ_SAMPLE_CONFIG, ec)) return VELQ_SAMPLE_CONFIG;
  return "src/runtime/config/velloq.sample.json";
}

}  // namespace

// The config home may not exist yet, so the command makes it first.
std::string missing_velloq_message(std::string_view path) {
  // A bare file name has an empty parent path; "." stands in for it below, so that mkdir gets a
  // usable directory.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // The path appears twice on purpose: {0} is the raw text for the reader, {2} the same path
  // quoted for the shell. The other two command arguments are quoted as well.
  return fmt::format(
      "missing velloq.json: expected at {0}\nCreate this file to configure models and "
      "providers.\n\nTo get started, copy the sample config:\n  mkdir -p {1} && cp "
      "{3} {2}",
      path, shell_word(dir.empty() ? "." : dir), shell_word(path), shell_word(sample_config_path()));
}

std::expected<VelloqConfig, ConfigError> parse_velloq_json_str_with_label(std::string_view text,
                                                                          std::string_view label) {
  auto parsed = JsonValue::parse(text);
  if (!parsed) {
    return std::unexpected(ConfigError::parse(
        fmt::format("{}:{}: {}", label, runtime::json::json_error_location(text), parsed.error().message)));
  }
  const JsonObject* root = parsed->as_object();
  if (root == nullptr) {
    return std::unexpected(
        ConfigError::parse(fmt::format("{}: expected JSON object at top level", label)));
  }
  // The sections fill one local config that is returned only if both strict readers succeed, so
  // callers never see a half-filled one. With errors in both, the one in "auth_modes" is reported.
  VelloqConfig config;
  if (auto modes = read_auth_modes(*root, label, config); !modes) {
    return std::unexpected(std::move(modes.error()));
  }
  if (auto models = read_models(*root, label, config); !models) {
    return std::unexpected(std::move(models.error()));
  }
  config.web_search = read_web_search(*root);
  return config;
}

std::expected<VelloqConfig, ConfigError> load_velloq_config_at_with(
    const std::string& config_home, const runtime::fs_backend::FsBackend& fs) {
  const std::string path = (std::filesystem::path(config_home) / "velloq.json").string();
  // `file_missing` is set on this branch alone, which lets a caller tell an absent file from a
  // broken or unreadable one without matching the message text.
  if (!fs.exists(path)) {
    auto missing = ConfigError::parse(missing_velloq_message(path));
    missing.file_missing = true;
    return std::unexpected(std::move(missing));
  }
  auto text = runtime::fs_backend::read_small_text(fs, path);
  if (!text) {
    const std::error_code code = text.error();
    // A FIFO or device in its place, or a huge file, is a broken provider
    // file; the operating system's refusals are I/O errors.
    if (code == runtime::fs_backend::not_regular_file() || code == runtime::fs_backend::small_file_too_large())
      return std::unexpected(ConfigError::parse(fmt::format("{}: {}", path, code.message())));
    return std::unexpected(ConfigError::io(fmt::format("cannot read {}: {}", path, code.message()), code));
  }
  auto config = parse_velloq_json_str_with_label(*text, path);
  // The variables it names for a key hold credentials: no child of velq
  // inherits them from here on (a tool, a hook, a server).
  if (config) {
    // Covers the providers of every mode, not just one in use. Only variable names are registered
    // here; a key or token written directly in the file is no environment variable. A file that
    // fails to parse registers nothing.
    for (const auto& [mode, providers] : config->providers_by_mode) {
      for (const auto& [name, connection] : providers) {
        if (connection.api_key_env) support::process::add_credential_env_var(*connection.api_key_env);
        if (connection.token_env) support::process::add_credential_env_var(*connection.token_env);
      }
    }
  }
  return config;
}

}  // namespace runtime::config
