/*
 * Supplies the fixed client settings, picks the base URL from the environment or the default, and
 * turns that URL into the endpoint of the chosen format.
 */
#include "api/providers/openai_compat_config.h"

#include <cstdlib>

#include "support/text.h"

namespace api::providers::openai_compat {

OpenAiCompatConfig OpenAiCompatConfig::openai() {
  return OpenAiCompatConfig{"OpenAI", "OPENAI_API_KEY", "OPENAI_BASE_URL", kOpenAiDefaultBaseUrl,
                            kMaxRequestBodyBytes};
}

std::string read_base_url(const OpenAiCompatConfig& config) {
  return read_base_url_with(config, [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

std::string read_base_url_with(const OpenAiCompatConfig& config, const EnvLookup& env) {
  if (auto v = env(config.base_url_env); v && support::text::is_valid_utf8(*v)) return std::move(*v);
  return std::string(config.default_base_url);
}

// With Responses, "/v1//" becomes "/v1/responses"; "/v1/responses/" loses its slash first, so the
// suffix is recognised and not doubled.
std::string endpoint_for_format(std::string_view base_url, ApiFormat format) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  const std::string_view suffix = format == ApiFormat::OpenAiResponses ? "/responses" : "/chat/completions";
  std::string out(base_url);
  if (!base_url.ends_with(suffix)) out += suffix;
  return out;
}

}  // namespace api::providers::openai_compat
