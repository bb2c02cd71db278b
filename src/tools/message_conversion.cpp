#include "tools/message_conversion.h"

#include <functional>
#include <memory>
#include <optional>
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

namespace {

std::vector<InputContentBlock> convert_blocks(const ConversationMessage& message) {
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
  return blocks;
}

// Each request message, handed out as soon as the next session message
// shows it complete (a tool message may still join it).
void for_each_converted(const MessageSequence& messages, const std::function<void(InputMessage&&)>& emit) {
  std::optional<InputMessage> pending;
  messages([&](const ConversationMessage& message) {
    std::vector<InputContentBlock> blocks = convert_blocks(message);
    if (blocks.empty()) return;
    if (message.role == MessageRole::Tool && pending && pending->role == "user" && only_tool_results(*pending)) {
      for (auto& b : blocks) pending->content.push_back(std::move(b));
      return;
    }
    if (pending) emit(std::move(*pending));
    pending = InputMessage{message.role == MessageRole::Assistant ? "assistant" : "user", std::move(blocks)};
  });
  if (pending) emit(std::move(*pending));
}

MessageSequence sequence_of(std::span<const ConversationMessage> messages) {
  return [messages](const std::function<void(const ConversationMessage&)>& visit) {
    for (const ConversationMessage& message : messages) visit(message);
  };
}

class ConvertedHistory final : public api::types::HistorySource {
 public:
  ConvertedHistory(MessageSequence messages, std::string_view model)
      : messages_(std::move(messages)), text_only_(!runtime::model_capabilities::vision_capable(model)) {}

  void each(const std::function<void(InputMessage&&)>& visit) const override {
    for_each_converted(messages_, [&](InputMessage&& m) {
      if (text_only_) {
        std::vector<InputMessage> one;
        one.push_back(std::move(m));
        api::types::images_as_text(one);
        m = std::move(one.front());
      }
      visit(std::move(m));
    });
  }

  std::size_t size_hint() const override {
    std::size_t n = 0;
    messages_([&](const ConversationMessage& message) {
      for (const auto& block : message.blocks) {
        std::visit(support::Overload{
                       [&](const runtime::session::TextBlock& b) { n += b.text.size(); },
                       [&](const runtime::session::ImageBlock& b) { n += b.data.size(); },
                       [&](const runtime::session::ThinkingBlock&) {},
                       [&](const runtime::session::ToolUseBlock& b) { n += b.input.size() + b.id.size(); },
                       [&](const runtime::session::ToolResultBlock& b) { n += b.output.size(); },
                   },
                   static_cast<const runtime::session::ContentBlock::variant&>(block));
      }
    });
    return n;
  }

 private:
  MessageSequence messages_;
  bool text_only_;
};

}  // namespace

std::vector<InputMessage> convert_messages(std::span<const ConversationMessage> messages) {
  std::vector<InputMessage> out;
  for_each_converted(sequence_of(messages), [&](InputMessage&& m) { out.push_back(std::move(m)); });
  return out;
}

std::shared_ptr<const api::types::HistorySource> converted_history(std::span<const ConversationMessage> messages,
                                                                   std::string_view model) {
  return std::make_shared<const ConvertedHistory>(sequence_of(messages), model);
}

std::shared_ptr<const api::types::HistorySource> converted_history(MessageSequence messages, std::string_view model) {
  return std::make_shared<const ConvertedHistory>(std::move(messages), model);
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
