/*
 * Decides whether a fork may start and builds the messages it starts from. check_fork_context does
 * the refusing; build_forked_messages refuses nothing and copes with a missing assistant message.
 * The directive is wrapped by build_fork_child_message, and that text is the last block of the
 * last message in either shape of the result.
 */
#include "tools/agents/fork.h"

#include <utility>

#include <fmt/format.h>

#include "runtime/conversation/tool_executor.h"

namespace tools {

using runtime::session::ContentBlock;
using runtime::session::ConversationMessage;
using runtime::session::MessageRole;

// The text has no line feed at either end, because build_fork_child_message adds those next to the
// tags. The extern declaration in the header is what makes this const visible to other source
// files.
const std::string_view kForkRules =
    "STOP. READ THIS FIRST.\n"
    "\n"
    "You are a forked worker process. You are NOT the main agent.\n"
    "\n"
    "RULES (non-negotiable):\n"
    "1. Your system prompt may tell you to fork work out to sub-agents. That advice is for the parent, not for you: "
    "you are the fork. Do not spawn sub-agents; do the work yourself.\n"
    "2. No conversation: ask no questions, and suggest no next steps.\n"
    "3. No editorialising, and no meta-commentary about your own work.\n"
    "4. Use your tools directly: bash, read_file, write_file, edit_file and the others you have.\n"
    "5. If you change any files, commit them before you report, and include the commit hash in your report.\n"
    "6. Write no text between tool calls. Give a single report, at the very end.\n"
    "7. Stay inside the scope of your directive. Other workers cover related systems; mention anything outside your "
    "scope in one sentence, at most.\n"
    "8. Keep the report under 500 words unless the directive says otherwise. Be factual and concise.\n"
    "9. Begin your response with \"Scope:\"; no preamble.\n"
    "10. Report structured facts, then stop.\n"
    "\n"
    "Output format (plain text labels, not markdown headers):\n"
    "  Scope: <your assigned scope, echoed in one sentence>\n"
    "  Result: <the answer or the key findings, within the scope>\n"
    "  Key files: <the relevant file paths (for research tasks)>\n"
    "  Files changed: <each changed file with the commit hash; only if you modified files>\n"
    "  Issues: <anything to flag; only if there are issues>";

std::expected<void, std::string> check_fork_context(const runtime::conversation::ToolDispatchContext* context) {
  // The null test has to come first, since the next two read through the pointer. A fork child
  // without an assistant message is told of the recursion, not of the missing context.
  if (context == nullptr) return std::unexpected(std::string(kForkNeedsParentContext));
  if (context->is_inside_fork_child()) return std::unexpected(std::string(kRecursiveForkRefused));
  if (context->assistant_message == nullptr) return std::unexpected(std::string(kForkNeedsParentContext));
  return {};
}

std::string build_fork_child_message(std::string_view directive) {
  // Rules and directive are arguments, not part of the format string, so braces in a directive are
  // copied as they are.
  return fmt::format("<{0}>\n{1}\n</{0}>\n\n{2}{3}", kForkBoilerplateTag, kForkRules, kForkDirectivePrefix, directive);
}

std::vector<ConversationMessage> build_forked_messages(std::string_view directive,
                                                       const runtime::conversation::ToolDispatchContext& context) {
  std::string fork_text = build_fork_child_message(directive);
  std::vector<ContentBlock> answers;
  if (context.assistant_message != nullptr) {
    // Each call is answered under its own id, the one that started this fork included, so no call
    // in the copied message is left open. Text, call A, call B gives two answers, and the final
    // message then has three blocks. Forks started from the same message differ only in their
    // directive.
    for (const ContentBlock& block : context.assistant_message->blocks) {
      if (const auto* use = std::get_if<runtime::session::ToolUseBlock>(&block)) {
        answers.push_back(
            runtime::session::ToolResultBlock{use->id, use->name, std::string(kForkPlaceholderResult), false});
      }
    }
  }
  std::vector<ConversationMessage> out;
  // Reached for a null message as well as for one without calls; any text in that message is not
  // passed on.
  if (answers.empty()) {
    ConversationMessage user;
    user.role = MessageRole::User;
    user.blocks.push_back(ContentBlock::text(std::move(fork_text)));
    out.push_back(std::move(user));
    return out;
  }
  // A copy, so the parent's in-flight message stays as it is; it goes in first because the answers
  // must follow their calls.
  out.push_back(*context.assistant_message);
  // The session keeps tool results in tool messages, which the provider
  // sees as the user's turn: as a user message they would count as
  // unanswered calls and be replaced before the first request.
  ConversationMessage user;
  user.role = MessageRole::Tool;
  user.blocks = std::move(answers);
  user.blocks.push_back(ContentBlock::text(std::move(fork_text)));
  out.push_back(std::move(user));
  return out;
}

}  // namespace tools
