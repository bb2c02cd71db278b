// A stored conversation told again as session/update messages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/acp/replay.h"

namespace acp_test {
namespace {

namespace acp = runtime::acp_sdk_server;
namespace s = runtime::session;
using json = nlohmann::json;

// Only role and blocks are set; any other field of the message keeps its default, so what replay
// produces here depends on these two alone.
s::ConversationMessage message(s::MessageRole role, std::vector<s::ContentBlock> blocks) {
  s::ConversationMessage m;
  m.role = role;
  m.blocks = std::move(blocks);
  return m;
}

// The twelve blocks below become eight updates: the system text and the empty user text yield
// nothing, and the two tool results are folded into the calls whose ids they carry.
TEST(SessionReplay, EveryPieceOnceInOrderWithTheCallsFinalStatus) {
  const std::vector<s::ConversationMessage> conversation = {
      message(s::MessageRole::System, {s::ContentBlock::text("system text is not replayed")}),
      message(s::MessageRole::User, {s::ContentBlock::text("look"), s::ImageBlock{"iVBOR", "image/png"},
                                     s::ContentBlock::text("")}),
      message(s::MessageRole::Assistant,
              {s::ThinkingBlock{"pondering", "sig"}, s::ContentBlock::text("on it"),
               s::ToolUseBlock{"tu1", "bash", R"({"command":"ls"})", std::nullopt},
               s::ToolUseBlock{"tu2", "read_file", "not json", std::nullopt},
               s::ToolUseBlock{"tu3", "bash", "{}", std::nullopt}}),
      message(s::MessageRole::Tool, {s::ToolResultBlock{"tu1", "bash", R"({"stdout":"a\n"})", false}}),
      message(s::MessageRole::Tool, {s::ToolResultBlock{"tu2", "read_file", "no such file", true}}),
      message(s::MessageRole::Assistant, {s::ContentBlock::text("done")}),
  };
  // A call's status needs the result stored in a later message: tu1 becomes completed through its
  // false error flag, tu2 failed through its true one.
  std::vector<std::string> lines = acp::session_replay_messages("s9", conversation);
  std::vector<std::string> updates;
  for (const std::string& line : lines) {
    json parsed = json::parse(line);
    EXPECT_EQ(parsed["jsonrpc"], "2.0");
    EXPECT_EQ(parsed["method"], "session/update");
    EXPECT_EQ(parsed["params"]["sessionId"], "s9");
    EXPECT_FALSE(parsed.contains("id")) << "a notification";
    // dump() writes object keys in sorted order, so the comparison below checks names and values,
    // not the key order of the line itself.
    updates.push_back(parsed["params"]["update"].dump());
  }
  // Comparing whole vectors fixes count and order as well as content. The result text of tu1
  // parses as an object and so appears as rawOutput, while the thinking block's "sig" appears
  // nowhere.
  EXPECT_EQ(updates, (std::vector<std::string>{
                         R"({"content":{"text":"look","type":"text"},"sessionUpdate":"user_message_chunk"})",
                         R"({"content":{"data":"iVBOR","mimeType":"image/png","type":"image"},)"
                         R"("sessionUpdate":"user_message_chunk"})",
                         R"({"content":{"text":"pondering","type":"text"},"sessionUpdate":"agent_thought_chunk"})",
                         R"({"content":{"text":"on it","type":"text"},"sessionUpdate":"agent_message_chunk"})",
                         R"({"rawInput":{"command":"ls"},"rawOutput":{"stdout":"a\n"},"sessionUpdate":"tool_call",)"
                         R"("status":"completed","title":"bash","toolCallId":"tu1"})",
                         // Input that is no object is left out; text output is the call's content.
                         R"({"content":[{"content":{"text":"no such file","type":"text"},"type":"content"}],)"
                         R"("sessionUpdate":"tool_call","status":"failed","title":"read_file","toolCallId":"tu2"})",
                         // Never answered (the process died mid-call): it did not complete.
                         R"({"rawInput":{},"sessionUpdate":"tool_call","status":"failed","title":"bash",)"
                         R"("toolCallId":"tu3"})",
                         R"({"content":{"text":"done","type":"text"},"sessionUpdate":"agent_message_chunk"})",
                     }));
  // An empty conversation gives no lines at all, not even a message that marks the start or end of
  // the replay.
  EXPECT_TRUE(acp::session_replay_messages("s9", {}).empty());
}

}  // namespace
}  // namespace acp_test
