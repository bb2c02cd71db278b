// The command line's model client: turns each engine request into one
// provider request, streams the reply to the terminal while converting it
// into the engine's events, guards the first seconds after a tool result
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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/error.h"
#include "api/prompt_cache.h"
#include "api/provider.h"
#include "api/types.h"
#include "cli/client/output.h"
#include "cli/client/progress_reporter.h"
#include "cli/client/runtime_options.h"
#include "cli/client/text_layout.h"
#include "cli/render/markdown.h"
#include "cli/render/spinner.h"
#include "runtime/conversation/conversation.h"
#include "support/abort_signal.h"
#include "tools/registry.h"

namespace velq::cli::api_client {

using output::OutputLineSender;
using runtime::conversation::AssistantEvent;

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

// ---- message conversion ----

// Session messages to request messages: thinking dropped, tool inputs parsed
// (text that is not JSON becomes {"raw": text}), roles other than assistant
// sent as "user", consecutive tool results merged into one user message.
// A past tool input is taken from the block's parse cache, never parsed again.
std::vector<api::types::InputMessage> convert_messages(
    std::span<const runtime::session::ConversationMessage> messages);

// ---- stream processing ----

// Where one reply's output goes and what it feeds besides the engine.
struct StreamSurface {
  bool emit_output = true;
  std::optional<OutputLineSender> output_lines;
  // Stands for standard output; none means the real one.
  std::shared_ptr<output::OutputWriter> terminal;
  std::optional<render::SpinnerRef> spinner;
  std::optional<InternalPromptProgressReporter> progress_reporter;
  render::RenderEnvironment render_env = render::RenderEnvironment::from_process();
  std::size_t width = 80;

  // Discard when output is off, else the interface channel when present,
  // else the terminal.
  std::shared_ptr<output::OutputWriter> writer() const;
};

struct PendingToolUse {
  std::string id;
  std::string name;
  std::string input;  // JSON text
  std::optional<std::string> thought_signature;
};

// One reply block, written and turned into events. A tool use only becomes
// the pending tool use (its input text empty when streaming and the input is
// an empty object, since the input then arrives as deltas).
std::expected<void, std::string> push_output_block(const api::types::OutputContentBlock& block,
                                                   output::OutputWriter& out, std::deque<AssistantEvent>& events,
                                                   std::optional<PendingToolUse>& pending_tool, bool streaming,
                                                   bool& thinking_notice_shown, ResponseGlyphState& glyph,
                                                   const render::RenderEnvironment& render_env);

// A whole non-streamed response as events, ending with usage and message
// stop; tool uses are queued at once, no tool-call line is written.
std::expected<std::deque<AssistantEvent>, std::string> response_to_events(
    const api::types::MessageResponse& response, output::OutputWriter& out, std::size_t width,
    const render::RenderEnvironment& render_env);

runtime::conversation::assistant_event::Usage usage_event(const api::types::Usage& usage);

// The stream handed back to the engine for one successful attempt.
class CliStreamState final : public runtime::conversation::AssistantEventStream {
 public:
  CliStreamState(std::unique_ptr<api::provider::ProviderStream> stream, std::optional<api::types::StreamEvent> pending_first,
                 std::shared_ptr<api::provider::Provider> provider, std::optional<api::types::MessageRequest> fallback,
                 std::string session_id, StreamSurface surface, support::AbortSignal attempt_abort,
                 support::AbortRegistration abort_link);
  ~CliStreamState() override;

  std::expected<std::optional<AssistantEvent>, runtime::conversation::RuntimeError> next(
      const support::AbortSignal& abort) override;

  // Writes what one provider event shows and queues its engine events.
  std::expected<void, std::string> process_provider_event(const api::types::StreamEvent& event);

  const std::deque<AssistantEvent>& queued_events() const { return events_; }

 private:
  std::expected<void, std::string> flush_markdown();
  void queue_prompt_cache_event();
  std::expected<std::optional<AssistantEvent>, runtime::conversation::RuntimeError> on_stream_end();

  std::optional<api::types::MessageRequest> fallback_;
  std::unique_ptr<api::provider::ProviderStream> stream_;
  std::optional<api::types::StreamEvent> pending_first_;
  std::shared_ptr<api::provider::Provider> provider_;
  std::string session_id_;
  StreamSurface surface_;
  render::TerminalRenderer renderer_;
  std::string markdown_;
  std::deque<AssistantEvent> events_;
  std::optional<PendingToolUse> pending_tool_;
  ResponseGlyphState glyph_;
  bool thinking_notice_shown_ = false;
  bool message_stop_seen_ = false;
  bool output_produced_ = false;
  bool finished_ = false;
  support::AbortSignal attempt_abort_;
  support::AbortRegistration abort_link_;
};

// ---- the client ----

struct ClientSettings {
  std::string session_id;
  std::string model;
  std::uint32_t max_tokens = 0;
  tools::GlobalToolRegistry tool_registry;
  tools::AllowedTools allowed_tools;
  std::optional<InternalPromptProgressReporter> progress_reporter;
  bool enable_tools = true;
  bool emit_output = true;
  // How many leading sections of a request's system prompt are static (the
  // rest are dynamic), for the cache hints.
  std::size_t static_section_count = 0;
  std::chrono::milliseconds stall_timeout = kPostToolStallTimeout;
  // Test seams: the stand-in for standard output, the layout width (none:
  // the terminal's) and the renderer's environment (none: the process's).
  std::shared_ptr<output::OutputWriter> terminal;
  std::optional<std::size_t> width;
  std::optional<render::RenderEnvironment> render_env;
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

  // The streamed provider request for an engine request.
  api::types::MessageRequest build_request(const runtime::conversation::ApiRequest& request) const;

  // Written by the live session between turns.
  void set_reasoning_effort(std::optional<std::string> effort) { reasoning_effort_ = std::move(effort); }
  void set_spinner(std::optional<render::SpinnerRef> spinner) { spinner_ = std::move(spinner); }
  void set_output_lines(std::optional<OutputLineSender> sender) { output_lines_ = std::move(sender); }

  const std::string& model() const { return settings_.model; }
  const std::string& session_id() const { return settings_.session_id; }
  const std::optional<std::string>& reasoning_effort() const { return reasoning_effort_; }

 private:
  std::expected<std::unique_ptr<CliStreamState>, std::string> try_start_stream(
      const api::types::MessageRequest& request, bool watch_stall,
      const std::optional<api::types::MessageRequest>& fallback, const support::AbortSignal& abort);
  StreamSurface surface() const;

  std::shared_ptr<api::provider::Provider> provider_;
  ClientSettings settings_;
  std::optional<std::string> reasoning_effort_;
  std::optional<render::SpinnerRef> spinner_;
  std::optional<OutputLineSender> output_lines_;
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
