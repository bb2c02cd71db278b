/*
 * Checks how a session's permission mode turns into the confinement of a single tool call. Each
 * row puts a policy in a dispatch context, asks for the confinement, and then checks that the
 * plugin form exists exactly when something is confined.
 */
#include "tools/call_confinement.h"

#include <gtest/gtest.h>

#include "../test_support/dispatch_context.h"
#include "runtime/conversation/permissions.h"
#include "runtime/conversation/tool_executor.h"

namespace tools {
namespace {

using runtime::bash::Confine;
using runtime::permissions::PermissionMode;
using runtime::permissions::PermissionPolicy;

TEST(CallConfinement, FollowsTheSessionModeUnlessTheUserApprovedFullAccess) {
  const struct {
    const char* name;
    PermissionMode mode;
    bool approved;
    Confine confine;
  } cases[] = {
      {"workspace-write", PermissionMode::WorkspaceWrite, false, Confine::workspace_write},
      {"approved for full access", PermissionMode::WorkspaceWrite, true, Confine::none},
      {"read-only", PermissionMode::ReadOnly, false, Confine::read_only},
      {"danger-full-access", PermissionMode::DangerFullAccess, false, Confine::none},
      {"prompt", PermissionMode::Prompt, false, Confine::none},
      {"allow", PermissionMode::Allow, false, Confine::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionPolicy policy = PermissionPolicy(c.mode, support::Workspace("/w/p"));
    runtime::conversation::ToolDispatchContext context = velq_test::any_call();
    // The context holds only a pointer, so the policy has to outlive the calls below.
    context.permission_policy = &policy;
    context.full_access_approved = c.approved;
    const CallConfinement got = call_confinement(&context);
    EXPECT_EQ(got.confine, c.confine);
    if (c.confine != Confine::none) {
      EXPECT_EQ(got.workspace_root, "/w/p");
    }
    EXPECT_EQ(plugin_confinement(got).has_value(), c.confine != Confine::none);
  }
  // Outside a turn nothing is confined.
  EXPECT_EQ(call_confinement(nullptr).confine, Confine::none);
  // A context without a policy behaves like no context at all.
  runtime::conversation::ToolDispatchContext no_policy = velq_test::any_call();
  EXPECT_EQ(call_confinement(&no_policy).confine, Confine::none);
}

}  // namespace
}  // namespace tools
