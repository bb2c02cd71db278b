/*
 * Runs a table of tool calls through PermissionEnforcer and checks both the verdict and the
 * wording of the refusal. A row gives the active mode, the rules, a tool with its JSON input and,
 * for some rows, a required mode, which decides whether check or check_with_required_mode is
 * called. make_enforcer builds a new enforcer per row, so nothing carries over from one row to the
 * next. The result is compared field by field with EnforcementResult::allow() or with a value
 * built by denied().
 */
#include "runtime/conversation/permission_enforcer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../../test_support/dispatch_context.h"
#include "runtime/config/feature_config.h"

namespace runtime::permission_enforcer {
namespace {

using runtime::permissions::PermissionMode;
using runtime::permissions::PermissionPolicy;
using Mode = PermissionMode;

// Fixes the tool requirements so that rows differ only in mode and rules. "mystery" has no
// requirement here, and its row expects the fallback to be danger-full-access. The memory rule
// lets read-only mode write /home/u/mem/a.md, while /home/u/mem/../.ssh/keys leaves that directory
// once ".." is resolved and is refused.
PermissionEnforcer make_enforcer(Mode mode, const runtime::config::RuntimePermissionRuleConfig& rules = {}) {
  return PermissionEnforcer(PermissionPolicy(mode, velq_test::start_workspace())
                                .with_tool_requirement("bash", Mode::DangerFullAccess)
                                .with_tool_requirement("write_file", Mode::WorkspaceWrite)
                                .with_tool_requirement("read_file", Mode::ReadOnly)
                                .with_permission_rules(rules)
                                .with_memory_allow_rules("/home/u/mem"));
}

struct EnforcerCase {
  const char* name;
  Mode mode;
  // The three lists are positional: allow, deny, ask. A rule put in the wrong braces still
  // compiles but tests something else.
  runtime::config::RuntimePermissionRuleConfig rules;
  const char* tool;
  std::string input;
  // Set: check_with_required_mode with this mode; unset: check.
  std::optional<Mode> required;
  // Allowed rows are compared in full too, so the enforcer has to return the same mode and reason
  // values as EnforcementResult::allow().
  EnforcementResult expected;
};

// Takes the active mode before the required one. Both are plain strings, so swapping them compiles
// and shows up only as failed comparisons.
EnforcementResult denied(const char* tool, const char* active, const char* required, std::string reason) {
  return EnforcementResult{false, tool, active, required, std::move(reason)};
}

TEST(PermissionEnforcer, Table) {
  const runtime::config::RuntimePermissionRuleConfig deny_rm{{}, {"bash(rm:*)"}, {}};
  // Used with the path /tmp/../etc/passwd, which matches only after ".." is resolved to
  // /etc/passwd.
  const runtime::config::RuntimePermissionRuleConfig deny_etc{{}, {"write_file(/etc/:*)"}, {}};
  // The reason quotes the rule and not the command, so "rm -rf build" and "ls && rm -rf build"
  // expect the same text.
  const std::string rm_rule = "Permission to use bash has been denied by rule 'bash(rm:*)'";
  // One row splices this input into its expected reason, because the classified check quotes the
  // input verbatim.
  const std::string rm_build = R"({"command":"rm -rf build"})";
  // Prompt mode allows rm_build when there are no rules but refuses it under deny_rm, which pins
  // deny rules as stronger than the mode.
  const std::vector<EnforcerCase> cases = {
      {"prompt mode: check allows", Mode::Prompt, {}, "bash", rm_build, std::nullopt, EnforcementResult::allow()},
      {"prompt mode: check allows an unlisted tool", Mode::Prompt, {}, "mystery", "{}", std::nullopt,
       EnforcementResult::allow()},
      {"prompt mode: classified check allows", Mode::Prompt, {}, "bash", rm_build, Mode::Allow,
       EnforcementResult::allow()},
      {"classified: mode high enough", Mode::WorkspaceWrite, {}, "bash", R"({"command":"ls"})", Mode::ReadOnly,
       EnforcementResult::allow()},
      {"classified: mode too low", Mode::WorkspaceWrite, {}, "bash", rm_build, Mode::DangerFullAccess,
       denied("bash", "workspace-write", "danger-full-access",
              "'bash' with input '" + rm_build +
                  "' requires 'danger-full-access' permission, but current mode is 'workspace-write'")},
      {"check: read-only refuses a writer", Mode::ReadOnly, {}, "write_file", R"({"path":"a.txt"})", std::nullopt,
       denied("write_file", "read-only", "workspace-write",
              "tool 'write_file' requires workspace-write permission; current mode is read-only")},
      {"check: escalation is refused without a prompter", Mode::WorkspaceWrite, {}, "bash", R"({"command":"ls"})",
       std::nullopt,
       denied("bash", "workspace-write", "danger-full-access",
              "tool 'bash' requires approval to escalate from workspace-write to danger-full-access")},
      {"check: unlisted tool requires danger-full-access", Mode::ReadOnly, {}, "mystery", "{}", std::nullopt,
       denied("mystery", "read-only", "danger-full-access",
              "tool 'mystery' requires danger-full-access permission; current mode is read-only")},
      {"check: memory directory in read-only", Mode::ReadOnly, {}, "write_file", R"({"path":"/home/u/mem/a.md"})",
       std::nullopt, EnforcementResult::allow()},
      {"check: memory directory escape", Mode::ReadOnly, {}, "write_file", R"({"path":"/home/u/mem/../.ssh/keys"})",
       std::nullopt,
       denied("write_file", "read-only", "danger-full-access",
              "tool 'write_file' requires danger-full-access permission; current mode is read-only")},
      {"check: ask rule without a prompter", Mode::DangerFullAccess, {{}, {}, {"read_file"}}, "read_file", "{}",
       std::nullopt,
       denied("read_file", "danger-full-access", "read-only",
              "tool 'read_file' requires approval due to ask rule 'read_file'")},

      // Deny rules hold for both checks and in every mode.
      {"deny rule: check in danger-full-access", Mode::DangerFullAccess, deny_rm, "bash", rm_build, std::nullopt,
       denied("bash", "danger-full-access", "danger-full-access", rm_rule)},
      {"deny rule: check in prompt mode", Mode::Prompt, deny_rm, "bash", rm_build, std::nullopt,
       denied("bash", "prompt", "danger-full-access", rm_rule)},
      {"deny rule: check in allow mode", Mode::Allow, deny_etc, "write_file", R"({"path":"/tmp/../etc/passwd"})",
       std::nullopt,
       denied("write_file", "allow", "workspace-write",
              "Permission to use write_file has been denied by rule 'write_file(/etc/:*)'")},
      {"deny rule: classified check", Mode::DangerFullAccess, deny_rm, "bash", R"({"command":"ls && rm -rf build"})",
       Mode::WorkspaceWrite, denied("bash", "danger-full-access", "workspace-write", rm_rule)},
      {"deny rule: classified check in prompt mode", Mode::Prompt, deny_rm, "bash", rm_build, Mode::ReadOnly,
       denied("bash", "prompt", "read-only", rm_rule)},
      {"deny rule: other commands pass", Mode::DangerFullAccess, deny_rm, "bash", R"({"command":"ls"})",
       Mode::DangerFullAccess, EnforcementResult::allow()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PermissionEnforcer enforcer = make_enforcer(c.mode, c.rules);
    // The given mode replaces the tool's own requirement: in workspace-write, bash with "ls"
    // passes when classified read-only, yet plain check refuses it because bash is registered as
    // danger-full-access.
    const EnforcementResult result =
        c.required ? enforcer.check_with_required_mode(c.tool, c.input, *c.required) : enforcer.check(c.tool, c.input);
    // EXPECT rather than ASSERT, so one wrong row reports all its differing fields and later rows
    // still run.
    EXPECT_EQ(result.allowed, c.expected.allowed);
    EXPECT_EQ(result.tool, c.expected.tool);
    EXPECT_EQ(result.active_mode, c.expected.active_mode);
    EXPECT_EQ(result.required_mode, c.expected.required_mode);
    EXPECT_EQ(result.reason, c.expected.reason);
  }
}

}  // namespace
}  // namespace runtime::permission_enforcer
