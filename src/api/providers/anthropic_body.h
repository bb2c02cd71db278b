// The Anthropic Messages body written straight from the request to the
// bytes sent, with no JSON tree in between: a long history is serialised
// once, and that one text serves the token count, every attempt, the prompt
// cache's key and the request log.
#pragma once

#include "api/types.h"

namespace api::providers::anthropic {

// The name the body's text of a history's messages is kept under by a
// history source (HistorySource::append_written_prefix).
inline constexpr std::string_view kMessagesTextWriter = "anthropic-messages";

// Byte for byte json::dump of AnthropicClient::build_body for the same
// request and OAuth mode: keys in byte order, "betas" and the penalties left
// out, a non-empty "stop" as "stop_sequences", no "thought_signature" on
// tool uses, the cache hints as system blocks and a marker on the last
// block of the last message, the identity block first in OAuth mode. The
// spans locate the values of "model", "messages", "system", "tools" and
// "tool_choice" in the text.
types::RequestJsonText write_wire_body(const types::MessageRequest& request, bool oauth_mode);
// The same with "stream" as given instead of the request's own flag, so a
// caller that sends a request otherwise marked need not copy its history.
types::RequestJsonText write_wire_body(const types::MessageRequest& request, bool oauth_mode, bool stream);

}  // namespace api::providers::anthropic
