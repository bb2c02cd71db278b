/*
 * Drives tool calls through the dispatch with a table of replaceable handlers and an enforcer that
 * records its questions. The tests pin the order of the steps: the coordinator gate and the cron
 * switch refuse before the input is read, the input must fit its record before the permission
 * check, and only then does the handler run. Because each step has its own error text, the text
 * returned shows how far a call got.
 */
#include "tools/dispatch.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../test_support/dispatch_context.h"
#include "runtime/conversation/tool_executor.h"
#include "support/abort_signal.h"
#include "test_env.h"
#include "tools/registry.h"

namespace tools {
namespace {

using runtime::permissions::PermissionMode;
using testing::HandlerTable;
using testing::parse;
using testing::ScopedEnv;

// Allows calls whose required mode is at most `active`; file tools are
// looked up in `file_modes`. Records what it was asked.
class FakeEnforcer : public ToolPermissionEnforcer {
 public:
  explicit FakeEnforcer(PermissionMode active) : active_(active) {}

  // Logs the question before deciding, so refused calls appear in asked as well. The comparison
  // relies on the order of the PermissionMode values: with ReadOnly active, write_file needs
  // WorkspaceWrite, which is greater, and is denied.
  std::expected<void, std::string> check(std::string_view tool, std::string_view input) const override {
    asked.push_back(std::string(tool) + " " + std::string(input));
    PermissionMode need = tool == "read_file" ? PermissionMode::ReadOnly : PermissionMode::WorkspaceWrite;
    if (need <= active_) return {};
    return std::unexpected("denied " + std::string(tool));
  }
  // Here the caller supplies the mode, and it is logged as a third word. That lets the shell tests
  // see which mode the dispatch worked out for a command.
  std::expected<void, std::string> check_with_required_mode(std::string_view tool, std::string_view input,
                                                            PermissionMode required) const override {
    asked.push_back(std::string(tool) + " " + std::string(input) + " " +
                    std::string(runtime::permissions::to_string(required)));
    if (required <= active_) return {};
    return std::unexpected("needs " + std::string(runtime::permissions::to_string(required)));
  }

  // Mutable because both checks are const in the interface but still have to log.
  mutable std::vector<std::string> asked;

