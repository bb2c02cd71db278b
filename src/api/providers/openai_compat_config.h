// The static configuration of the OpenAI-compatible client and the URLs its
// requests go to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/providers/registry.h"

namespace api::providers::openai_compat {

// The texts are static: a configuration is copied by value.
struct OpenAiCompatConfig {
  // Shown in RequestBodySizeExceeded; "OpenAI" also turns on usage in streams.
  std::string_view provider_name;
  // Carried with the configuration; nothing here reads it.
  std::string_view api_key_env;
  // The variable that may override the base URL when a client is built.
  std::string_view base_url_env;
  std::string_view default_base_url;
  std::uint64_t max_request_body_bytes = 0;

  // The one configuration velq uses, for the xAI and OpenAI kinds alike.
  static OpenAiCompatConfig openai();
};

inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::uint64_t kMaxRequestBodyBytes = 104857600;  // 100 MiB

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The variable named by base_url_env exactly as set (an empty value stays
// empty), or the default when it is unset or not valid UTF-8.
std::string read_base_url(const OpenAiCompatConfig& config);
std::string read_base_url_with(const OpenAiCompatConfig& config, const EnvLookup& env);

// Trailing "/" removed, then "/responses" (Responses) or "/chat/completions"
// (any other format) appended unless the URL already ends with it.
std::string endpoint_for_format(std::string_view base_url, ApiFormat format);

}  // namespace api::providers::openai_compat
