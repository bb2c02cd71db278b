// Whole replies of the OpenAI-compatible provider: a chat-completions reply
// made into a MessageResponse (a streamed reply is folded by api/stream_fold.h).
#pragma once

#include <expected>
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

}  // namespace api::providers::openai_compat
