// The command line's model client: turns each engine request into one
// provider request, converts the streamed reply into the engine's events
// (what the user sees is drawn from those by the turn's observer), guards the first seconds after a tool result
// against a stalled model (one retry), and answers an empty streamed reply
// with one non-streamed request.
//
// The provider is reached through the api::provider::Provider seam so the
// client can be run against a scripted provider; AnthropicRuntimeClient::create
// wires it to the configured provider.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/error.h"
#include "api/prompt_cache.h"
#include "api/provider.h"
#include "api/tool_input_cap.h"
#include "api/types.h"
#include "cli/client/runtime_options.h"
#include "runtime/conversation/model_client.h"
#include "runtime/conversation/observer.h"
#include "runtime/conversation/turn_context.h"
#include "support/abort_signal.h"
#include "tools/message_conversion.h"
#include "tools/registry.h"

namespace tools {
class WrittenHistory;
}  // namespace tools

namespace velq::cli::api_client {

// The turn's error when a stream ended before its message did, after part
// of the answer was shown.
inline constexpr std::string_view kAnswerCutOff = "the model's answer was cut off";

using runtime::conversation::AssistantEvent;
using runtime::conversation::RuntimeObserver;

// The exact user message appended to the fallback of a post-tool request.
inline constexpr std::string_view kContinuationNudge =
    "The previous tool execution is complete. Send a final ordinary assistant message to the user in the user's "
    "language. Do not call tools. Only describe actions explicitly confirmed by the tool results. Only list files "
    "whose paths are explicitly present in the tool results. If the tool result only created a draft/helper "
    "script, say that the final deliverables have not been generated yet and identify the draft script path.";
inline constexpr std::string_view kStallTimeoutError = "post-tool stall: model did not respond within timeout";
inline constexpr std::string_view kStallEndedError = "post-tool stall: model stream ended before first event";
inline constexpr std::string_view kStallMarker = "post-tool stall";
inline constexpr std::chrono::milliseconds kPostToolStallTimeout{10000};
// How long a streamed reply may go without a byte (settings:
// "streamIdleTimeoutSeconds"). Long enough for a reasoning model between
// its events, short enough that an unattended run does not hang.
inline constexpr std::chrono::seconds kDefaultStreamIdleTimeout{120};
// Times a stream that stalled or was cut before it showed anything is
// opened again.
inline constexpr int kStreamReopens = 2;
// "the model's stream stalled for N s".
std::string stream_stalled_error(std::chrono::milliseconds idle);

// ---- message conversion ----

// One conversion for both model clients.
using tools::convert_messages;

// ---- stream processing ----

struct PendingToolUse {
  std::string id;
  std::string name;
  std::string input;  // JSON text
  std::optional<std::string> thought_signature;
};

// One reply block turned into events. A tool use only becomes the pending
// tool use (its input text empty when streaming and the input is an empty
// object, since the input then arrives as deltas). A thinking block is told
// to `observer` (may be null) as it starts: a redacted one has no events.
void push_output_block(const api::types::OutputContentBlock& block, RuntimeObserver* observer,
                       std::deque<AssistantEvent>& events, std::optional<PendingToolUse>& pending_tool,
                       bool streaming);

// A whole non-streamed response as events, ending with usage and message
// stop; tool uses are queued at once.
std::deque<AssistantEvent> response_to_events(const api::types::MessageResponse& response, RuntimeObserver* observer);

using tools::usage_event;

// The stream handed back to the engine for one successful attempt.
class CliStreamState final : public runtime::conversation::AssistantEventStream {
 public:
  // `fallback`, when given, is what the non-streamed request for an empty
  // reply is made from (fallback_request); it is made only when needed.
  // `request` is what the stream answers: a stream that stalls or is cut
  // before it showed anything is sent again from it (with `trace_id`).
  CliStreamState(std::unique_ptr<api::provider::ProviderStream> stream,
                 std::optional<api::types::StreamEvent> pending_first,
                 std::shared_ptr<api::provider::Provider> provider,
                 std::shared_ptr<const api::types::MessageRequest> fallback, bool post_tool, std::string session_id,
                 RuntimeObserver* observer, support::AbortSignal attempt_abort, support::AbortRegistration abort_link,
                 std::optional<std::string> trace_id = std::nullopt);
  ~CliStreamState() override;

  std::expected<std::optional<AssistantEvent>, runtime::conversation::RuntimeError> next(
      const support::AbortSignal& abort) override;

  // Queues the engine events of one provider event.
  void process_provider_event(const api::types::StreamEvent& event);

  const std::deque<AssistantEvent>& queued_events() const { return events_; }

 private:
  void queue_prompt_cache_event();
  std::expected<std::optional<AssistantEvent>, runtime::conversation::RuntimeError> on_stream_end();
  // The stream failed: opens it again when nothing was shown yet and it
  // stalled or was cut (true), else the turn's error.
  std::expected<bool, runtime::conversation::RuntimeError> on_stream_error(const api::error::ApiError& error);

  std::shared_ptr<const api::types::MessageRequest> request_;
  std::optional<std::string> trace_id_;
  int reopens_left_ = kStreamReopens;
  // A text, thinking or tool event was made: the reply can no longer be
  // asked for again without the user seeing it twice.
  bool shown_ = false;

