// The Anthropic Messages body written straight from the request to the
// bytes sent, with no JSON tree in between: a long history is serialised
// once, and that one text serves the token count, every attempt, the prompt
// cache's key and the request log.
#pragma once

#include <memory>

#include "api/types.h"

namespace api::providers::anthropic {

// The name the body's record of a history's messages is kept under by a
// history source (HistorySource::take_written_prefix).
inline constexpr std::string_view kMessagesTextWriter = "anthropic-messages";

// Byte for byte json::dump of AnthropicClient::build_body for the same
// request and OAuth mode: keys in byte order, "betas" and the penalties left
// out, a non-empty "stop" as "stop_sequences", no "thought_signature" on
// tool uses, the cache hints as system blocks and a marker on the last
// block of the last message, the identity block first in OAuth mode. The
// spans locate the values of "model", "messages", "system", "tools" and
// "tool_choice" in the text.
//
// With a history source that keeps records, the body goes on from the text
// of the messages an earlier body wrote (the earlier body's own string,
// truncated, when nothing else holds it any more; else a copy of its
// prefix), and leaves its own record for the next; the tool list's text is
// made once per ToolList.
std::shared_ptr<const types::RequestJsonText> write_shared_wire_body(const types::MessageRequest& request,
                                                                     bool oauth_mode, bool stream);
// The same as a value.
types::RequestJsonText write_wire_body(const types::MessageRequest& request, bool oauth_mode);
// The same with "stream" as given instead of the request's own flag, so a
// caller that sends a request otherwise marked need not copy its history.
types::RequestJsonText write_wire_body(const types::MessageRequest& request, bool oauth_mode, bool stream);

}  // namespace api::providers::anthropic
