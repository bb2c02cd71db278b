/*
 * Gathers a stream of events into one message response. collect_stream pulls events until the
 * source reports the end and hands each to ResponseFold::add, which opens blocks and sends deltas
 * to them through apply_delta. take closes the fold: it parses the tool inputs, which until then
 * are JSON strings under construction, and gives the response away, so it comes last.
 */
#include "api/stream_fold.h"

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "json/parse.h"

namespace api::stream_fold {

using types::ContentBlockDelta;
using types::OutputContentBlock;

void apply_delta(OutputContentBlock& block, const ContentBlockDelta& delta) {
  if (auto* text = std::get_if<OutputContentBlock::Text>(&block.value)) {
    if (const auto* d = std::get_if<ContentBlockDelta::TextDelta>(&delta.value)) text->text += d->text;
  } else if (auto* thinking = std::get_if<OutputContentBlock::Thinking>(&block.value)) {
    if (const auto* d = std::get_if<ContentBlockDelta::ThinkingDelta>(&delta.value)) {
      thinking->thinking += d->thinking;
    }
  } else if (auto* tool = std::get_if<OutputContentBlock::ToolUse>(&block.value)) {
    if (const auto* d = std::get_if<ContentBlockDelta::InputJsonDelta>(&delta.value)) {
      nlohmann::json& input = tool->input.get();
      // A string here means a fragment has already arrived. Fragments {"a": and 1} turn the
      // starting {} into the string {"a": and then into {"a":1}.
      if (input.is_string()) {
        input.get_ref<std::string&>() += d->partial_json;
      } else {
        input = d->partial_json;
      }
    }
  }
}

ResponseFold::ResponseFold(std::string model) { out_.model = std::move(model); }

void ResponseFold::add(types::StreamEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, types::MessageStartEvent>) {
          out_.id = std::move(e.message.id);
          out_.model = std::move(e.message.model);
        } else if constexpr (std::is_same_v<E, types::ContentBlockStartEvent>) {
          // The size before the push is the new block's place. Indexes 0 and 2 land at places 0
          // and 1, and a repeated index points to the newer block from then on.
          position_[e.index] = out_.content.size();
          out_.content.push_back(std::move(e.content_block));
        } else if constexpr (std::is_same_v<E, types::ContentBlockDeltaEvent>) {
          if (auto it = position_.find(e.index); it != position_.end()) apply_delta(out_.content[it->second], e.delta);
        } else if constexpr (std::is_same_v<E, types::MessageDeltaEvent>) {
          out_.stop_reason = std::move(e.delta.stop_reason);
          out_.usage = std::move(e.usage);
        }
      },
      event.value);
}

types::MessageResponse ResponseFold::take(std::optional<std::string> request_id) && {
  for (auto& block : out_.content) {
    auto* tool = std::get_if<OutputContentBlock::ToolUse>(&block.value);
    if (tool == nullptr || !tool->input.get().is_string()) continue;
    // The parsed value is complete before it replaces the string it was read from.
    if (auto parsed = ::json::parse(tool->input.get().get_ref<const std::string&>())) tool->input = std::move(*parsed);
  }
  // add does not copy type and role from message_start, so they are set here.
  out_.type = "message";
  out_.role = "assistant";
  out_.request_id = std::move(request_id);
  return std::move(out_);
}

std::expected<types::MessageResponse, error::ApiError> collect_stream(const NextEvent& next_event,
                                                                      std::string_view model,
                                                                      std::optional<std::string> request_id) {
  ResponseFold fold{std::string(model)};
  for (;;) {
    auto next = next_event();
    if (!next) return std::unexpected(std::move(next.error()));
    // A value without an event marks the end of the stream.
    if (!*next) break;
    fold.add(std::move(**next));
  }
  return std::move(fold).take(std::move(request_id));
}

}  // namespace api::stream_fold
