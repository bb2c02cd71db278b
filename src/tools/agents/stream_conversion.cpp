/*
 * Turns one model call to one provider into an ordered list of engine events. Text goes straight
 * into the list, while a tool use waits in a map keyed by content-block index until its block stop
 * arrives, so events follow the order in which blocks are finished. When the stream ends without a
 * stop or usable output, the same request is sent again unstreamed and its reply goes through the
 * same block conversion. The event list and the map live for one call only.
 */
#include "tools/agents/stream_conversion.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/overload.h"
#include "support/text.h"
#include "tools/message_conversion.h"

namespace tools {

namespace ae = runtime::conversation::assistant_event;
using api::types::ContentBlockDelta;
using api::types::OutputContentBlock;

namespace {

// A call without arguments may be streamed with no delta at all: its input
// is then the empty object, not a text no tool could read.
ae::ToolUse tool_use_event(PendingToolUse tool) {
  // The name is still needed here as an argument, so it may be moved out only in the return below.
  std::string input = std::move(tool.input).take(tool.name);
  // Trimming serves the test alone: an input of blanks becomes "{}", but a text with blanks around
  // its JSON is passed on unchanged.
  if (support::text::trim_unicode_ws(input).empty()) input = "{}";
  return ae::ToolUse{std::move(tool.id), std::move(tool.name), std::move(input), std::move(tool.thought_signature)};
}

// Usage and prompt-cache events do not count, so a stream that brought nothing else still leads to
// the unstreamed retry.
bool holds_usable_output(const std::vector<AssistantEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const AssistantEvent& e) {
    if (const auto* text = std::get_if<ae::TextDelta>(&e)) return !text->text.empty();
    return std::holds_alternative<ae::ToolUse>(e);
  });
}

bool holds_stop(const std::vector<AssistantEvent>& events) {
  return std::any_of(events.begin(), events.end(),
                     [](const AssistantEvent& e) { return std::holds_alternative<ae::MessageStop>(e); });
}

}  // namespace

void push_output_block(OutputContentBlock block, std::uint32_t index, std::vector<AssistantEvent>& events,
                       PendingToolUses& pending, bool streaming) {
  std::visit(support::Overload{
                 [&](OutputContentBlock::Text& b) {
                   if (!b.text.empty()) events.push_back(ae::TextDelta{std::move(b.text)});
                 },
                 [&](OutputContentBlock::ToolUse& b) {
                   const nlohmann::json& input = b.input.get();
                   const bool empty_object = input.is_object() && input.empty();
                   // The deltas are appended to this text, so a placeholder "{}" must not stay in
                   // front of them: the pieces {"a": and 1} would otherwise give {}{"a":1}.
                   // Without streaming no delta follows, and an empty object is kept as "{}".
                   std::string initial = streaming && empty_object ? std::string() : b.input.dump();
                   pending[index] = PendingToolUse{std::move(b.id), std::move(b.name),
                                                   api::tool_input_cap::StreamedToolInput(std::move(initial)),
                                                   std::move(b.thought_signature)};
                 },
                 [](OutputContentBlock::Thinking&) {},
                 [](OutputContentBlock::RedactedThinking&) {},
             },
             block.value);
}

std::vector<AssistantEvent> response_to_events(api::types::MessageResponse response) {
  std::vector<AssistantEvent> events;
  PendingToolUses pending;
  for (std::size_t i = 0; i < response.content.size(); ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    push_output_block(std::move(response.content[i]), index, events, pending, false);
    // Taking the entry out at once keeps a tool use in its place between the text blocks around
    // it, and leaves the map empty for the next block.
    if (auto it = pending.find(index); it != pending.end()) {
      events.push_back(tool_use_event(std::move(it->second)));
      pending.erase(it);
    }
  }
  events.push_back(usage_event(response.usage));
  events.push_back(ae::MessageStop{});
  return events;
}

