#include "api/providers/openai_compat_reply.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "api/providers/openai_compat_stream.h"
#include "json/parse.h"

namespace api::providers::openai_compat {

using nlohmann::json;
using types::ContentBlockDelta;
using types::OutputContentBlock;

namespace {

void parse_gathered_tool_input(std::vector<OutputContentBlock>& blocks) {
  for (auto& block : blocks) {
    auto* tool = std::get_if<OutputContentBlock::ToolUse>(&block.value);
    if (tool == nullptr || !tool->input.get().is_string()) continue;
    if (auto parsed = ::json::parse(tool->input.get().get_ref<const std::string&>())) tool->input = std::move(*parsed);
  }
}

}  // namespace

std::expected<types::MessageResponse, error::ApiError> normalize_response(std::string_view requested_model,
                                                                          ChatCompletionResponse reply) {
  if (reply.choices.empty()) {
    return std::unexpected(error::ApiError(error::InvalidSseFrame{"chat completion response missing choices"}));
  }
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
    json value = input ? std::move(*input) : json{{"raw", call.function.arguments}};
    out.content.push_back(OutputContentBlock{
        OutputContentBlock::ToolUse{std::move(call.id), std::move(call.function.name), std::move(value), {}}});
  }
  out.id = std::move(reply.id);
  out.type = "message";
  out.role = std::move(message.role);
  out.model = reply.model.empty() ? std::string(requested_model) : std::move(reply.model);
  if (choice.finish_reason) out.stop_reason = map_finish_reason(*choice.finish_reason);
  if (reply.usage) out.usage = to_usage(*reply.usage);
  return out;
}

void apply_delta(std::vector<OutputContentBlock>& blocks, const types::ContentBlockDeltaEvent& event) {
  if (event.index >= blocks.size()) return;
  OutputContentBlock& block = blocks[event.index];
  if (auto* text = std::get_if<OutputContentBlock::Text>(&block.value)) {
    if (const auto* d = std::get_if<ContentBlockDelta::TextDelta>(&event.delta.value)) text->text += d->text;
  } else if (auto* thinking = std::get_if<OutputContentBlock::Thinking>(&block.value)) {
    if (const auto* d = std::get_if<ContentBlockDelta::ThinkingDelta>(&event.delta.value)) {
      thinking->thinking += d->thinking;
    }
  } else if (auto* tool = std::get_if<OutputContentBlock::ToolUse>(&block.value)) {
    if (const auto* d = std::get_if<ContentBlockDelta::InputJsonDelta>(&event.delta.value)) {
      json& input = tool->input.get();
      if (input.is_string()) {
        input.get_ref<std::string&>() += d->partial_json;
      } else {
        input = d->partial_json;
      }
    }
  }
}

std::expected<types::MessageResponse, error::ApiError> collect_response_stream(const NextEvent& next_event,
                                                                               std::string_view model,
                                                                               std::optional<std::string> request_id,
                                                                               ApplyDelta apply) {
  types::MessageResponse out;
  out.model = std::string(model);
  for (;;) {
    auto next = next_event();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, types::MessageStartEvent>) {
            out.id = std::move(e.message.id);
            out.model = std::move(e.message.model);
          } else if constexpr (std::is_same_v<E, types::ContentBlockStartEvent>) {
            out.content.push_back(std::move(e.content_block));
          } else if constexpr (std::is_same_v<E, types::ContentBlockDeltaEvent>) {
            apply(out.content, e);
          } else if constexpr (std::is_same_v<E, types::MessageDeltaEvent>) {
            out.stop_reason = std::move(e.delta.stop_reason);
            out.usage = std::move(e.usage);
          }
        },
        (*next)->value);
  }
  parse_gathered_tool_input(out.content);
  out.type = "message";
  out.role = "assistant";
  out.request_id = std::move(request_id);
  return out;
}

}  // namespace api::providers::openai_compat
