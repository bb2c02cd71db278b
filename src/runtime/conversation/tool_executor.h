// The engine's tool executor: the context one tool call runs in and the
// ToolExecutor interface that runs it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "runtime/conversation/runtime_error.h"
#include "runtime/session/session.h"
#include "support/abort_signal.h"
#include "support/workspace.h"

namespace tools {
struct ToolHandlers;
}  // namespace tools

namespace runtime::prompt {
class SharedGitFacts;
}  // namespace runtime::prompt

namespace runtime::permissions {
class PermissionPolicy;
class PermissionPrompter;
class QuestionPrompter;
}  // namespace runtime::permissions

namespace runtime::conversation {

using HookAbortSignal = support::AbortSignal;
using session::ConversationMessage;

class RuntimeObserver;
class PlanReviewer;

struct ToolDispatchContext {
  // The turn's workspace: relative paths resolve against it and the call's
  // processes start in it. Required, so a call cannot run nowhere.
  support::Workspace workspace;
  // The message whose tool uses run; none for the engine's own probe call.
  const ConversationMessage* assistant_message = nullptr;
  // The session's messages up to and including that message (a view into the
  // engine's session, valid during the call only).
  std::span<const ConversationMessage> messages{};
  // The turn's observer, question prompter, abort signal and plan reviewer
  // (each may be null).
  RuntimeObserver* observer = nullptr;
  permissions::QuestionPrompter* questions = nullptr;
  const HookAbortSignal* abort = nullptr;
  PlanReviewer* plan_reviewer = nullptr;
  // The engine's permission policy and the turn's prompter (each may be
  // null), so a tool that starts a sub-agent can hold it to no more than
  // the parent may do.
  const permissions::PermissionPolicy* permission_policy = nullptr;
  permissions::PermissionPrompter* prompter = nullptr;
  // The tools the calling conversation may use (its --allowedTools, or a
  // sub-agent's own set); null: no such limit. Set by the tool executor.
  const std::set<std::string>* allowed_tools = nullptr;
  // The handler table the call is dispatched through, set by the registry
  // (or sub-agent executor) that dispatches it, so a sub-agent the call
  // starts runs its tools through the same handlers as its parent.
  std::shared_ptr<const tools::ToolHandlers> tool_handlers = nullptr;
  // One look at git for the whole batch of tool calls (made by the engine
  // per batch): the sub-agents the batch starts share it; null: each
  // sub-agent probes git itself.
  std::shared_ptr<prompt::SharedGitFacts> git_facts = nullptr;
  // The model of the calling session, when it names one: a sub-agent
  // whose own default model is not configured runs on it.
  std::optional<std::string> session_model{};
  // The user approved this call at a prompt for danger-full-access: its
  // shell and plugin children are not confined to the workspace.
  bool full_access_approved = false;

  // Whether a user message holds "<fork-boilerplate>": the conversation is a
  // forked sub-agent's.
  bool is_inside_fork_child() const;
};

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  // Runs one tool on the caller's thread; the context's abort signal (the
  // turn's) stops what the call started.
  virtual std::expected<std::string, ToolError> execute_with_context(std::string_view tool_name, std::string_view input,
                                                                     const ToolDispatchContext& context) = 0;
};

}  // namespace runtime::conversation
