// The sub-agent's model client: an ordered chain of providers (the primary,
// then the fallbacks that could be built) walked afresh on every model call,
// moving on only after a retryable failure; the built-in tools the
// sub-agent may use, nothing else; and the whole reply collected before the
// engine sees any of it (a sub-agent prints nothing while it streams).
//
// Providers are reached through the api::provider::Provider seam, so tests
// run the client over scripted providers.
#pragma once

#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/provider.h"
#include "api/providers/auth_mode.h"
#include "api/types.h"
#include "runtime/config/feature_config.h"
#include "runtime/config/velloq_config.h"
#include "runtime/conversation/model_client.h"
#include "tools/agents/diagnostics.h"

namespace tools {

struct ProviderEntry {
  std::string model;  // the resolved provider's model, not the configured name
  std::shared_ptr<api::provider::Provider> client;
};

// "providerFallbacks" of the merged settings of `cwd`; the empty
// configuration, silently, when the settings cannot be read.
runtime::config::ProviderFallbackConfig load_provider_fallback_config(const std::filesystem::path& cwd);

// Resolves `model` and builds its provider (with a prompt cache of its own,
// held in memory); the error's display text on failure.
std::expected<ProviderEntry, std::string> build_provider_entry_with_config(
    std::string_view model, const runtime::config::VelloqConfig& config,
    std::optional<api::providers::AuthMode> auth_mode);

// Builds one entry for a model name (the seam construction is tested
// through).
using ProviderEntryBuilder = std::function<std::expected<ProviderEntry, std::string>(std::string_view model)>;
class ProviderRuntimeClient final : public runtime::conversation::ApiClient {
 public:
  // The primary is the fallback configuration's "primary" when set (the
  // job's model is then not used), else `model`; a primary that cannot be
  // built fails the construction, silently. Each fallback that cannot be
  // built is left out with "warning: skipping unavailable fallback provider
  // {name}: {error}".
  static std::expected<std::unique_ptr<ProviderRuntimeClient>, std::string> new_with_config(
      std::string model, std::set<std::string> allowed_tools, const runtime::config::VelloqConfig& config,
      const runtime::config::ProviderFallbackConfig& fallback, std::optional<api::providers::AuthMode> auth_mode);
  static std::expected<std::unique_ptr<ProviderRuntimeClient>, std::string> new_with_builder(
      std::string model, std::set<std::string> allowed_tools, const runtime::config::ProviderFallbackConfig& fallback,
      const ProviderEntryBuilder& build, const WarningSink& warn = warn_to_stderr);

  ProviderRuntimeClient(std::vector<ProviderEntry> providers, std::set<std::string> allowed_tools,
                        WarningSink warn = warn_to_stderr);

  // One model call: the request parts built once, then the chain walked;
  // a retryable failure with an entry left writes "provider {model} failed
  // with retryable error, falling back: {error}" and tries the next; any
  // other failure ends the call with the error's display text.
  std::expected<std::unique_ptr<runtime::conversation::AssistantEventStream>, runtime::conversation::RuntimeError>
  stream(runtime::conversation::ApiRequest request, const support::AbortSignal& abort) override;

  // send_compaction keeps the engine's default, "compaction not supported
  // by this API client": the engine then compacts the session locally.

  // The chain walk behind stream(), its events in order.
  std::expected<std::vector<runtime::conversation::AssistantEvent>, std::string> collect(
      const runtime::conversation::ApiRequest& request, const std::optional<support::AbortSignal>& abort);

  // The request for one entry (its model and output limit) over the parts
  // of `request`: the allowed built-in tools and "auto" only when at least
  // one tool is sent.
  api::types::MessageRequest build_request(const runtime::conversation::ApiRequest& request,
                                           const ProviderEntry& entry) const;

  const std::vector<ProviderEntry>& providers() const { return providers_; }
  const std::set<std::string>& allowed_tools() const { return allowed_tools_; }

 private:
  struct RequestParts;
  RequestParts request_parts(const runtime::conversation::ApiRequest& request) const;

  std::vector<ProviderEntry> providers_;
  std::set<std::string> allowed_tools_;
  WarningSink warn_;
};

}  // namespace tools
