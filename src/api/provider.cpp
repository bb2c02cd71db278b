#include "api/provider.h"

#include <fmt/format.h>

#include "api/providers/anthropic.h"
#include "api/providers/registry.h"

namespace api::provider {

namespace {

std::string_view not_yet_name(providers::ApiFormat format, providers::ProviderKind kind) {
  if (format == providers::ApiFormat::Gemini) return "Gemini";
  if (kind == providers::ProviderKind::Codex) return "Codex";
  return "OpenAI-compatible";
}

}  // namespace

std::expected<std::unique_ptr<Provider>, error::ApiError> make_provider(const providers::ResolvedProvider& resolved,
                                                                        ProviderOptions options) {
  switch (resolved.api_format) {
    case providers::ApiFormat::AnthropicMessages:
      return providers::anthropic::make_provider(resolved, std::move(options));
    default:
      break;
  }
  return std::unexpected(error::ApiError(error::Configuration{fmt::format(
      "the {} provider is not yet available in this build", not_yet_name(resolved.api_format, resolved.provider_kind))}));
}

}  // namespace api::provider
