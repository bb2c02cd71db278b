/*
 * Gives a sub-agent's conversation engine its model replies, from a chain of providers tried in
 * order. The builders make the chain once: the first provider must work, and the fallbacks that
 * cannot be built are left out. For each turn stream calls collect, which converts the request
 * once, adapts it to each provider's model and moves on after a retryable error. The engine sees a
 * reply only when it is complete, so events of a failed attempt never reach it.
 */
#include "tools/agents/provider_runtime_client.h"

#include <filesystem>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "api/prompt_cache.h"
#include "api/providers/registry.h"
#include "runtime/config/config.h"
#include "support/time.h"
#include "tools/agents/stream_conversion.h"
#include "tools/message_conversion.h"
#include "tools/tool_catalogue.h"

namespace tools {

using runtime::conversation::AssistantEvent;
using runtime::conversation::RuntimeError;

namespace {

// The collected reply, handed to the engine event by event.
class CollectedEventStream final : public runtime::conversation::AssistantEventStream {
 public:
  explicit CollectedEventStream(std::vector<AssistantEvent> events) : events_(std::move(events)) {}

  std::expected<std::optional<AssistantEvent>, RuntimeError> next(const support::AbortSignal&) override {
    // The whole reply is already here, so the signal has nothing to interrupt. Further calls after
    // the end give nullopt again.
    if (next_ == events_.size()) return std::nullopt;
    // Moves the event out, which makes the stream good for one pass.
    return std::move(events_[next_++]);
  }

