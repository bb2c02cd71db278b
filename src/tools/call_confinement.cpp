/*
 * Maps the permission mode of a call to a confinement, and that confinement to kernel rules for
 * plugin commands. The first step reads the dispatch context; the second needs its result alone.
 */
#include "tools/call_confinement.h"

#include "runtime/conversation/permissions.h"
#include "runtime/conversation/tool_executor.h"

namespace tools {

using runtime::bash::Confine;
using runtime::permissions::PermissionMode;

CallConfinement call_confinement(DispatchContext context) {
  // The null checks come first because the policy is dereferenced below; an approved call skips
  // the mode altogether.
  if (context == nullptr || context->permission_policy == nullptr || context->full_access_approved) return {};
  const auto& policy = *context->permission_policy;
  switch (policy.active_mode()) {
    case PermissionMode::WorkspaceWrite:
      return {Confine::workspace_write, policy.workspace_root()};
    case PermissionMode::ReadOnly:
      return {Confine::read_only, policy.workspace_root()};
    default:
      return {};
  }
}

std::optional<support::landlock::Confinement> plugin_confinement(const CallConfinement& call) {
  switch (call.confine) {
    case Confine::workspace_write:
      return support::landlock::workspace_write(call.workspace_root);
    case Confine::read_only:
      return support::landlock::read_only();
    case Confine::none:
      break;
  }
  // Reached for none, which tells the caller to apply no rules.
  return std::nullopt;
}

}  // namespace tools
