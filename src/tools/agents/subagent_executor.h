// The tool executor and permission policy of a sub-agent's conversation.
//
// A sub-agent never gets more permission than the session that started it:
// its policy is the parent's (mode, allow, deny and ask rules, how inputs
// are read) with the required modes of the built-in tools, and never a
// higher mode. What would need approval is decided by the prompter the job
// hands its turns (the parent's for a job the parent waits for); without
// one the policy's own denial stands.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/conversation/permission_enforcer.h"
#include "runtime/conversation/permissions.h"
#include "runtime/conversation/tool_executor.h"
#include "support/abort_signal.h"
#include "tools/policy_enforcer.h"
#include "tools/tool_catalogue.h"
#include "tools/tool_handlers.h"

namespace tools {

// A copy of `parent` (null: read-only in `workspace`, no rules) with each
// spec's name mapped to its required mode, a later spec replacing an
// earlier one.
runtime::permissions::PermissionPolicy agent_permission_policy(const runtime::permissions::PermissionPolicy* parent,
                                                               const std::vector<ToolSpec>& specs,
                                                               const support::Workspace& workspace);

class SubagentToolExecutor final : public runtime::conversation::ToolExecutor {
 public:
  // `enforcer`: the dispatcher's own check of each call, which cannot ask
  // anyone. A job whose turns have a prompter passes none, so that an
  // approval given in the engine's check is not refused here; the summary
  // turn passes none and an empty set. `handlers` (never null): the
  // parent's table, which this executor dispatches through and hands on to
  // the sub-agents it starts.
  SubagentToolExecutor(std::optional<runtime::permission_enforcer::PermissionEnforcer> enforcer,
                       std::set<std::string> allowed_tools, std::shared_ptr<const ToolHandlers> handlers);

  // "tool `{name}` is not enabled for this sub-agent" for a name outside
  // the set (exact match, before the input is read); "invalid tool input
  // JSON: {error}" for text that is not JSON; else the dispatcher's output
  // or error, past the coordinator gate, with the call's abort signal (the
  // job's turn's).
  std::expected<std::string, runtime::conversation::ToolError> execute_with_context(
      std::string_view tool_name, std::string_view input,
      const runtime::conversation::ToolDispatchContext& context) override;

  const std::set<std::string>& allowed_tools() const { return allowed_tools_; }
  bool has_enforcer() const { return enforcer_.has_value(); }

 private:
  std::optional<PolicyEnforcer> enforcer_;
  std::set<std::string> allowed_tools_;
  std::shared_ptr<const ToolHandlers> handlers_;
};

}  // namespace tools
