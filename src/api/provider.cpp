/*
 * Chooses a provider implementation from the resolved API format and returns whatever that
 * implementation's own factory yields, error included.
 */
#include "api/provider.h"


#include "api/providers/anthropic.h"
#include "api/providers/codex.h"
#include "api/providers/gemini.h"
#include "api/providers/openai_compat.h"
#include "api/providers/registry.h"

namespace api::provider {

std::expected<std::unique_ptr<Provider>, error::ApiError> make_provider(const providers::ResolvedProvider& resolved,
                                                                        ProviderOptions options) {
  switch (resolved.api_format) {
    case providers::ApiFormat::AnthropicMessages:
      return providers::anthropic::make_provider(resolved, std::move(options));
    case providers::ApiFormat::OpenAiCompletions:
    case providers::ApiFormat::OpenAiResponses:
      // Both OpenAI formats share this branch, so the format alone can't decide: kind Codex goes
      // to the codex factory, any other kind to openai_compat. The kind is not consulted for the
      // other formats.
      if (resolved.provider_kind == providers::ProviderKind::Codex) {
        return providers::codex::make_provider(resolved, std::move(options));
      }
      return providers::openai_compat::make_provider(resolved, std::move(options));
    case providers::ApiFormat::Gemini:
      return providers::gemini::make_provider(resolved, std::move(options));
  }
  // The switch has no default, so a format value matching no case ends here as a configuration
  // error.
  return std::unexpected(error::ApiError(error::Configuration{"unknown provider format"}));
}

}  // namespace api::provider
