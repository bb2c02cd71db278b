// Folding a model response's events into the assistant message the session
// keeps, and the small message helpers the engine and its front ends share.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/conversation/model_client.h"
#include "runtime/conversation/runtime_error.h"
#include "runtime/session/session.h"

namespace runtime::conversation {

using session::ContentBlock;
using session::ConversationMessage;
using session::MessageUsage;

class RuntimeObserver;

struct AssembledMessage {
  ConversationMessage message;  // role assistant, no model
  std::optional<MessageUsage> usage;
  std::vector<PromptCacheEvent> prompt_cache_events;
  std::optional<std::string> model_name;
};

inline constexpr std::string_view kNoContentError = "assistant stream produced no content";
inline constexpr std::string_view kNoStopError = "assistant stream ended without a message stop event";

// Folds one response's events into an assistant message.
std::expected<AssembledMessage, RuntimeError> build_assistant_message(std::vector<AssistantEvent> events);
// A non-empty `text` becomes a text block; `text` is emptied.
void flush_text_block(std::string& text, std::vector<ContentBlock>& blocks);
// Extends a thinking block that ends the list (keeping its signature when it
// has one), else appends a new one.
void push_thinking_block(std::vector<ContentBlock>& blocks, std::string text, std::optional<std::string> signature);

bool has_pending_tool_uses(const ConversationMessage& message);
// A tool use of "bash", "REPL", "edit_file", "write_file", "PowerShell" or "NotebookEdit".
bool message_has_generation_tool_use(const ConversationMessage& message);
// Saturating sums; a cost only when every message with usage carried one.
MessageUsage sum_assistant_message_usage(const std::vector<ConversationMessage>& messages);
void notify_tool_result(RuntimeObserver* observer, const ConversationMessage& message);

}  // namespace runtime::conversation