 private:
  std::vector<AssistantEvent> events_;
  std::size_t next_ = 0;
};

}  // namespace

runtime::config::ProviderFallbackConfig load_provider_fallback_config(const std::filesystem::path& cwd) {
  // The parent session has already shown the settings' warnings.
  std::ostringstream ignored;
  auto loaded = runtime::config::ConfigLoader::default_for(cwd).load_with(ignored);
  // Settings that fail to load do not stop the sub-agent; it gets a default fallback
  // configuration.
  if (!loaded) return {};
  return loaded->feature_config().provider_fallbacks;
}

std::expected<ProviderEntry, std::string> build_provider_entry_with_config(
    std::string_view model, const runtime::config::VelloqConfig& config,
    std::optional<api::providers::AuthMode> auth_mode) {
  auto resolved = api::providers::registry::resolve_provider_from_config(model, auth_mode, config);
  if (!resolved) return std::unexpected(resolved.error().message());
  api::provider::ProviderOptions options;
  options.auth_mode = auth_mode;
  // Memory only: a sub-agent's requests are its own, and nothing of them is
  // kept on disk or shared with the parent's cache.
  std::shared_ptr<const support::time::Clock> clock(std::shared_ptr<void>(), &support::time::SystemClock::instance());
  // The clock pointer shares ownership with an empty pointer, so it owns nothing and never deletes
  // the clock's instance.
  options.prompt_cache = api::prompt_cache::PromptCache::with_config_with(
      api::prompt_cache::PromptCacheConfig{.session_id = "subagent"}, std::nullopt, std::move(clock));
  auto client = api::provider::make_provider(*resolved, std::move(options));
  if (!client) return std::unexpected(client.error().message());
  // Keeps the model name as resolved, not as passed in: the request, its token limit and the image
  // fitting all go by this name.
  return ProviderEntry{resolved->model, std::shared_ptr<api::provider::Provider>(std::move(*client))};
}

std::expected<std::unique_ptr<ProviderRuntimeClient>, std::string> ProviderRuntimeClient::new_with_config(
    std::string model, std::set<std::string> allowed_tools, const runtime::config::VelloqConfig& config,
    const runtime::config::ProviderFallbackConfig& fallback, std::optional<api::providers::AuthMode> auth_mode) {
  // The lambda holds references to the arguments, which is enough because new_with_builder uses
  // the builder only during the call and does not store it.
  return new_with_builder(std::move(model), std::move(allowed_tools), fallback, [&](std::string_view name) {
    return build_provider_entry_with_config(name, config, auth_mode);
  });
}

std::expected<std::unique_ptr<ProviderRuntimeClient>, std::string> ProviderRuntimeClient::new_with_builder(
    std::string model, std::set<std::string> allowed_tools, const runtime::config::ProviderFallbackConfig& fallback,
    const ProviderEntryBuilder& build, const WarningSink& warn) {
  // A configured primary replaces the model asked for. With primary "a" and fallbacks "b" and "c",
  // where "b" cannot be built, the chain is "a", "c" and one warning is given.
  const std::string primary = fallback.primary.value_or(std::move(model));
  auto first = build(primary);
  // Without its first provider the client is not made at all, even if a fallback could be built.
  if (!first) return std::unexpected(std::move(first.error()));
  std::vector<ProviderEntry> providers{std::move(*first)};
  for (const std::string& name : fallback.fallbacks) {
    auto entry = build(name);
    if (!entry) {
      warn(fmt::format("warning: skipping unavailable fallback provider {}: {}", name, entry.error()));
      continue;
    }
    providers.push_back(std::move(*entry));
  }
  return std::make_unique<ProviderRuntimeClient>(std::move(providers), std::move(allowed_tools), warn);
}

ProviderRuntimeClient::ProviderRuntimeClient(std::vector<ProviderEntry> providers, std::set<std::string> allowed_tools,
                                             WarningSink warn)
    : providers_(std::move(providers)), allowed_tools_(std::move(allowed_tools)), warn_(std::move(warn)) {}

// The parts of a request that are the same for each provider, converted once per turn and then
// copied into each attempt.
struct ProviderRuntimeClient::RequestParts {
  std::vector<api::types::ToolDefinition> tools;
  std::vector<api::types::InputMessage> messages;
  std::optional<std::string> system;
};

ProviderRuntimeClient::RequestParts ProviderRuntimeClient::request_parts(
    const runtime::conversation::ApiRequest& request) const {
  RequestParts parts;
  // Plugin and MCP tools are never offered to a sub-agent.
  for (ToolSpec& spec : tool_specs_for_allowed_tools(allowed_tools_))
    parts.tools.push_back(api::types::ToolDefinition{std::string(spec.name), std::string(spec.description),
                                                     std::move(spec.input_schema)});
  parts.messages = convert_messages(request.messages);
  // Without prompt sections `system` stays unset instead of becoming an empty string; several
  // sections are joined by blank lines.
  if (!request.system_prompt.empty()) {
    std::string system;
    for (std::size_t i = 0; i < request.system_prompt.size(); ++i) {
      if (i > 0) system += "\n\n";
      system += request.system_prompt[i];
    }
    parts.system = std::move(system);
  }
  return parts;
}

namespace {

// Builds one provider's request from the shared parts. Model name, token limit and image fitting
// come from the entry, so a fallback gets its own values and not those of the provider that
// failed.
api::types::MessageRequest request_for(const ProviderEntry& entry, const std::vector<api::types::ToolDefinition>& tools,
                                       const std::vector<api::types::InputMessage>& messages,
                                       const std::optional<std::string>& system) {
  api::types::MessageRequest out;
  out.model = entry.model;
  out.max_tokens = api::providers::registry::max_tokens_for_model(entry.model);
  out.messages = messages;
  // Works on the copy just made: the shared messages must stay as they were for the next provider.
  fit_images_to_model(out.messages, entry.model);
  out.system = system;
  // A choice without tools is refused by providers: a definition whose tools
  // name no built-in tool must still be able to talk.
  if (!tools.empty()) {
    out.tools = tools;
    out.tool_choice = api::types::ToolChoice{api::types::ToolChoice::Auto{}};
  }
  out.stream = true;
  return out;
}

}  // namespace

// Uses the same two steps as collect, so it gives the request that collect would send to this
// entry.
api::types::MessageRequest ProviderRuntimeClient::build_request(const runtime::conversation::ApiRequest& request,
                                                                const ProviderEntry& entry) const {
  RequestParts parts = request_parts(request);
  return request_for(entry, parts.tools, parts.messages, parts.system);
}

// Returns all events of the first provider that succeeds, or the message of the error that ended
// the search.
std::expected<std::vector<AssistantEvent>, std::string> ProviderRuntimeClient::collect(
    const runtime::conversation::ApiRequest& request, const std::optional<support::AbortSignal>& abort) {
  const RequestParts parts = request_parts(request);
  std::optional<api::error::ApiError> remembered;
  for (std::size_t i = 0; i < providers_.size(); ++i) {
    const ProviderEntry& entry = providers_[i];
    auto events =
        stream_with_provider(*entry.client, request_for(entry, parts.tools, parts.messages, parts.system), abort);
    if (events) return std::move(*events);
    // After an abort no other provider may be tried, even when the error it caused counts as
    // retryable.
    const bool aborted = abort && abort->is_aborted();
    // The last provider has no successor, so its error is returned even if retryable. In a chain
    // of three that all fail with retryable errors, the first two give warnings and the caller
    // gets the third one's message.
    if (!aborted && events.error().is_retryable() && i + 1 < providers_.size()) {
      warn_(fmt::format("provider {} failed with retryable error, falling back: {}", entry.model,
                        events.error().message()));
      remembered = std::move(events.error());
      continue;
    }
    return std::unexpected(events.error().message());
  }
  if (remembered) return std::unexpected(remembered->message());
  // Reached only with an empty chain: otherwise the last pass of the loop returns.
  return std::unexpected(std::string("provider chain exhausted with no attempts"));
}

std::expected<std::unique_ptr<runtime::conversation::AssistantEventStream>, RuntimeError> ProviderRuntimeClient::stream(
    runtime::conversation::ApiRequest request, const support::AbortSignal& abort) {
  // Blocks until the reply is complete or the chain has failed; the events are then replayed from
  // memory.
  auto events = collect(request, abort);
  if (!events) return std::unexpected(RuntimeError(std::move(events.error())));
  return std::make_unique<CollectedEventStream>(std::move(*events));
}

}  // namespace tools
