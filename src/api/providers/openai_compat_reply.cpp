/*
 * Takes the reply by value and moves its strings into the result. Blocks are appended as thinking,
 * text, then tool calls, and map_finish_reason and to_usage fill in the stop reason and usage.
 * Choices after the first are ignored.
 */
#include "api/providers/openai_compat_reply.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "api/providers/openai_compat_stream.h"
#include "json/parse.h"

namespace api::providers::openai_compat {

using types::ContentBlockDelta;
using types::OutputContentBlock;

std::expected<types::MessageResponse, error::ApiError> normalize_response(std::string_view requested_model,
                                                                          ChatCompletionResponse reply) {
  if (reply.choices.empty()) {
    return std::unexpected(error::ApiError(error::InvalidSseFrame{"chat completion response missing choices"}));
  }
  // A reference, so the moves below empty the reply itself; each string is read once.
  ChatChoice& choice = reply.choices.front();
  ChatMessage& message = choice.message;
  types::MessageResponse out;
  if (message.reasoning_content && !message.reasoning_content->empty()) {
    out.content.push_back(OutputContentBlock{OutputContentBlock::Thinking{std::move(*message.reasoning_content), {}}});
  }
  if (message.content && !message.content->empty()) {
    out.content.push_back(OutputContentBlock{OutputContentBlock::Text{std::move(*message.content)}});
  }
  for (auto& call : message.tool_calls) {
    auto input = ::json::parse(call.function.arguments);
    // Bad arguments don't fail the reply: the text {"a":1 gives an input whose "raw" member holds
    // that text.
    nlohmann::json value = input ? std::move(*input) : nlohmann::json{{"raw", call.function.arguments}};
    out.content.push_back(OutputContentBlock{
        OutputContentBlock::ToolUse{std::move(call.id), std::move(call.function.name), std::move(value), {}}});
  }
  out.id = std::move(reply.id);
  out.type = "message";
  out.role = std::move(message.role);
  // The requested name stands in when the reply names no model.
  out.model = reply.model.empty() ? std::string(requested_model) : std::move(reply.model);
  // Without a finish reason, stop_reason stays unset.
  if (choice.finish_reason) out.stop_reason = map_finish_reason(*choice.finish_reason);
  if (reply.usage) out.usage = to_usage(*reply.usage);
  return out;
}

}  // namespace api::providers::openai_compat
