// The provider and model file velloq.json: providers grouped by
// authentication mode, the models with their per-mode provider mappings, and
// the web-search settings. It is separate from the layered settings and is
// never merged with them.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/config/config_error.h"

namespace runtime::fs_backend {
class FsBackend;
}

namespace runtime::config {

// One provider under one authentication mode. Texts are kept as written.
struct ProviderConnectionConfig {
  std::string base_url;                    // "baseUrl", required
  std::optional<std::string> api_key;      // "apiKey"
  std::optional<std::string> api_key_env;  // "apiKeyEnv"
  std::optional<std::string> token;        // "token", never empty
  std::optional<std::string> token_env;    // "tokenEnv"
  std::optional<std::string> auth_file;    // "authFile"

  bool operator==(const ProviderConnectionConfig&) const = default;
};

// How one model is served under one authentication mode.
struct ModelProviderMapping {
  std::string provider;           // a provider name under the same mode
  std::string model;              // the provider's model id
  std::optional<std::string> api;  // wire format, as written

  bool operator==(const ModelProviderMapping&) const = default;
};

struct ModelConfigEntry {
  std::string alias;  // defaults to the key as written
  std::string name;   // defaults to the key as written
  std::vector<std::string> input;
  std::map<std::string, ModelProviderMapping> providers;  // mode -> mapping

  bool operator==(const ModelConfigEntry&) const = default;
};

// The default Tavily endpoint of the model-routing proxy service.
inline constexpr std::string_view kDefaultWebSearchApiUrl =
    "https://api.tolvane.com/search/tavily/search";

struct WebSearchConfig {
  std::string provider = "tavily";
  std::string api_url = std::string(kDefaultWebSearchApiUrl);
  std::string api_key;

  static WebSearchConfig default_config() { return WebSearchConfig(); }
  bool operator==(const WebSearchConfig&) const = default;
};

struct VelloqConfig {
  WebSearchConfig web_search;
  // mode -> provider name -> connection.
  std::map<std::string, std::map<std::string, ProviderConnectionConfig>> providers_by_mode;
  // ASCII-lower-cased model key -> entry.
  std::map<std::string, ModelConfigEntry> models;

  bool operator==(const VelloqConfig&) const = default;
};

// Parses the file's text; every message names the file as `label`. The first
// failure in reading order is returned as a Parse error.
std::expected<VelloqConfig, ConfigError> parse_velloq_json_str_with_label(std::string_view text,
                                                                          std::string_view label);

// Reads "<config home>/velloq.json" through `fs` (only exists and
// read_to_string). A missing file fails with the "missing velloq.json: expected
// at ..." message as a Parse error; a read failure is an Io error.
std::expected<VelloqConfig, ConfigError> load_velloq_config_at_with(
    const std::string& config_home, const runtime::fs_backend::FsBackend& fs);

// The text of the missing-file error for `path`.
std::string missing_velloq_message(std::string_view path);

}  // namespace runtime::config
