// Whole replies of the OpenAI-compatible provider: a chat-completions reply
// made into a MessageResponse, and a streamed reply folded into one.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/providers/openai_compat_records.h"
#include "api/types.h"

namespace api::providers::openai_compat {

// The first choice's reasoning, text and tool calls as blocks (empty texts
// give none; arguments that are not one JSON value become {"raw": text}).
// Fails with InvalidSseFrame when the reply has no choice.
std::expected<types::MessageResponse, error::ApiError> normalize_response(std::string_view requested_model,
                                                                          ChatCompletionResponse reply);

// Folds one delta into the block at its index; out-of-range indexes and
// deltas of another kind change nothing. Tool input becomes the JSON text
// gathered so far (a JSON string) until the caller parses it.
void apply_delta(std::vector<types::OutputContentBlock>& blocks, const types::ContentBlockDeltaEvent& event);

using NextEvent = std::function<std::expected<std::optional<types::StreamEvent>, error::ApiError>()>;
using ApplyDelta = void (*)(std::vector<types::OutputContentBlock>&, const types::ContentBlockDeltaEvent&);

// Drains a stream into one response: the start's id and model, the blocks
// with their deltas, the last message_delta's stop reason and usage. Tool
// input gathered as text is parsed at the end (text that does not parse
// stays a JSON string). The first error ends the fold.
std::expected<types::MessageResponse, error::ApiError> collect_response_stream(
    const NextEvent& next_event, std::string_view model, std::optional<std::string> request_id,
    ApplyDelta apply = &apply_delta);

}  // namespace api::providers::openai_compat
