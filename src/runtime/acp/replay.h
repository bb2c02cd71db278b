// A loaded conversation told to the client again: session/load answers only
// after the client has been sent, as session/update notifications, what it
// would have seen had it been there (the protocol's contract for an agent
// that loads sessions).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/acp/sdk_delegate.h"
#include "runtime/session/session.h"

namespace runtime::acp_sdk_server {

// One compact session/update message per replayed piece, in conversation
// order: user text and images as "user_message_chunk", assistant text as
// "agent_message_chunk", thinking as "agent_thought_chunk", and each tool use
// as one "tool_call" carrying its final status ("completed" or "failed"; a
// use without a result counts as failed), its input and its output. System
// messages and empty texts are left out.
std::vector<std::string> session_replay_messages(std::string_view session_id,
                                                 std::span<const session::ConversationMessage> messages);

// A note on the loading itself (a torn last line left out) for the client
// to show: one "agent_message_chunk" of its text.
std::string session_note_message(std::string_view session_id, std::string_view text);

// The session's slash commands as one "available_commands_update": each
// {"name", "description"} with {"input": {"hint"}} when it takes one.
std::string available_commands_message(std::string_view session_id, std::span<const AvailableCommand> commands);

}  // namespace runtime::acp_sdk_server
