// Fork sub-agents: a sub-agent of the type "fork" starts from the context of
// the turn that calls it (a copy of the in-flight assistant message, an
// answer to each of its tool calls and a fixed block of rules with the
// directive) instead of an empty conversation. The rules block carries the
// marker by which a fork child is recognised, so it cannot fork again.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/session/session.h"

namespace runtime::conversation {
struct ToolDispatchContext;
}  // namespace runtime::conversation

namespace tools {

inline constexpr std::string_view kForkBoilerplateTag = "fork-boilerplate";
inline constexpr std::string_view kForkDirectivePrefix = "Your directive: ";
// U+2014 between the two halves.
inline constexpr std::string_view kForkPlaceholderResult = "Fork started \u2014 processing in background";
inline constexpr std::string_view kForkSystemPromptLine =
    "You are a fork subagent \u2014 a background worker inheriting the parent agent's context. Follow the fork rules "
    "in the first user message verbatim: execute directly with your tools, do not spawn further sub-agents, report "
    "structured facts and stop.";

inline constexpr std::string_view kForkNeedsParentContext =
    "fork subagent requires a parent assistant message context (only spawnable from an in-flight tool loop)";
inline constexpr std::string_view kRecursiveForkRefused =
    "recursive fork detected: fork subagent may not spawn further fork children";

// The rules between the opening and the closing tag.
extern const std::string_view kForkRules;

// Whether a fork may start from `context` (null: the tool runs outside a
// turn): a context, not a fork child's, with an in-flight assistant
// message; else the refusal, checked in that order.
std::expected<void, std::string> check_fork_context(const runtime::conversation::ToolDispatchContext* context);

// "<fork-boilerplate>\n" rules "\n</fork-boilerplate>\n\nYour directive: "
// and the directive as given, nothing after it.
std::string build_fork_child_message(std::string_view directive);

// The fork child's inherited messages: without tool calls in the in-flight
// assistant message, one user message holding the fork text; otherwise a
// copy of that message (every block, its usage and model) and a user
// message answering each call in order with the placeholder result, then
// the fork text.
std::vector<runtime::session::ConversationMessage> build_forked_messages(
    std::string_view directive, const runtime::conversation::ToolDispatchContext& context);

}  // namespace tools
