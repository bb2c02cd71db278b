#include "tools/message_conversion.h"

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "runtime/config/model_capabilities.h"
#include "support/overload.h"
#include "tools/mcp_result.h"

namespace tools {

using api::types::InputContentBlock;
using api::types::InputMessage;
using runtime::session::ConversationMessage;
using runtime::session::MessageRole;

namespace {

bool only_tool_results(const InputMessage& message) {
  for (const auto& b : message.content)
    if (!std::holds_alternative<InputContentBlock::ToolResult>(b.value)) return false;
  return true;
}

}  // namespace

std::vector<InputMessage> convert_messages(std::span<const ConversationMessage> messages) {
  std::vector<InputMessage> out;
  for (const ConversationMessage& message : messages) {
    std::vector<InputContentBlock> blocks;
    for (const auto& block : message.blocks) {
      std::visit(
          support::Overload{
              [&](const runtime::session::TextBlock& b) { blocks.push_back({InputContentBlock::Text{b.text}}); },
              [&](const runtime::session::ImageBlock& b) {
                blocks.push_back({InputContentBlock::Image{{"base64", b.mime_type, b.data}}});
              },
              [&](const runtime::session::ThinkingBlock&) {},
              [&](const runtime::session::ToolUseBlock& b) {
                auto parsed = b.parsed_input();
                nlohmann::json input = parsed ? *parsed : nlohmann::json{{"raw", b.input}};
                blocks.push_back({InputContentBlock::ToolUse{b.id, b.name, std::move(input), b.thought_signature}});
              },
              [&](const runtime::session::ToolResultBlock& b) {
                blocks.push_back(
                    {InputContentBlock::ToolResult{b.tool_use_id, tool_result_content(b.tool_name, b.output), b.is_error}});
              },
          },
          static_cast<const runtime::session::ContentBlock::variant&>(block));
    }
    if (blocks.empty()) continue;
    if (message.role == MessageRole::Tool && !out.empty() && out.back().role == "user" &&
        only_tool_results(out.back())) {
      for (auto& b : blocks) out.back().content.push_back(std::move(b));
      continue;
    }
    out.push_back(InputMessage{message.role == MessageRole::Assistant ? "assistant" : "user", std::move(blocks)});
  }
  return out;
}

void fit_images_to_model(std::vector<InputMessage>& messages, std::string_view model) {
  if (!runtime::model_capabilities::vision_capable(model)) api::types::images_as_text(messages);
}

runtime::conversation::assistant_event::Usage usage_event(const api::types::Usage& usage) {
  runtime::session::MessageUsage u;
  u.input_tokens = usage.input_tokens;
  u.output_tokens = usage.output_tokens;
  u.cache_creation_input_tokens = usage.cache_creation_input_tokens;
  u.cache_read_input_tokens = usage.cache_read_input_tokens;
  u.cost_units = usage.cost_units;
  u.cost_currency = usage.cost_currency && *usage.cost_currency == runtime::session::kCostCurrencyPoint;
  return runtime::conversation::assistant_event::Usage{u};
}

}  // namespace tools
