/*
 * Turns stored conversation messages, a loading note or the slash command list into finished
 * session/update strings. The replay makes two passes: the first indexes tool results by call id,
 * the second walks the blocks in order, so a tool call goes out with its final status already set.
 * Each path builds a JSON update and lets session_update_message wrap it for the session; sending
 * the strings is left to the caller.
 */
#include "runtime/acp/replay.h"

#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>

#include "runtime/acp/prompt_turn.h"

namespace runtime::acp_sdk_server {

namespace s = session;

namespace {

nlohmann::json text_chunk(std::string_view kind, std::string_view text) {
  return {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
}

}  // namespace

std::vector<std::string> session_replay_messages(std::string_view session_id,
                                                 std::span<const s::ConversationMessage> messages) {
  // A use's result comes in a later message: looked up by id.
  std::unordered_map<std::string_view, const s::ToolResultBlock*> results;
  // The map holds views and pointers into messages, so these must not change during the call. If
  // two results carry the same id, emplace keeps the first.
  for (const auto& message : messages) {
    for (const auto& block : message.blocks) {
      if (const auto* result = std::get_if<s::ToolResultBlock>(&block)) results.emplace(result->tool_use_id, result);
    }
  }

  std::vector<std::string> out;
  auto push = [&](const nlohmann::json& update) { out.push_back(session_update_message(session_id, update)); };
  for (const auto& message : messages) {
    // Only the second pass skips System messages; a tool result inside one was still indexed
    // above.
    if (message.role == s::MessageRole::System) continue;
    // Any role that gets this far and is not User is told as the agent's.
    const bool from_user = message.role == s::MessageRole::User;
    for (const auto& block : message.blocks) {
      if (const auto* text = std::get_if<s::TextBlock>(&block)) {
        if (text->text.empty()) continue;
        push(text_chunk(from_user ? "user_message_chunk" : "agent_message_chunk", text->text));
      } else if (const auto* image = std::get_if<s::ImageBlock>(&block)) {
        push({{"sessionUpdate", from_user ? "user_message_chunk" : "agent_message_chunk"},
              {"content", {{"type", "image"}, {"mimeType", image->mime_type}, {"data", image->data}}}});
      } else if (const auto* thinking = std::get_if<s::ThinkingBlock>(&block)) {
        if (thinking->thinking.empty()) continue;
        push(text_chunk("agent_thought_chunk", thinking->thinking));
      } else if (const auto* use = std::get_if<s::ToolUseBlock>(&block)) {
        nlohmann::json call = {{"sessionUpdate", "tool_call"}, {"toolCallId", use->id}, {"title", use->name}};
        set_raw_input(call, use->input);
        auto found = results.find(use->id);
        if (found == results.end()) {
          call["status"] = "failed";
        } else {
          call["status"] = found->second->is_error ? "failed" : "completed";
          set_raw_output(call, found->second->output);
        }
        push(call);
      }
      // Tool results went out with their calls.
    }
  }
  return out;
}

std::string session_note_message(std::string_view session_id, std::string_view text) {
  return session_update_message(session_id, text_chunk("agent_message_chunk", text));
}

std::string available_commands_message(std::string_view session_id, std::span<const AvailableCommand> commands) {
  // Created as an array so that an empty command list is sent as [] and not as null.
  nlohmann::json listed = nlohmann::json::array();
  for (const AvailableCommand& command : commands) {
    nlohmann::json entry = {{"name", command.name}, {"description", command.description}};
    // Without a hint the "input" key is absent altogether.
    if (command.hint) entry["input"] = {{"hint", *command.hint}};
    listed.push_back(std::move(entry));
  }
  return session_update_message(
      session_id, {{"sessionUpdate", "available_commands_update"}, {"availableCommands", std::move(listed)}});
}

}  // namespace runtime::acp_sdk_server
