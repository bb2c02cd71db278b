// The gateway over the configured provider client, and the client's
// construction from the runtime options.
#include "api/client.h"
#include "api/providers/registry.h"
#include "cli/client/api_client.h"
#include "telemetry/log_sink.h"
#include "telemetry/session_tracer.h"

namespace velq::cli::api_client {
namespace {

class ProviderStreamAdapter final : public ProviderEventStream {
 public:
  explicit ProviderStreamAdapter(api::client::MessageStream stream) : stream_(std::move(stream)) {}
  std::expected<std::optional<api::types::StreamEvent>, api::error::ApiError> next_event() override {
    return stream_.next_event();
  }

 private:
  api::client::MessageStream stream_;
};

class ProviderClientGateway final : public ProviderGateway {
 public:
  explicit ProviderClientGateway(api::client::ProviderClient client) : client_(std::move(client)) {}

  std::expected<std::unique_ptr<ProviderEventStream>, api::error::ApiError> open_stream(
      const api::types::MessageRequest& request, const std::optional<std::string>& request_id,
      const support::AbortSignal& abort) override {
    api::types::MessageRequest streamed = request;
    streamed.stream = true;
    auto stream = client_.stream_message(streamed, request_id, abort);
    if (!stream) return std::unexpected(std::move(stream.error()));
    return std::make_unique<ProviderStreamAdapter>(std::move(*stream));
  }

  std::expected<api::types::MessageResponse, api::error::ApiError> send_message(
      const api::types::MessageRequest& request, const support::AbortSignal* abort) override {
    std::optional<support::AbortSignal> signal;
    if (abort) signal = *abort;
    return client_.send_message(request, std::nullopt, signal);
  }

  std::optional<api::prompt_cache::PromptCacheRecord> take_last_prompt_cache_record() override {
    return client_.take_last_prompt_cache_record();
  }

 private:
  api::client::ProviderClient client_;
};

}  // namespace

std::expected<ConnectedProvider, std::string> connect_provider(std::string_view session_id,
                                                               const RuntimeConfig& options) {
  auto resolved =
      api::providers::registry::resolve_provider_from_config(options.model, options.auth_mode, options.velloq_config);
  if (!resolved) return std::unexpected(resolved.error().message());
  auto client = api::client::ProviderClient::from_resolved(*resolved, options.auth_mode);
  if (!client) return std::unexpected(client.error().message());

  api::prompt_cache::PromptCacheConfig cache_config;
  cache_config.session_id = std::string(session_id);
  cache_config.completion_ttl = std::chrono::seconds(30);
  cache_config.prompt_ttl = std::chrono::seconds(300);
  cache_config.cache_break_min_drop = 2000;
  api::client::ProviderClient with_cache =
      std::move(*client).with_prompt_cache(api::prompt_cache::PromptCache::with_config(std::move(cache_config)));

  auto sink = telemetry::QuennetLogSink::open();
  if (!sink) return std::unexpected(sink.error().message);
  telemetry::SessionTracer tracer(session_id, std::shared_ptr<telemetry::TelemetrySink>(*sink));
  api::client::ProviderClient traced = std::move(with_cache).with_session_tracer(std::move(tracer));

  ConnectedProvider out;
  out.gateway = std::make_shared<ProviderClientGateway>(std::move(traced));
  out.model = resolved->model;
  out.max_tokens = api::providers::registry::max_tokens_for_model(out.model);
  return out;
}

std::expected<std::unique_ptr<AnthropicRuntimeClient>, std::string> AnthropicRuntimeClient::create(
    std::string session_id, const RuntimeConfig& options, tools::GlobalToolRegistry registry) {
  auto provider = connect_provider(session_id, options);
  if (!provider) return std::unexpected(std::move(provider.error()));
  ClientSettings settings;
  settings.session_id = std::move(session_id);
  settings.model = std::move(provider->model);
  settings.max_tokens = provider->max_tokens;
  settings.tool_registry = std::move(registry);
  settings.allowed_tools = options.allowed_tools;
  settings.progress_reporter = options.progress_reporter;
  settings.enable_tools = options.enable_tools;
  settings.emit_output = options.emit_output;
  settings.static_section_count = options.system_prompt.static_sections.size();
  return std::make_unique<AnthropicRuntimeClient>(std::move(provider->gateway), std::move(settings));
}

}  // namespace velq::cli::api_client
