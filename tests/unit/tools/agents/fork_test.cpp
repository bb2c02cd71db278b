/*
 * Checks the steps that start a forked agent: whether the calling context may fork, which messages
 * the child begins with, and the exact instruction text it receives. assistant_with_calls()
 * supplies the parent's in-flight assistant message, and the context points at it.
 * build_fork_child_message ties the parts together: its text ends the forked messages, and finding
 * it in a conversation's history is what makes a further fork refused.
 */
#include "tools/agents/fork.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../test_support/dispatch_context.h"
#include "runtime/conversation/tool_executor.h"
#include "support/text.h"

namespace {

using namespace tools;
using runtime::conversation::ToolDispatchContext;
using runtime::session::ContentBlock;
using runtime::session::ConversationMessage;
using runtime::session::MessageRole;
using runtime::session::TextBlock;
using runtime::session::ToolResultBlock;
using runtime::session::ToolUseBlock;

// Builds an assistant turn with text and thinking blocks ahead of the tool calls, so a test can
// show that only the calls receive results. Call ids run tu_0, tu_1 and so on, and the second
// call, if there is one, is the Agent call.
ConversationMessage assistant_with_calls(int calls) {
  ConversationMessage m;
  m.role = MessageRole::Assistant;
  m.model = "claude-sonnet-4-6";
  m.usage = runtime::session::MessageUsage{};
  m.usage->input_tokens = 7;
  m.blocks.push_back(ContentBlock::text("let me fork"));
  m.blocks.push_back(runtime::session::ThinkingBlock{"hmm", std::string("sig")});
  for (int i = 0; i < calls; ++i) {
    m.blocks.push_back(ToolUseBlock{"tu_" + std::to_string(i), i == 1 ? "Agent" : "read_file", "{}", std::nullopt});
  }
  return m;
}

TEST(ForkChecks, RefusalsInOrder) {
  // A null context is a valid argument and gives the same refusal as a context without an
  // in-flight message.
  EXPECT_EQ(check_fork_context(nullptr).error(), kForkNeedsParentContext);

  ToolDispatchContext no_message = velq_test::any_call();
  EXPECT_EQ(check_fork_context(&no_message).error(), kForkNeedsParentContext);

  // A fork child is refused as such even without an in-flight message.
  std::vector<ConversationMessage> child{ConversationMessage::user_text(build_fork_child_message("go"))};
  // The child is recognized from its history alone. Getting the recursion error here, with no
  // assistant_message set, shows that this check comes before the one for a missing message.
  ToolDispatchContext in_child = velq_test::any_call();
  in_child.messages = child;
  EXPECT_EQ(check_fork_context(&in_child).error(), kRecursiveForkRefused);

  const ConversationMessage inflight = assistant_with_calls(1);
  std::vector<ConversationMessage> parent{ConversationMessage::user_text("hello"), inflight};
  ToolDispatchContext ok = velq_test::any_call();
  ok.messages = parent;
  // The context holds a pointer, so inflight has to outlive its use.
  ok.assistant_message = &inflight;
  EXPECT_TRUE(check_fork_context(&ok).has_value());
}

TEST(ForkMessages, ThreeCallsAnsweredInOrderThenTheForkText) {
  const ConversationMessage inflight = assistant_with_calls(3);
  ToolDispatchContext context = velq_test::any_call();
  context.assistant_message = &inflight;
  const auto messages = build_forked_messages("audit the parser", context);
  ASSERT_EQ(messages.size(), 2u);
  // The parent's turn is carried over whole, including its thinking block, model and usage.
  EXPECT_EQ(messages[0], inflight);

  // A tool message: the provider sees it as the user's turn, and the
  // engine's pairing check finds each call answered.
  const ConversationMessage& user = messages[1];
  EXPECT_EQ(user.role, MessageRole::Tool);
  // Usage and model describe a model response, so they must not leak from the assistant turn into
  // this built reply.
  EXPECT_FALSE(user.usage.has_value());
  EXPECT_FALSE(user.model.has_value());
  // Three results plus the closing text block. The in-flight text and thinking blocks add nothing
  // here.
  ASSERT_EQ(user.blocks.size(), 4u);
  // Results must repeat the id and tool name of their call, in call order. The read_file calls get
  // the same placeholder as the Agent call, because the child needs an answer for them all before
  // its directive.
  const std::vector<std::pair<std::string, std::string>> calls{
      {"tu_0", "read_file"}, {"tu_1", "Agent"}, {"tu_2", "read_file"}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(
        std::get<ToolResultBlock>(user.blocks[i]),
        (ToolResultBlock{calls[i].first, calls[i].second, "Fork started \u2014 processing in background", false}));
  }
  EXPECT_EQ(std::get<TextBlock>(user.blocks[3]).text, build_fork_child_message("audit the parser"));
}

// With nothing to answer, the assistant turn is left out and the directive goes as a plain user
// message rather than a tool message.
TEST(ForkMessages, NoCallsGiveOneUserMessage) {
  const ConversationMessage inflight = assistant_with_calls(0);
  ToolDispatchContext context = velq_test::any_call();
  context.assistant_message = &inflight;
  const auto messages = build_forked_messages("x", context);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], ConversationMessage::user_text(build_fork_child_message("x")));
}

TEST(ForkText, LayoutAndRules) {
  // The trailing spaces and tab show that the directive is appended exactly as given, without
  // trimming.
  const std::string text = build_fork_child_message("fix it  \t");
  EXPECT_TRUE(
      text.starts_with("<fork-boilerplate>\nSTOP. READ THIS FIRST.\n\nYou are a forked worker process. You are "
                       "NOT the main agent.\n\nRULES (non-negotiable):\n1. "));
  EXPECT_TRUE(text.ends_with("\n</fork-boilerplate>\n\nYour directive: fix it  \t"));
  EXPECT_EQ(text,
            "<fork-boilerplate>\n" + std::string(kForkRules) + "\n</fork-boilerplate>\n\nYour directive: fix it  \t");

  // Pins the length of the rules in characters, so any edit that changes it has to update this
  // number too.
  EXPECT_EQ(support::text::char_count(kForkRules), 1392u);
  const auto lines = support::text::split_lines(kForkRules);
  // Layout by index: the heading at 4, rules 1 to 10 at 5 to 14, a blank at 15, the format heading
  // at 16 and five labels at 17 to 21, which makes 22 lines.
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[4], "RULES (non-negotiable):");
  for (int rule = 1; rule <= 10; ++rule)
    EXPECT_TRUE(lines[4 + rule].starts_with(std::to_string(rule) + ". ")) << lines[4 + rule];
  EXPECT_EQ(lines[15], "");
  EXPECT_EQ(lines[16], "Output format (plain text labels, not markdown headers):");
  const std::vector<std::string> labels{"Scope:", "Result:", "Key files:", "Files changed:", "Issues:"};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Labels are compared after trimming, and the next check requires the indent that trimming
    // hides.
    EXPECT_TRUE(support::text::trim_unicode_ws(lines[17 + i]).starts_with(labels[i])) << lines[17 + i];
    EXPECT_TRUE(lines[17 + i].starts_with(" ")) << "labels are indented";
  }
  // The rules name the tools a fork works with.
  for (const char* tool : {"bash", "read_file", "write_file", "edit_file", "500 words", "commit hash"})
    EXPECT_NE(std::string(kForkRules).find(tool), std::string::npos) << tool;
}

}  // namespace
