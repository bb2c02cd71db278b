/*
 * Checks what a sub-agent is allowed to do, first by policy and then by execution.
 * agent_permission_policy derives the sub-agent's policy from its parent's, and a table authorizes
 * calls against it with and without a prompter. SubagentToolExecutor then runs calls against stub
 * handlers: the allowed set is checked first, then the input is parsed, and the enforcer, if there
 * is one, can still refuse before the handler runs.
 */
#include "tools/agents/subagent_executor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../test_support/dispatch_context.h"
#include "../test_env.h"
#include "json/parse.h"
#include "json/record.h"
#include "runtime/config/feature_config.h"

namespace {

using namespace tools;
using runtime::permissions::PermissionMode;
using runtime::permissions::PermissionPolicy;
using runtime::permissions::PermissionPromptDecision;
using runtime::permissions::PermissionRequest;

// Answers every question the same way and keeps a list of them. An empty list tells that the
// policy decided without asking.
class ReasonRecordingPrompter final : public runtime::permissions::PermissionPrompter {
 public:
  explicit ReasonRecordingPrompter(bool allow) : allow_(allow) {}
  PermissionPromptDecision decide(const PermissionRequest& request) override {
    // Noted before the answer is given, so refused questions are listed as well.
    asked.push_back(request.tool_name + " " + (request.reason ? *request.reason : ""));
    return allow_ ? PermissionPromptDecision::allow() : PermissionPromptDecision::deny("user said no");
  }
  std::vector<std::string> asked;