void push_prompt_cache_record(api::provider::Provider& client, std::vector<AssistantEvent>& events) {
  auto record = client.take_last_prompt_cache_record();
  // The record is already taken from the client at this point, so one without a cache break is
  // dropped, not kept for a later call.
  if (!record || !record->cache_break) return;
  const auto& b = *record->cache_break;
  events.push_back(ae::PromptCache{runtime::conversation::PromptCacheEvent{
      b.unexpected, b.reason, b.previous_cache_read_input_tokens, b.current_cache_read_input_tokens, b.token_drop}});
}

std::expected<std::vector<AssistantEvent>, api::error::ApiError> stream_with_provider(
    api::provider::Provider& client, const api::types::MessageRequest& request,
    const std::optional<support::AbortSignal>& abort) {
  auto opened = client.stream_message(request, std::nullopt, abort);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // This refers to the stream that `opened` holds, so `opened` has to stay in scope until the loop
  // is done.
  api::provider::ProviderStream& stream = **opened;

  std::vector<AssistantEvent> events;
  PendingToolUses pending;
  bool stop_seen = false;
  while (true) {
    auto next = stream.next_event();
    // Returning here drops the events gathered so far, so the caller gets either a whole reply or
    // an error, not a part of one.
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    std::visit(support::Overload{
                   [&](api::types::MessageStartEvent& e) {
                     // Blocks carried by the message start have no index of their own and are
                     // filed under 0; a tool use among them is completed by the deltas and the
                     // stop of block 0.
                     for (auto& block : e.message.content)
                       push_output_block(std::move(block), 0, events, pending, true);
                   },
                   [&](api::types::ContentBlockStartEvent& e) {
                     push_output_block(std::move(e.content_block), e.index, events, pending, true);
                   },
                   [&](api::types::ContentBlockDeltaEvent& e) {
                     std::visit(support::Overload{
                                    [&](ContentBlockDelta::TextDelta& d) {
                                      if (!d.text.empty()) events.push_back(ae::TextDelta{std::move(d.text)});
                                    },
                                    [&](ContentBlockDelta::InputJsonDelta& d) {
                                      // A delta for an index without a pending tool use is
                                      // ignored.
                                      if (auto it = pending.find(e.index); it != pending.end())
                                        it->second.input.append(it->second.name, d.partial_json);
                                    },
                                    [](ContentBlockDelta::ThinkingDelta&) {},
                                    [](ContentBlockDelta::SignatureDelta&) {},
                                },
                                e.delta.value);
                   },
                   [&](api::types::ContentBlockStopEvent& e) {
                     // The stop of a text block finds nothing here. A tool use whose stop does not
                     // arrive stays in the map and yields no event, so a half-received input is
                     // not handed to the engine.
                     if (auto it = pending.find(e.index); it != pending.end()) {
                       events.push_back(tool_use_event(std::move(it->second)));
                       pending.erase(it);
                     }
                   },
                   [&](api::types::MessageDeltaEvent& e) { events.push_back(usage_event(e.usage)); },
                   [&](api::types::MessageStopEvent&) {
                     // Reading goes on after the message stop until the provider reports the end
                     // of the stream.
                     stop_seen = true;
                     events.push_back(ae::MessageStop{});
                   },
               },
               (*next)->value);
  }

  // The cache event follows a stop that was streamed, but comes before one added on the next line.
  push_prompt_cache_record(client, events);
  if (!stop_seen && holds_usable_output(events)) events.push_back(ae::MessageStop{});
  // A streamed stop is enough to return, even with no text and no tool use; the retry is only for
  // a stream with neither a stop nor usable output.
  if (holds_stop(events)) return events;

  api::types::MessageRequest whole = request;
  whole.stream = false;
  auto response = client.send_message(whole, std::nullopt, abort);
  if (!response) return std::unexpected(std::move(response.error()));
  // The assignment discards what the stream left behind, such as its usage event, so the retry's
  // events stand alone.
  events = response_to_events(std::move(*response));
  // The second request may have left a record of its own, which is taken separately from the
  // first.
  push_prompt_cache_record(client, events);
  return events;
}

}  // namespace tools
