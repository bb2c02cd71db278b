// One attempt of the sub-agent's model client against one provider: the
// provider's stream read to its end and turned into the engine's events,
// one non-streamed retry when the stream gave nothing usable, and the
// provider's prompt-cache outcome as a last event.
//
// The whole reply is collected before anyone sees it. No model-name or
// thinking event is produced; thinking never goes back to a sub-agent's
// model. Nothing is printed.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/error.h"
#include "api/provider.h"
#include "api/tool_input_cap.h"
#include "api/types.h"
#include "runtime/conversation/model_client.h"
#include "support/abort_signal.h"

namespace tools {

using runtime::conversation::AssistantEvent;

// A tool use whose input is still arriving as input_json_delta pieces.
struct PendingToolUse {
  std::string id;
  std::string name;
  api::tool_input_cap::StreamedToolInput input;  // the JSON text so far, within the tool's limit
  std::optional<std::string> thought_signature;
  bool operator==(const PendingToolUse&) const = default;
};
// By content-block index; a later start at the same index replaces the
// earlier one.
using PendingToolUses = std::map<std::uint32_t, PendingToolUse>;

// A text block becomes a text delta (none for empty text); a tool use
// becomes the pending entry at `index`, its input text empty when
// `streaming` and the input is an object without members (the input then
// comes as deltas), else the input as compact JSON; thinking adds nothing.
void push_output_block(api::types::OutputContentBlock block, std::uint32_t index, std::vector<AssistantEvent>& events,
                       PendingToolUses& pending, bool streaming);

// A whole reply: each block at its position (every tool use an event in
// place, its whole input as compact JSON), then usage and message stop.
std::vector<AssistantEvent> response_to_events(api::types::MessageResponse response);

// Appends the prompt-cache event of the client's last prompt-cache record
// when there is one that carries a cache break; the record is taken out.
void push_prompt_cache_record(api::provider::Provider& client, std::vector<AssistantEvent>& events);

// Opens the stream for `request` (its streaming flag set), reads it to its
// end and converts it. A stream that ended without a message stop but with
// text or a tool use is completed with a stop; one that gave neither is
// sent once more without streaming. Any error (opening, a read, the retry)
// ends the attempt with that error and nothing collected; a stream cut
// short is an error of the provider, never a clean end. `abort` reaches
// the provider's requests.
std::expected<std::vector<AssistantEvent>, api::error::ApiError> stream_with_provider(
    api::provider::Provider& client, const api::types::MessageRequest& request,
    const std::optional<support::AbortSignal>& abort);

}  // namespace tools