 private:
  bool allow_;
};

PermissionPolicy parent_policy(PermissionMode mode, runtime::config::RuntimePermissionRuleConfig rules = {}) {
  PermissionPolicy p(mode, velq_test::start_workspace());
  p.with_permission_rules(rules);
  // The parent's own table says bash needs nothing: the sub-agent's specs
  // must put the built-in requirement back.
  p.with_tool_requirement("bash", PermissionMode::ReadOnly);
  return p;
}

TEST(AgentPermissionPolicy, NeverMoreThanTheParent) {
  const auto specs = mvp_tool_specs();
  // Tool input reaches the policy as JSON text, the same form the executor takes.
  const std::string bash_ls = "{\"command\":\"ls\"}";
  const std::string read = "{\"path\":\"a.txt\"}";
  const std::string write = "{\"path\":\"a.txt\",\"content\":\"x\"}";
  struct Case {
    const char* label;
    std::optional<PermissionMode> parent;  // none: no dispatch context
    runtime::config::RuntimePermissionRuleConfig rules;
    std::string tool, input;
    std::optional<bool> prompter_allows;  // none: no prompter
    bool allowed;
    std::string reason;  // the denial's exact text
    bool asked;
  };
  // Approval can lift workspace-write to danger-full-access, but a read-only parent is refused
  // write_file without a question, even with a willing prompter. An allow rule does let that write
  // through. Deny and ask rules still apply in full access. The bash rows expect
  // danger-full-access although parent_policy lowers it to read-only, which shows that the
  // built-in requirement was put back.
  const std::vector<Case> cases = {
      {"read-only tool under workspace-write",
       PermissionMode::WorkspaceWrite,
       {},
       "read_file",
       read,
       std::nullopt,
       true,
       "",
       false},
      {"escalation without a prompter is denied",
       PermissionMode::WorkspaceWrite,
       {},
       "bash",
       bash_ls,
       std::nullopt,
       false,
       "tool 'bash' requires approval to escalate from workspace-write to danger-full-access",
       false},
      {"escalation approved by the given prompter",
       PermissionMode::WorkspaceWrite,
       {},
       "bash",
       bash_ls,
       true,
       true,
       "",
       true},
      {"escalation refused by the given prompter",
       PermissionMode::WorkspaceWrite,
       {},
       "bash",
       bash_ls,
       false,
       false,
       "user said no",
       true},
      {"read-only parent cannot write",
       PermissionMode::ReadOnly,
       {},
       "write_file",
       write,
       true,
       false,
       "tool 'write_file' requires workspace-write permission; current mode is read-only",
       false},
      {"a parent deny rule holds in full access",
       PermissionMode::DangerFullAccess,
       {{}, {"bash(rm:*)"}, {}},
       "bash",
       "{\"command\":\"rm -rf x\"}",
       true,
       false,
       "Permission to use bash has been denied by rule 'bash(rm:*)'",
       false},
      {"a parent ask rule asks",
       PermissionMode::DangerFullAccess,
       {{}, {}, {"read_file"}},
       "read_file",
       read,
       true,
       true,
       "",
       true},
      {"a parent allow rule allows",
       PermissionMode::ReadOnly,
       {{"write_file"}, {}, {}},
       "write_file",
       write,
       std::nullopt,
       true,
       "",
       false},
      {"no context: read-only with no rules",
       std::nullopt,
       {},
       "write_file",
       write,
       true,
       false,
       "tool 'write_file' requires workspace-write permission; current mode is read-only",
       false},
      {"no context still reads", std::nullopt, {}, "read_file", read, std::nullopt, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<PermissionPolicy> parent;
    // Left empty for rows without a parent, which then pass a null pointer and expect a read-only
    // policy.
    if (c.parent) parent = parent_policy(*c.parent, c.rules);
    const PermissionPolicy policy =
        agent_permission_policy(parent ? &*parent : nullptr, specs, velq_test::start_workspace());
    EXPECT_EQ(policy.active_mode(), c.parent.value_or(PermissionMode::ReadOnly));
    std::optional<ReasonRecordingPrompter> prompter;
    // Built only when the row gives an answer; otherwise authorize() gets a null prompter.
    if (c.prompter_allows) prompter.emplace(*c.prompter_allows);
    const auto outcome = policy.authorize(c.tool, c.input, prompter ? &*prompter : nullptr);
    EXPECT_EQ(outcome.allowed, c.allowed);
    EXPECT_EQ(outcome.reason, c.reason);
    // A missing prompter counts as not asked, which also avoids looking into an empty optional.
    EXPECT_EQ(prompter && !prompter->asked.empty(), c.asked);
  }
}

struct ExecutorFixture {
  // The bash handler captures `this`, so a fixture must stay at its address and outlive the calls
  // made through its handlers. A copy would still write to the original.
  velq_test::HandlerTable handlers;
  ExecutorFixture() {
    // Echoing the path shows that the parsed input reached the handler.
    handlers->read_file = [](ReadFileInput in, DispatchContext) -> ToolResult { return "read " + in.path; };
    handlers->bash = [this](BashCommandInput, Abort abort, DispatchContext) -> ToolResult {
      seen_abort = abort;
      return std::string("ran");
    };
    // Coordinator mode refuses everything in the coordinator's own turns.
    handlers->is_tool_allowed_in_coordinator_mode = [](std::string_view) { return false; };
  }
  // Stays null until the bash handler runs with a signal, so after a refused call that carries a
  // signal it would tell whether the handler was reached.
  Abort seen_abort = nullptr;
};

TEST(SubagentToolExecutor, AllowedSetInputAndDispatch) {
  ExecutorFixture f;
  // Without an enforcer, refusals come from the allowed set, the parser or the input conversion.
  SubagentToolExecutor executor(std::nullopt, {"read_file", "bash"}, f.handlers.shared());
  runtime::conversation::ToolDispatchContext context = velq_test::any_call();

  struct Case {
    std::string tool, input;
    std::expected<std::string, std::string> expected;
  };
  // The rows follow the order of the checks. "Read_file" has broken input but gets the not-enabled
  // error, so the name is checked first and by exact case. A cut-off object then fails in the
  // parser, while `{}` parses but lacks the path. The last two kinds of error text are taken from
  // the JSON functions themselves, so their wording is not repeated here.
  const std::vector<Case> cases = {
      {"Read_file", "not json", std::unexpected(std::string("tool `Read_file` is not enabled for this sub-agent"))},
      {"write_file", "{}", std::unexpected(std::string("tool `write_file` is not enabled for this sub-agent"))},
      {"read_file",
       "{\"path\":", std::unexpected("invalid tool input JSON: " + json::parse("{\"path\":").error().text())},
      // Past the coordinator gate: a worker does the work it was given.
      {"read_file", "{\"path\":\"a.txt\"}", std::string("read a.txt")},
      {"read_file", "{}", std::unexpected(json::from_value<ReadFileInput>(nlohmann::json::object()).error())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input);
    auto out = executor.execute_with_context(c.tool, c.input, context);
    if (c.expected) {
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_EQ(*out, *c.expected);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message, c.expected.error());
    }
  }

  // An empty allowed set means no tools, not all tools: even names with a stub handler are
  // refused.
  SubagentToolExecutor summary(std::nullopt, {}, f.handlers.shared());
  for (const char* name : {"read_file", "bash", "Agent"})
    EXPECT_EQ(summary.execute_with_context(name, "{}", context).error().message,
              std::string("tool `") + name + "` is not enabled for this sub-agent");
}

TEST(SubagentToolExecutor, TheEnforcerChecksInsideTheDispatcher) {
  ExecutorFixture f;
  // A null parent gives the read-only policy that the enforcer works from.
  PermissionPolicy readonly = agent_permission_policy(nullptr, mvp_tool_specs(), velq_test::start_workspace());
  // Bash is in the allowed set, so its refusal below has to come from the enforcer.
  SubagentToolExecutor executor(runtime::permission_enforcer::PermissionEnforcer(readonly), {"bash", "read_file"},
                                f.handlers.shared());
  runtime::conversation::ToolDispatchContext context = velq_test::any_call();
  auto denied = executor.execute_with_context("bash", "{\"command\":\"touch x\"}", context);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message,
            "'bash' with input '{\"command\":\"touch x\"}' requires 'danger-full-access' permission, but current "
            "mode is 'read-only'");
  EXPECT_EQ(f.seen_abort, nullptr);
  // The same executor still runs a tool that read-only mode permits, so the refusal concerned that
  // one call.
  EXPECT_EQ(executor.execute_with_context("read_file", "{\"path\":\"a\"}", context).value(), "read a");
}

// The job's turn hands its signal to each call, which the sub-agent's
// command stops on.
TEST(SubagentToolExecutor, TheCallsAbortSignalReachesTheDispatcher) {
  ExecutorFixture f;
  SubagentToolExecutor executor(std::nullopt, {"bash"}, f.handlers.shared());
  runtime::conversation::ToolDispatchContext context = velq_test::any_call();
  support::AbortSignal turn;
  // The context holds a plain pointer, so the signal must outlive the call.
  context.abort = &turn;
  ASSERT_TRUE(executor.execute_with_context("bash", "{\"command\":\"ls\"}", context).has_value());
  // Compares addresses: the handler must see the turn's own signal, since a separate one would not
  // fire with it.
  EXPECT_EQ(f.seen_abort, &turn);
}

}  // namespace
