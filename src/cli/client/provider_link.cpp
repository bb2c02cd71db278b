// The client's construction from the runtime options over the configured
// provider.
#include "api/provider.h"
#include "api/providers/registry.h"
#include "cli/client/api_client.h"
#include "telemetry/log_sink.h"
#include "telemetry/session_tracer.h"

namespace velq::cli::api_client {

// Both fallible steps, resolving the configuration and building the provider, return early with
// their error's message as plain text, so a caller gets either a complete ConnectedProvider or a
// string.
std::expected<ConnectedProvider, std::string> connect_provider(std::string_view session_id,
                                                               const RuntimeConfig& options) {
  auto resolved =
      api::providers::registry::resolve_provider_from_config(options.model, options.auth_mode, options.velloq_config);
  if (!resolved) return std::unexpected(resolved.error().message());
  api::prompt_cache::PromptCacheConfig cache_config;
  cache_config.session_id = std::string(session_id);
  // Completions expire after 30 seconds, prompts after 300, ten times as long.
  cache_config.completion_ttl = std::chrono::seconds(30);
  cache_config.prompt_ttl = std::chrono::seconds(300);
  cache_config.cache_break_min_drop = 2000;
  // A log that cannot be opened is reported once; the requests go on without it.
  auto sink = telemetry::QuennetLogSink::open_or_disabled();
  api::provider::ProviderOptions provider_options;
  provider_options.auth_mode = options.auth_mode;
  provider_options.prompt_cache = api::prompt_cache::PromptCache::with_config(std::move(cache_config));
  provider_options.tracer = telemetry::SessionTracer(session_id, std::shared_ptr<telemetry::TelemetrySink>(sink));
  // `*resolved` is passed without a move because its model is still read below.
  auto provider = api::provider::make_provider(*resolved, std::move(provider_options));
  if (!provider) return std::unexpected(provider.error().message());

  ConnectedProvider out;
  out.provider = std::move(*provider);
  // The model comes from the resolution, not from `options.model`, and must be set before the next
  // line, which looks up the token limit by it.
  out.model = resolved->model;
  out.max_tokens = api::providers::registry::max_tokens_for_model(out.model);
  return out;
}

std::expected<std::unique_ptr<AnthropicRuntimeClient>, std::string> AnthropicRuntimeClient::create(
    std::string session_id, const RuntimeConfig& options, tools::GlobalToolRegistry registry) {
  // Runs while `session_id` still holds its text: connect_provider takes a view of it, and the
  // string is moved into the settings only afterwards.
  auto provider = connect_provider(session_id, options);
  if (!provider) return std::unexpected(std::move(provider.error()));
  ClientSettings settings(std::move(registry));
  settings.session_id = std::move(session_id);
  settings.model = std::move(provider->model);
  settings.max_tokens = provider->max_tokens;
  settings.allowed_tools = options.allowed_tools;
  settings.enable_tools = options.enable_tools;
  // Only the number of static sections is kept here, not their text.
  settings.static_section_count = options.system_prompt.static_sections.size();
  // Without a configured timeout, the value ClientSettings was constructed with stays in force.
  if (options.stream_idle_timeout) settings.stream_idle_timeout = *options.stream_idle_timeout;
  return std::make_unique<AnthropicRuntimeClient>(std::move(provider->provider), std::move(settings));
}

}  // namespace velq::cli::api_client
