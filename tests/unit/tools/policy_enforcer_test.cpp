/*
 * Runs built-in calls through a registry with an enforcer attached and checks which of them reach
 * their handler. A PermissionPolicy goes into a PermissionEnforcer, which the PolicyEnforcer wraps
 * for the registry; a refusal comes back as the call's error. The same stub handlers serve a
 * workspace-write and a read-only policy, so differing outcomes come from the policy.
 */
#include "tools/policy_enforcer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../test_support/dispatch_context.h"
#include "test_env.h"
#include "tools/registry.h"

namespace tools {
namespace {

using runtime::permissions::PermissionMode;
using runtime::permissions::PermissionPolicy;
using testing::HandlerTable;
using testing::parse;

// The registry's own enforcer, built on the session's policy, decides built-in
// calls; the shell tool is judged by its command.
TEST(PolicyEnforcer, RegistryChecksBuiltInCallsAgainstThePolicy) {
  HandlerTable handlers;
  // The stubs echo a field of their input, so the result shows both that the handler ran and that
  // it got the parsed input.
  handlers->bash = [](BashCommandInput in, Abort, DispatchContext) -> ToolResult { return "ran " + in.command; };
  handlers->write_file = [](WriteFileInput in, DispatchContext) -> ToolResult { return "wrote " + in.path; };
  // bash gets no requirement here: the level it needs depends on the command in each call.
  PermissionPolicy policy = PermissionPolicy(PermissionMode::WorkspaceWrite, velq_test::start_workspace())
                                .with_tool_requirement("write_file", PermissionMode::WorkspaceWrite);
  auto enforcer = std::make_shared<PolicyEnforcer>(runtime::permission_enforcer::PermissionEnforcer(policy));
  auto registry = handlers.registry().with_enforcer(enforcer);

  EXPECT_EQ(registry.execute_with_abort_and_context("bash", parse(R"({"command": "ls src"})"), nullptr,
                                                    velq_test::any_call()),
            ToolResult("ran ls src"));
  // Deleting a tree needs full access even inside the workspace, one level above this mode. The
  // error quotes the input as compact JSON.
  auto denied = registry.execute_with_abort_and_context("bash", parse(R"({"command": "rm -rf src"})"), nullptr,
                                                        velq_test::any_call());
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(),
            "'bash' with input '{\"command\":\"rm -rf src\"}' requires 'danger-full-access' permission, but current "
            "mode is 'workspace-write'");
  // A tool whose requirement equals the current mode is allowed.
  EXPECT_EQ(registry.execute_with_abort_and_context("write_file", parse(R"({"path": "a", "content": "x"})"), nullptr,
                                                    velq_test::any_call()),
            ToolResult("wrote a"));

  auto read_only = std::make_shared<PolicyEnforcer>(runtime::permission_enforcer::PermissionEnforcer(
      PermissionPolicy(PermissionMode::ReadOnly, velq_test::start_workspace())
          .with_tool_requirement("write_file", PermissionMode::WorkspaceWrite)));
  // A second registry over the same stubs, so nothing but the enforcer differs from the first.
  auto locked = handlers.registry().with_enforcer(read_only);
  auto refused = locked.execute_with_abort_and_context("write_file", parse(R"({"path": "a", "content": "x"})"), nullptr,
                                                       velq_test::any_call());
  ASSERT_FALSE(refused.has_value());
  // A fixed tool requirement has its own wording, which names the two modes but does not quote the
  // input as bash does.
  EXPECT_EQ(refused.error(), "tool 'write_file' requires workspace-write permission; current mode is read-only");
  // The input is read before the check.
  EXPECT_EQ(locked.execute_with_abort_and_context("write_file", parse("{}"), nullptr, velq_test::any_call()).error(),
            "missing field `path`");
  // A known read runs under read-only; a write of the workspace does not.
  EXPECT_EQ(
      locked.execute_with_abort_and_context("bash", parse(R"({"command": "ls"})"), nullptr, velq_test::any_call()),
      ToolResult("ran ls"));
  // The redirect makes `echo` a write, and one in the workspace asks for workspace-write, not for
  // full access as `rm -rf` does.
  auto write = locked.execute_with_abort_and_context("bash", parse(R"({"command": "echo x > a"})"), nullptr,
                                                     velq_test::any_call());
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(),
            "'bash' with input '{\"command\":\"echo x > a\"}' requires 'workspace-write' permission, but current "
            "mode is 'read-only'");
}

}  // namespace
}  // namespace tools