 private:
  PermissionMode active_;
};

constexpr std::string_view kCoordinatorText =
    "tool `bash` is not available in coordinator mode; delegate write-side work to a worker via `Agent(...)` "
    "(or use SendMessage to continue an existing worker).";

// Tool names are case-sensitive, so "Bash" is unknown while "bash" exists.
TEST(Dispatch, UnknownNamesAndTheCoordinatorGate) {
  HandlerTable handlers;
  EXPECT_EQ(handlers.run("Bash", parse("{}"), velq_test::any_call()).error(), "unsupported tool: Bash");
  EXPECT_EQ(handlers.run("mcp__x__y", parse("{}"), velq_test::any_call()).error(), "unsupported tool: mcp__x__y");
  handlers->is_tool_allowed_in_coordinator_mode = [](std::string_view name) { return name == "Agent"; };
  // The input 7 could not be read as a bash record, so getting the gate's text shows that the gate
  // comes before reading.
  EXPECT_EQ(handlers.run("bash", parse("7"), velq_test::any_call()).error(), kCoordinatorText);
  // The same unknown name now gets the gate's answer rather than "unsupported tool", so the gate
  // also comes before the name is looked up.
  EXPECT_EQ(handlers.run("Bash", parse("{}"), velq_test::any_call()).error(),
            "tool `Bash` is not available in coordinator mode; delegate write-side work to a worker via `Agent(...)` "
            "(or use SendMessage to continue an existing worker).");
  // An allowed name passes the gate and goes on to have its input read, which then fails on the
  // first missing field.
  EXPECT_EQ(handlers.run("Agent", parse("{}"), velq_test::any_call()).error(), "missing field `description`");
}

TEST(Dispatch, FileToolsReadTheirInputBeforeTheCheck) {
  HandlerTable handlers;
  FakeEnforcer read_only(PermissionMode::ReadOnly);
  // The unknown key x does not make the record fail, and it stays in the text that the enforcer is
  // shown.
  auto denied =
      execute_tool_with_enforcer(*handlers, &read_only, "write_file", parse(R"({"path": "a", "content": "c", "x": 1})"),
                                 nullptr, velq_test::any_call());
  EXPECT_EQ(denied.error(), "denied write_file");
  // The enforcer sees the input as compact text with sorted keys.
  EXPECT_EQ(read_only.asked, std::vector<std::string>{R"(write_file {"content":"c","path":"a","x":1})"});
  // An input the record refuses never reaches the check.
  read_only.asked.clear();
  EXPECT_EQ(execute_tool_with_enforcer(*handlers, &read_only, "read_file", parse("{}"), nullptr, velq_test::any_call())
                .error(),
            "missing field `path`");
  // Valid JSON of the wrong kind, a string where an object is expected, is refused by the reading
  // as well.
  EXPECT_EQ(execute_tool_with_enforcer(*handlers, &read_only, "write_file", parse(R"("/home/u/.profile")"), nullptr,
                                       velq_test::any_call())
                .error(),
            "invalid type: string \"/home/u/.profile\", expected struct WriteFileInput");
  EXPECT_TRUE(read_only.asked.empty());
  // Tools outside the file and shell tools are not checked here.
  read_only.asked.clear();
  // The call gets past the dispatch without a question to the enforcer and ends at a handler that
  // this table does not provide.
  EXPECT_EQ(execute_tool_with_enforcer(*handlers, &read_only, "TodoWrite", parse(R"({"todos": []})"), nullptr,
                                       velq_test::any_call())
                .error(),
            "TodoWrite is not available in this build yet");
  EXPECT_TRUE(read_only.asked.empty());
}

// For shell tools the mode needed depends on the command itself, so the command has to be read
// first. With WorkspaceWrite active, "ls" and a redirect into the workspace run, while "rm -rf x"
// needs more and is stopped.
TEST(Dispatch, ShellToolsReadThenCheckTheModeTheirCommandNeeds) {
  HandlerTable handlers;
  std::string ran;
  handlers->bash = [&](BashCommandInput in, Abort, DispatchContext) -> ToolResult {
    ran = in.command;
    return "ok";
  };
  FakeEnforcer workspace(PermissionMode::WorkspaceWrite);
  EXPECT_EQ(
      execute_tool_with_enforcer(*handlers, &workspace, "bash", parse("{}"), nullptr, velq_test::any_call()).error(),
      "missing field `command`");
  EXPECT_TRUE(workspace.asked.empty());
  EXPECT_EQ(execute_tool_with_enforcer(*handlers, &workspace, "bash", parse(R"({"command": "ls"})"), nullptr,
                                       velq_test::any_call()),
            ToolResult("ok"));
  // A known read needs no more than read-only; a write inside the
  // workspace needs workspace-write.
  EXPECT_EQ(workspace.asked.back(), R"(bash {"command":"ls"} read-only)");
  EXPECT_EQ(execute_tool_with_enforcer(*handlers, &workspace, "bash", parse(R"({"command": "echo hi > out.txt"})"),
                                       nullptr, velq_test::any_call()),
            ToolResult("ok"));
  EXPECT_EQ(workspace.asked.back(), R"(bash {"command":"echo hi > out.txt"} workspace-write)");
  // Cleared because the previous call left its command here; an empty string afterwards proves
  // that the handler was not reached.
  ran.clear();
  EXPECT_EQ(execute_tool_with_enforcer(*handlers, &workspace, "bash", parse(R"({"command": "rm -rf x"})"), nullptr,
                                       velq_test::any_call())
                .error(),
            "needs danger-full-access");
  EXPECT_TRUE(ran.empty());
  // Without an enforcer any command reaches the handler.
  EXPECT_EQ(handlers.run("bash", parse(R"({"command": "rm -rf x"})"), velq_test::any_call()), ToolResult("ok"));
  EXPECT_EQ(ran, "rm -rf x");

  EXPECT_EQ(execute_tool_with_enforcer(*handlers, &workspace, "PowerShell", parse(R"({"command": "Remove-Item a"})"),
                                       nullptr, velq_test::any_call())
                .error(),
            "needs danger-full-access");
  // A reading command passes the check and gets as far as the missing handler, whereas Remove-Item
  // above was already refused by the enforcer.
  EXPECT_EQ(execute_tool_with_enforcer(*handlers, &workspace, "PowerShell",
                                       parse(R"({"command": "Get-Content ./a.txt"})"), nullptr, velq_test::any_call())
                .error(),
            "PowerShell is not available in this build yet");
}

// With the switch on, even inputs that cannot be read, such as 17 for CronList, get the text about
// the host's scheduler.
TEST(Dispatch, CronSwitchComesBeforeReading) {
  HandlerTable handlers;
  const std::string text =
      "cron tools are disabled: this host owns scheduling and will never fire velq crons \u2014 use the host's "
      "scheduler instead";
  ScopedEnv off("VELLOQ_DISABLE_CRON_TOOLS", "1");
  EXPECT_EQ(handlers.run("CronList", parse("17"), velq_test::any_call()).error(), text);
  EXPECT_EQ(handlers.run("CronCreate", parse("{}"), velq_test::any_call()).error(), text);
  EXPECT_EQ(handlers.run("CronDelete", parse("{}"), velq_test::any_call()).error(), text);
  // The value "0" counts as not disabled, so CronCreate gets as far as reading its input. This
  // guard sits on top of the earlier one, and the two are undone in reverse order at the end of
  // the test.
  ScopedEnv on("VELLOQ_DISABLE_CRON_TOOLS", "0");
  EXPECT_EQ(handlers.run("CronCreate", parse("{}"), velq_test::any_call()).error(), "missing field `schedule`");
  // Switched on, the tools run (on a store of this test's own).
  const auto store = std::filesystem::temp_directory_path() / ("velq-dispatch-crons-" + std::to_string(::getpid()));
  ScopedEnv path("VELLOQ_CRON_STORE", (store / "crons.json").string());
  EXPECT_EQ(handlers.run("CronDelete", parse(R"({"cron_id": "cron_x"})"), velq_test::any_call()).error(),
            "cron not found: cron_x");
  std::filesystem::remove_all(store);
}

// Each handler is replaced by one that returns or notes what it was given, so the results show
// that the records, the abort signal and the context arrive as passed.
TEST(Dispatch, HandlersReceiveTheirRecordsAndExtras) {
  HandlerTable handlers;
  support::AbortSignal abort;
  runtime::conversation::ToolDispatchContext call = velq_test::any_call();
  // The dispatch takes the context by reference and the handler gets a pointer. Comparing the
  // addresses later shows that the handler sees this very object and not a copy.
  const auto* context = &call;
  Abort seen_abort = nullptr;
  DispatchContext seen_context = nullptr;
  handlers->sleep = [&](Abort a, std::uint64_t ms) -> ToolResult {
    seen_abort = a;
    return "slept " + std::to_string(ms);
  };
  handlers->agent = [&](AgentInput in, DispatchContext c) -> ToolResult {
    seen_context = c;
    return in.prompt;
  };
  handlers->repl = [&](ReplInput in, Abort a, DispatchContext) -> ToolResult {
    seen_abort = a;
    return in.language;
  };
  handlers->structured_output = [](api::types::JsonValue map) -> ToolResult { return map.dump(); };
  handlers->task_list = [](api::types::JsonValue input, DispatchContext) -> ToolResult { return input.dump(); };
  handlers->enter_plan_mode = [](DispatchContext) -> ToolResult { return "planning"; };
  handlers->brief = [](BriefInput in) -> ToolResult { return std::string(to_string(in.status)); };
  handlers->read_mcp_resource = [](McpResourceInput in) -> ToolResult { return in.uri.value_or("<none>"); };
  // An error from a handler must reach the caller word for word, without anything added by the
  // dispatch.
  handlers->mcp_tool = [](McpToolInput) -> ToolResult { return std::unexpected("server gone"); };

  EXPECT_EQ(execute_tool_with_enforcer(*handlers, nullptr, "Sleep", parse(R"({"duration_ms": 5})"), &abort, *context),
            ToolResult("slept 5"));
  EXPECT_EQ(seen_abort, &abort);
  EXPECT_EQ(execute_tool_with_enforcer(*handlers, nullptr, "Agent", parse(R"({"description": "d", "prompt": "go"})"),
                                       &abort, *context),
            ToolResult("go"));
  EXPECT_EQ(seen_context, context);
  // Reset so that the check after the REPL call cannot pass on the pointer left by Sleep.
  seen_abort = nullptr;
  EXPECT_EQ(execute_tool_with_enforcer(*handlers, nullptr, "REPL", parse(R"({"code": "1", "language": "python"})"),
                                       &abort, velq_test::any_call()),
            ToolResult("python"));
  EXPECT_EQ(seen_abort, &abort);
  // Keys come back sorted at both levels, because nlohmann's default object type keeps them in
  // order.
  EXPECT_EQ(handlers.run("StructuredOutput", parse(R"({"b": 1, "a": {"d": 2, "c": 3}})"), velq_test::any_call()),
            ToolResult(R"({"a":{"c":3,"d":2},"b":1})"));
  EXPECT_EQ(handlers.run("TaskList", parse(R"({"backgrounded_only": true})"), velq_test::any_call()),
            ToolResult(R"({"backgrounded_only":true})"));
  // The handler takes no input, so an unexpected key is simply ignored.
  EXPECT_EQ(handlers.run("EnterPlanMode", parse(R"({"x": 1})"), velq_test::any_call()), ToolResult("planning"));
  EXPECT_EQ(handlers.run("Brief", parse(R"({"message": "m", "status": "proactive"})"), velq_test::any_call()),
            ToolResult("proactive"));
  EXPECT_EQ(handlers.run("ReadMcpResource", parse("{}"), velq_test::any_call()), ToolResult("<none>"));
  EXPECT_EQ(handlers.run("MCP", parse(R"({"server": "s", "tool": "t"})"), velq_test::any_call()).error(),
            "server gone");
}

// Uses two-space indentation and sorted keys, and an empty object stays on one line as {}.
TEST(Dispatch, PrettyJson) {
  EXPECT_EQ(to_pretty_json(parse(R"({"b": [1, {}], "a": null})")).value(),
            "{\n  \"a\": null,\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

}  // namespace
}  // namespace tools
