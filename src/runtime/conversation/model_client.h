// The engine's model client: the request it hands over, the events a
// response streams back, and the ApiClient interface every provider adapter
// implements. Clients and streams must return promptly once the abort
// signal they are handed is set.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/conversation/runtime_error.h"
#include "runtime/session/session.h"
#include "support/abort_signal.h"

namespace runtime::compact {
struct CompactionInput;
}  // namespace runtime::compact

namespace runtime::conversation {

using HookAbortSignal = support::AbortSignal;
using session::ConversationMessage;
using session::MessageUsage;

class RuntimeObserver;

struct ApiRequest {
  // The system prompt's rendered sections, static then dynamic.
  std::span<const std::string> system_prompt;
  // Every message of the session at the moment of the request, oldest
  // first. A view into the engine's session, valid during stream() and for
  // as long as the stream it returned is read (the engine changes the
  // session only after dropping it), so a request may convert its history
  // as it writes it.
  std::span<const ConversationMessage> messages;
  // Copied from the engine; no owner sets it today.
  std::optional<std::string> model_override;
  // The turn's observer (null: none), so a client can report its phases.
  RuntimeObserver* observer = nullptr;
  // The turn's trace id, when it has one.
  std::optional<std::string> trace_id;
  // The session's message-list stamp (Session::messages_stamp); none
  // known: a writer's kept text is checked message by message.
  runtime::session::MessageListStamp messages_stamp{};
};

struct PromptCacheEvent {
  bool unexpected = false;
  std::string reason;
  std::uint32_t previous_cache_read_input_tokens = 0;
  std::uint32_t current_cache_read_input_tokens = 0;
  std::uint32_t token_drop = 0;

  bool operator==(const PromptCacheEvent&) const = default;
};

namespace assistant_event {
struct ModelName {
  std::string name;
  bool operator==(const ModelName&) const = default;
};
struct Thinking {
  std::string text;
  std::optional<std::string> signature;
  bool operator==(const Thinking&) const = default;
};
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ToolUse {
  std::string id;
  std::string name;
  std::string input;  // JSON text
  std::optional<std::string> thought_signature;
  bool operator==(const ToolUse&) const = default;
};
struct Usage {
  MessageUsage usage;
  bool operator==(const Usage&) const = default;
};
struct PromptCache {
  PromptCacheEvent event;
  bool operator==(const PromptCache&) const = default;
};
struct MessageStop {
  bool operator==(const MessageStop&) const = default;
};
}  // namespace assistant_event

// One event of a model response, variants in tag order.
struct AssistantEvent : std::variant<assistant_event::ModelName, assistant_event::Thinking, assistant_event::TextDelta,
                                     assistant_event::ToolUse, assistant_event::Usage, assistant_event::PromptCache,
                                     assistant_event::MessageStop> {
  using variant::variant;
};

// One model response, pulled event by event.
class AssistantEventStream {
 public:
  virtual ~AssistantEventStream() = default;
  // Blocks until the next event; nothing once the response is over. Must
  // return promptly once `abort` is set; the engine then drops whatever it
  // returned.
  virtual std::expected<std::optional<AssistantEvent>, RuntimeError> next(const HookAbortSignal& abort) = 0;
};

class ApiClient {
 public:
  virtual ~ApiClient() = default;

  // Starts one response. Must return promptly once `abort` is set.
  virtual std::expected<std::unique_ptr<AssistantEventStream>, RuntimeError> stream(ApiRequest request,
                                                                                    const HookAbortSignal& abort) = 0;

  // One summarisation request; the summary text. Clients without one keep
  // this default and compaction falls back to the local summary.
  virtual std::expected<std::string, RuntimeError> send_compaction(const std::vector<ConversationMessage>& messages,
                                                                   std::string_view model, std::string_view system,
                                                                   std::uint32_t max_output_tokens);
  // The same request with its messages made from the session one at a time
  // as they are written; the default makes them all and calls the one above.
  virtual std::expected<std::string, RuntimeError> send_compaction_input(const compact::CompactionInput& request);
};

}  // namespace runtime::conversation