  std::shared_ptr<const api::types::MessageRequest> fallback_;
  bool post_tool_ = false;
  std::unique_ptr<api::provider::ProviderStream> stream_;
  std::optional<api::types::StreamEvent> pending_first_;
  std::shared_ptr<api::provider::Provider> provider_;
  std::string session_id_;
  RuntimeObserver* observer_ = nullptr;
  std::deque<AssistantEvent> events_;
  std::optional<PendingToolUse> pending_tool_;
  // The pending tool's input as it streams in, within the tool's limit.
  api::tool_input_cap::StreamedToolInput pending_input_;
  bool message_stop_seen_ = false;
  // A message_delta named why the message stopped: the answer is whole even
  // when its message_stop never comes.
  bool stop_reason_seen_ = false;
  bool output_produced_ = false;
  bool finished_ = false;
  support::AbortSignal attempt_abort_;
  support::AbortRegistration abort_link_;
};

// The non-streamed request that answers an empty streamed reply to
// `request`: the same request, and after a tool result without tools and with
// kContinuationNudge as a last user message.
api::types::MessageRequest fallback_request(const api::types::MessageRequest& request, bool post_tool);

// ---- the client ----

struct ClientSettings {
  // The registry whose definitions the requests offer.
  explicit ClientSettings(tools::GlobalToolRegistry registry) : tool_registry(std::move(registry)) {}

  std::string session_id;
  std::string model;
  std::uint32_t max_tokens = 0;
  tools::GlobalToolRegistry tool_registry;
  tools::AllowedTools allowed_tools;
  bool enable_tools = true;
  // How many leading sections of a request's system prompt are static (the
  // rest are dynamic), for the cache hints.
  std::size_t static_section_count = 0;
  std::chrono::milliseconds stall_timeout = kPostToolStallTimeout;
  std::chrono::milliseconds stream_idle_timeout = kDefaultStreamIdleTimeout;
};

class AnthropicRuntimeClient final : public runtime::conversation::ApiClient {
 public:
  // Resolves the configured provider and builds its client with the
  // session's prompt cache and telemetry; the first failure's message.
  static std::expected<std::unique_ptr<AnthropicRuntimeClient>, std::string> create(
      std::string session_id, const RuntimeConfig& options, tools::GlobalToolRegistry registry);

  AnthropicRuntimeClient(std::shared_ptr<api::provider::Provider> provider, ClientSettings settings);

  std::expected<std::unique_ptr<runtime::conversation::AssistantEventStream>, runtime::conversation::RuntimeError>
  stream(runtime::conversation::ApiRequest request, const support::AbortSignal& abort) override;

  std::expected<std::string, runtime::conversation::RuntimeError> send_compaction(
      const std::vector<runtime::session::ConversationMessage>& messages, std::string_view model,
      std::string_view system, std::uint32_t max_output_tokens) override;
  std::expected<std::string, runtime::conversation::RuntimeError> send_compaction_input(
      const runtime::compact::CompactionInput& request) override;

  // The streamed provider request for an engine request.
  api::types::MessageRequest build_request(const runtime::conversation::ApiRequest& request) const;

  // Written by the live session between turns.
  void set_reasoning_effort(std::optional<std::string> effort) { reasoning_effort_ = std::move(effort); }
  // The tools the requests that follow offer (an MCP server came or went).
  void set_tool_registry(tools::GlobalToolRegistry registry);

  const std::string& model() const { return settings_.model; }
  const std::string& session_id() const { return settings_.session_id; }
  const std::optional<std::string>& reasoning_effort() const { return reasoning_effort_; }

 private:
  // Sends a summarisation request unstreamed; its text.
  std::expected<std::string, runtime::conversation::RuntimeError> send_summary_request(
      api::types::MessageRequest& request);
  // The request's history: handed to the Anthropic body writer one message
  // at a time, converted whole for any other provider.
  // A summarisation's body is not kept for later requests (`keep` false).
  // `stamp` is the messages' list stamp (none: not known).
  void set_history(api::types::MessageRequest& out, std::span<const runtime::session::ConversationMessage> messages,
                   bool keep = true, const runtime::session::MessageListStamp& stamp = {}) const;
  // Lets go of the body kept from the last request: a summarisation is
  // about to replace the history it was written from, and must not hold it
  // beside its own.
  void forget_written_history();
  std::expected<std::unique_ptr<CliStreamState>, std::string> try_start_stream(
      const std::shared_ptr<const api::types::MessageRequest>& request, bool watch_stall, bool post_tool,
      RuntimeObserver* observer, const std::optional<std::string>& trace_id, const support::AbortSignal& abort);

  std::shared_ptr<api::provider::Provider> provider_;
  ClientSettings settings_;
  std::optional<std::string> reasoning_effort_;
  // The body writer's text of the history's leading messages, kept from one
  // request to the next so that a later turn writes only what was added.
  std::shared_ptr<tools::WrittenHistory> written_history_;
  // The tool list the requests offer, made when the tool set changes (with
  // the writers' texts of it made once), not for every request.
  mutable std::mutex tool_list_mutex_;
  mutable std::optional<api::types::ToolList> tool_list_;
};

// The configured provider, resolved and built (with the session's prompt
// cache and tracer), the resolved model name and its default maximum output
// tokens.
struct ConnectedProvider {
  std::shared_ptr<api::provider::Provider> provider;
  std::string model;
  std::uint32_t max_tokens = 0;
};
std::expected<ConnectedProvider, std::string> connect_provider(std::string_view session_id,
                                                               const RuntimeConfig& options);

// ---- turn results for the one-shot output ----

// The text blocks of the turn's last assistant message, joined.
std::string final_assistant_text(const runtime::conversation::TurnSummary& summary);
// JSON arrays of objects with sorted keys.
nlohmann::json collect_tool_uses(const runtime::conversation::TurnSummary& summary);
nlohmann::json collect_tool_results(const runtime::conversation::TurnSummary& summary);
nlohmann::json collect_prompt_cache_events(const runtime::conversation::TurnSummary& summary);

}  // namespace velq::cli::api_client
