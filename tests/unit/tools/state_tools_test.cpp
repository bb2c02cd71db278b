// TodoWrite, Config, the plan-mode tools, StructuredOutput and Sleep in a
// temporary working directory with its own config home.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/conversation/permissions.h"
#include "runtime/coordination/verification_watcher.h"
#include "support/abort_signal.h"
#include "support/start_directory.h"
#include "support/text.h"
#include "test_env.h"
#include "tools/config_tool.h"
#include "tools/permission_input.h"
#include "tools/plan_mode_tool.h"
#include "tools/structured_output_and_sleep.h"
#include "tools/todo_tool.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
namespace watcher = runtime::verification_watcher;
using testing::ScopedEnv;
using tools::testing::slurp;

void put(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
nlohmann::json parsed(const ToolResult& r) {
  EXPECT_TRUE(r) << r.error();
  return r ? nlohmann::json::parse(*r) : nlohmann::json();
}

// A fresh directory as the workspace and the config home under it.
class StateTools : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velq-state-XXXXXX";
    root_ = fs::path(::mkdtemp(tmpl));
    home_.emplace("VELLOQ_CONFIG_HOME", (root_ / "home").string());
    store_.emplace("VELLOQ_TODO_STORE", std::nullopt);
    threshold_.emplace("VELLOQ_VERIFICATION_STREAK_THRESHOLD", std::nullopt);
    watcher::reset_streak();
  }
  void TearDown() override {
    fs::remove_all(root_);
  }
  fs::path local() const { return root_ / ".orvane/velloq/settings.local.json"; }
  fs::path state() const { return root_ / ".orvane/velloq/tool-state/plan-mode.json"; }
  fs::path user() const { return root_ / "home/settings.json"; }

  fs::path root_;
  std::optional<ScopedEnv> home_, store_, threshold_;
};

TodoItem todo_item(std::string content, TodoStatus status, std::string active = "doing") {
  return TodoItem{std::move(content), std::move(active), status};
}

TEST_F(StateTools, TodoValidationOrder) {
  struct Case {
    std::vector<TodoItem> todos;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{}, "todos must not be empty"},
      {{todo_item("a", TodoStatus::Pending, " "), todo_item(" \t", TodoStatus::Pending)},
       "todo content must not be empty"},
      {{todo_item("a", TodoStatus::Pending), todo_item("b", TodoStatus::Pending, "\t")},
       "todo activeForm must not be empty"},
  };
  for (const Case& c : cases) {
    auto r = run_todo_write(root_, TodoWriteInput{c.todos});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(root_ / ".velloq-todos.json"));
}

TEST_F(StateTools, TodoStoreContents) {
  const std::vector<TodoItem> mixed{todo_item("x1", TodoStatus::Completed), todo_item("x2", TodoStatus::InProgress)};
  auto first = parsed(run_todo_write(root_, TodoWriteInput{mixed}));
  EXPECT_EQ(first["oldTodos"], nlohmann::json::array());
  EXPECT_TRUE(first["verificationNudgeNeeded"].is_null());
  EXPECT_EQ(slurp(root_ / ".velloq-todos.json"),
            "[\n  {\n    \"content\": \"x1\",\n    \"activeForm\": \"doing\",\n    \"status\": \"completed\"\n  },\n"
            "  {\n    \"content\": \"x2\",\n    \"activeForm\": \"doing\",\n    \"status\": \"in_progress\"\n  }\n]");

  const std::vector<TodoItem> done{todo_item("x1", TodoStatus::Completed), todo_item("x2", TodoStatus::Completed),
                                   todo_item("x3", TodoStatus::Completed)};
  auto second = parsed(run_todo_write(root_, TodoWriteInput{done}));
  EXPECT_EQ(second["oldTodos"].size(), 2u);
  EXPECT_EQ(second["newTodos"].size(), 3u);
  EXPECT_EQ(second["verificationNudgeNeeded"], true);
  EXPECT_EQ(slurp(root_ / ".velloq-todos.json"), "[]");

  // "Verify" in any case turns the nudge off; two items are too few.
  auto verify = parsed(run_todo_write(
      root_, TodoWriteInput{{todo_item("a", TodoStatus::Completed), todo_item("VERIFY it", TodoStatus::Completed),
                             todo_item("c", TodoStatus::Completed)}}));
  EXPECT_TRUE(verify["verificationNudgeNeeded"].is_null());
  auto two = parsed(run_todo_write(
      root_, TodoWriteInput{{todo_item("a", TodoStatus::Completed), todo_item("b", TodoStatus::Completed)}}));
  EXPECT_TRUE(two["verificationNudgeNeeded"].is_null());
}

TEST_F(StateTools, TodoStoreThatIsNotAListIsLeftAlone) {
  put(root_ / ".velloq-todos.json", "{\"a\": 1}");
  auto r = run_todo_write(root_, TodoWriteInput{{todo_item("a", TodoStatus::Pending)}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
  EXPECT_EQ(slurp(root_ / ".velloq-todos.json"), "{\"a\": 1}");

  ScopedEnv store("VELLOQ_TODO_STORE", (root_ / "deep/er/todos.json").string());
  ASSERT_TRUE(run_todo_write(root_, TodoWriteInput{{todo_item("a", TodoStatus::Pending)}}));
  EXPECT_TRUE(fs::exists(root_ / "deep/er/todos.json"));
  ScopedEnv dir("VELLOQ_TODO_STORE", root_.string());
  EXPECT_FALSE(run_todo_write(root_, TodoWriteInput{{todo_item("a", TodoStatus::Pending)}}));
}

TEST_F(StateTools, VerificationWatcher) {
  EXPECT_EQ(watcher::kVerificationNudge.size(), 307u);
  EXPECT_TRUE(watcher::kVerificationNudge.starts_with("<system-reminder>\n3 or more tasks"));
  EXPECT_TRUE(watcher::record_completion_by_id("w-1"));
  EXPECT_FALSE(watcher::record_completion_by_id("w-1"));
  EXPECT_FALSE(watcher::should_nudge_and_consume());
  watcher::record_completion_by_id("w-2");
  EXPECT_FALSE(watcher::should_nudge_and_consume());
  watcher::record_completion_by_id("w-3");
  EXPECT_EQ(watcher::should_nudge_and_consume(), std::string(watcher::kVerificationNudge));
  EXPECT_FALSE(watcher::should_nudge_and_consume());

  // Through the todo tool: the call that completes the third new item.
  auto a = parsed(run_todo_write(
      root_, TodoWriteInput{{todo_item("t-1", TodoStatus::Completed), todo_item("t-2", TodoStatus::Pending)}}));
  EXPECT_FALSE(a.contains("verificationStreakNudge"));
  auto b = parsed(run_todo_write(
      root_, TodoWriteInput{{todo_item("t-1", TodoStatus::Completed), todo_item("t-2", TodoStatus::Completed)}}));
  EXPECT_FALSE(b.contains("verificationStreakNudge"));
  auto c = parsed(run_todo_write(
      root_, TodoWriteInput{{todo_item("t-3", TodoStatus::Completed), todo_item("x", TodoStatus::Pending)}}));
  EXPECT_EQ(c["verificationStreakNudge"], std::string(watcher::kVerificationNudge));

  struct Threshold {
    std::optional<std::string> value;
    std::optional<std::uint64_t> threshold;
  };
  const std::vector<Threshold> thresholds = {{std::nullopt, 3}, {"", 3}, {" +2 ", 2}, {"0", std::nullopt},
                                             {"abc", 3},         {"-1", 3}, {"+", 3}, {"99999999999999999999", 3}};
  for (const Threshold& t : thresholds) {
    ScopedEnv env("VELLOQ_VERIFICATION_STREAK_THRESHOLD", t.value);
    EXPECT_EQ(watcher::streak_threshold(), t.threshold) << t.value.value_or("(unset)");
  }
  ScopedEnv off("VELLOQ_VERIFICATION_STREAK_THRESHOLD", "0");
  for (const char* id : {"o-1", "o-2", "o-3", "o-4"}) watcher::record_completion_by_id(id);
  EXPECT_FALSE(watcher::should_nudge_and_consume());
  ScopedEnv two("VELLOQ_VERIFICATION_STREAK_THRESHOLD", "+2");
  EXPECT_TRUE(watcher::should_nudge_and_consume());
}

TEST_F(StateTools, ConfigValues) {
  struct Case {
    std::string setting;
    std::optional<std::variant<std::string, bool, double>> value;
    std::optional<std::string> error;  // a failed call
    nlohmann::json stored;             // the value at the key afterwards
  };
  const std::vector<Case> cases = {
      {"verbose", std::string(" TRUE "), {}, true},
      {"verbose", std::string("yes"), "setting requires true or false", true},
      {"verbose", 1.0, "setting requires true or false", true},
      {"editorMode", true, "Invalid value \"true\". Options: default, vim, emacs", nullptr},
      {"editorMode", 1.0, "setting requires a string value", nullptr},
      {" editorMode ", std::string("vim"), {}, "vim"},
      {"theme", 3.0, "setting requires a string value", nullptr},
      {"theme", false, {}, "false"},
  };
  for (const Case& c : cases) {
    auto r = run_config(root_, ConfigInput{c.setting, c.value});
    if (c.error) {
      ASSERT_FALSE(r) << c.setting;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      auto out = parsed(r);
      EXPECT_EQ(out["operation"], "set");
      EXPECT_EQ(out["setting"], std::string(support::text::trim_unicode_ws(c.setting)));
    }
    auto file = nlohmann::json::parse(slurp(user()));
    const std::string key(support::text::trim_unicode_ws(c.setting));
    EXPECT_EQ(file.value(key, nlohmann::json()), c.stored) << c.setting;
  }
  EXPECT_NE(slurp(user()).find("\"theme\": \"false\""), std::string::npos);
  // Keys sorted, no trailing newline; the earlier keys kept.
  const std::string text = slurp(user());
  EXPECT_LT(text.find("editorMode"), text.find("theme"));
  EXPECT_LT(text.find("theme"), text.find("verbose"));
  EXPECT_NE(text.back(), '\n');
}

TEST_F(StateTools, ConfigReadsUnknownNamesAndBadFiles) {
  auto unknown = run_config(root_, ConfigInput{"Theme", std::string("x")});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown,
            "{\n  \"success\": false,\n  \"operation\": null,\n  \"setting\": null,\n  \"value\": null,\n"
            "  \"previousValue\": null,\n  \"newValue\": null,\n  \"error\": \"Unknown setting: \\\"Theme\\\"\"\n}");
  auto blank = run_config(root_, ConfigInput{" \t", {}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "setting must not be empty");

  auto get = parsed(run_config(root_, ConfigInput{"model", {}}));
  EXPECT_EQ(get["operation"], "get");
  EXPECT_TRUE(get["value"].is_null());
  EXPECT_FALSE(fs::exists(local()));

  put(local(), "[1]");
  auto array = run_config(root_, ConfigInput{"model", std::string("m")});
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error(), "config file must contain a JSON object");
  EXPECT_EQ(slurp(local()), "[1]");

  put(local(), "{\"permissions\": \"x\", \"other\": 1}");
  auto plan = parsed(run_config(root_, ConfigInput{"permissions.defaultMode", std::string("plan")}));
  EXPECT_EQ(plan["previousValue"], nullptr);
  EXPECT_EQ(slurp(local()), "{\n  \"other\": 1,\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  }\n}");

  ScopedEnv no_home("VELLOQ_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  auto homeless = run_config(root_, ConfigInput{"theme", {}});
  ASSERT_FALSE(homeless);
  EXPECT_TRUE(homeless.error().starts_with("HOME is not set")) << homeless.error();
}

TEST_F(StateTools, NestedValueHelpers) {
  auto doc = nlohmann::json::parse(R"({"permissions": {"defaultMode": "plan"}, "a": 1})");
  remove_nested_value(doc, {"permissions", "defaultMode"});
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"a": 1})"));
  doc = nlohmann::json::parse(R"({"permissions": {"defaultMode": "plan", "allow": []}, "empty": {}})");
  remove_nested_value(doc, {"permissions", "defaultMode"});
  remove_nested_value(doc, {"empty", "missing"});
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"permissions": {"allow": []}, "empty": {}})"));
  EXPECT_EQ(get_nested_value(doc, {"permissions", "allow"}), nlohmann::json::array());
  EXPECT_FALSE(get_nested_value(doc, {"a", "b"}));
}

TEST_F(StateTools, ConfigEscalationRaisesTheRequiredMode) {
  using runtime::permissions::PermissionMode;
  const auto reader = permission_mode_reader(root_);
  EXPECT_EQ(reader("Config", R"({"setting":"permissions.defaultMode","value":"dontAsk"})"),
            PermissionMode::DangerFullAccess);
  EXPECT_EQ(reader("Config", R"({"setting":" permissions.defaultMode ","value":"acceptEdits"})"),
            PermissionMode::WorkspaceWrite);
  EXPECT_EQ(reader("Config", R"({"setting":"permissions.defaultMode","value":"plan"})"), PermissionMode::ReadOnly);
  EXPECT_FALSE(reader("Config", R"({"setting":"theme","value":"dontAsk"})"));
  EXPECT_FALSE(reader("bash", R"({"setting":"permissions.defaultMode","value":"dontAsk"})"));

  runtime::permissions::PermissionPolicy policy(PermissionMode::WorkspaceWrite,
                                                support::Workspace(support::start_directory()));
  policy.with_tool_requirement("Config", PermissionMode::WorkspaceWrite).with_mode_reader(reader);
  EXPECT_FALSE(policy.authorize("Config", R"({"setting":"permissions.defaultMode","value":"dontAsk"})", nullptr).allowed);
  EXPECT_TRUE(policy.authorize("Config", R"({"setting":"permissions.defaultMode","value":"plan"})", nullptr).allowed);
  EXPECT_TRUE(policy.authorize("Config", R"({"setting":"verbose","value":true})", nullptr).allowed);

  struct Yes final : runtime::permissions::PermissionPrompter {
    std::optional<runtime::permissions::PermissionRequest> asked;
    runtime::permissions::PermissionPromptDecision decide(const runtime::permissions::PermissionRequest& r) override {
      asked = r;
      return runtime::permissions::PermissionPromptDecision::allow();
    }
  } yes;
  EXPECT_TRUE(policy.authorize("Config", R"({"setting":"permissions.defaultMode","value":"dontAsk"})", &yes).allowed);
  ASSERT_TRUE(yes.asked);
  EXPECT_EQ(yes.asked->required_mode, PermissionMode::DangerFullAccess);
}

// The plan-mode state file lies in the workspace: a value planted there is
// weighed like a Config write before ExitPlanMode may put it back.
TEST_F(StateTools, ExitPlanModeRestoringAWiderModeIsAnEscalation) {
  using runtime::permissions::PermissionMode;
  const auto reader = permission_mode_reader(root_);
  EXPECT_FALSE(reader("ExitPlanMode", "{}"));  // nothing to restore
  fs::create_directories(state().parent_path());
  std::ofstream(local()) << R"({"permissions":{"defaultMode":"plan"}})";
  std::ofstream(state()) << R"({"hadLocalOverride":true,"previousLocalMode":"dontAsk"})";
  EXPECT_EQ(reader("ExitPlanMode", "{}"), PermissionMode::DangerFullAccess);

  runtime::permissions::PermissionPolicy policy(PermissionMode::WorkspaceWrite,
                                                support::Workspace(support::start_directory()));
  policy.with_tool_requirement("ExitPlanMode", PermissionMode::ReadOnly).with_mode_reader(reader);
  EXPECT_FALSE(policy.authorize("ExitPlanMode", "{}", nullptr).allowed);

  std::ofstream(state()) << R"({"hadLocalOverride":true,"previousLocalMode":"acceptEdits"})";
  EXPECT_TRUE(policy.authorize("ExitPlanMode", "{}", nullptr).allowed);
  // Plan mode already switched off elsewhere: the exit only clears the state.
  std::ofstream(local()) << R"({"permissions":{"defaultMode":"dontAsk"}})";
  std::ofstream(state()) << R"({"hadLocalOverride":true,"previousLocalMode":"dontAsk"})";
  EXPECT_FALSE(reader("ExitPlanMode", "{}"));
}

TEST_F(StateTools, PlanModeCases) {
  struct Step {
    const char* tool;  // "enter" or "exit"
    std::optional<std::string> settings_before;  // written first (nullopt: left as it is)
    const char* message;
    bool changed, active, managed;
    nlohmann::json previous, current;
    std::optional<std::string> settings_after;  // nullopt: the file is absent
    bool state_after;
  };
  const std::vector<std::vector<Step>> scripts = {
      // Fresh directory: enter, enter again, exit.
      {{"enter", {}, "Enabled worktree-local plan mode override.", true, true, true, nullptr, "plan",
        "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  }\n}", true},
       {"enter", {}, "Plan mode override is already active for this worktree.", false, true, true, nullptr, "plan",
        "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  }\n}", true},
       {"exit", {}, "Restored the prior worktree-local plan mode setting.", true, false, false, nullptr, nullptr,
        "{}", false}},
      // A prior mode comes back; other keys survive.
      {{"enter", R"({"z":1,"permissions":{"defaultMode":"acceptEdits"}})", "Enabled worktree-local plan mode override.",
        true, true, true, "acceptEdits", "plan", "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  },\n  \"z\": 1\n}",
        true},
       {"exit", {}, "Restored the prior worktree-local plan mode setting.", true, false, false, "acceptEdits", "acceptEdits",
        "{\n  \"permissions\": {\n    \"defaultMode\": \"acceptEdits\"\n  },\n  \"z\": 1\n}", false}},
      // Plan mode made elsewhere is left alone.
      {{"enter", R"({"permissions":{"defaultMode":"plan"}})",
        "Worktree-local plan mode is already enabled outside EnterPlanMode; leaving it unchanged.", false, true, false,
        nullptr, "plan", R"({"permissions":{"defaultMode":"plan"}})", false},
       {"exit", {}, "No EnterPlanMode override is active for this worktree.", false, true, false, nullptr, "plan",
        R"({"permissions":{"defaultMode":"plan"}})", false}},
      // Changed by hand after entering: a stale state file.
      {{"enter", {}, "Enabled worktree-local plan mode override.", true, true, true, nullptr, "plan",
        "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  }\n}", true},
       {"exit", R"({"permissions":{"defaultMode":"default"}})",
        "Cleared stale EnterPlanMode state because plan mode was already changed outside the tool.", false, false,
        false, nullptr, "default", R"({"permissions":{"defaultMode":"default"}})", false}},
      {{"enter", {}, "Enabled worktree-local plan mode override.", true, true, true, nullptr, "plan",
        "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  }\n}", true},
       {"enter", R"({"permissions":{"defaultMode":"default"}})", "Enabled worktree-local plan mode override.", true,
        true, true, "default", "plan", "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  }\n}", true},
       {"exit", {}, "Restored the prior worktree-local plan mode setting.", true, false, false, "default", "default",
        "{\n  \"permissions\": {\n    \"defaultMode\": \"default\"\n  }\n}", false}},
      // A null mode is remembered as an override and removed on exit.
      {{"enter", R"({"permissions":{"defaultMode":null}})", "Enabled worktree-local plan mode override.", true, true,
        true, nullptr, "plan", "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  }\n}", true},
       {"exit", {}, "Restored the prior worktree-local plan mode setting.", true, false, false, nullptr, nullptr, "{}",
        false}},
  };
  for (std::size_t s = 0; s < scripts.size(); ++s) {
    fs::remove_all(root_ / ".orvane");
    for (const Step& step : scripts[s]) {
      SCOPED_TRACE(::testing::Message() << "script " << s << " " << step.tool << ": " << step.message);
      if (step.settings_before) put(local(), *step.settings_before);
      auto out = parsed(std::string_view(step.tool) == "enter" ? run_enter_plan_mode(root_) : run_exit_plan_mode(root_));
      EXPECT_EQ(out["success"], true);
      EXPECT_EQ(out["operation"], step.tool);
      EXPECT_EQ(out["message"], step.message);
      EXPECT_EQ(out["changed"], step.changed);
      EXPECT_EQ(out["active"], step.active);
      EXPECT_EQ(out["managed"], step.managed);
      EXPECT_EQ(out["previousLocalMode"], step.previous);
      EXPECT_EQ(out["currentLocalMode"], step.current);
      EXPECT_EQ(out["settingsPath"], local().string());
      EXPECT_EQ(out["statePath"], state().string());
      if (step.settings_after) {
        EXPECT_EQ(slurp(local()), *step.settings_after);
      }
      EXPECT_EQ(fs::exists(state()), step.state_after);
    }
  }
  // The state file of a fresh enter.
  fs::remove_all(root_ / ".orvane");
  ASSERT_TRUE(run_enter_plan_mode(root_));
  EXPECT_EQ(slurp(state()), "{\n  \"hadLocalOverride\": false,\n  \"previousLocalMode\": null\n}");
  put(state(), "{\"previousLocalMode\": 1}");
  auto bad = run_exit_plan_mode(root_);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("hadLocalOverride"), std::string::npos) << bad.error();
  EXPECT_TRUE(fs::exists(state()));
}

// The plan-mode tools and the Config tool's local writes open their files
// beneath the workspace: a link in .orvane/velloq that leads out makes them
// fail with the file named, and nothing lands outside.
TEST_F(StateTools, LocalFilesAreNotWrittenThroughLinksOut) {
  char tmpl[] = "/tmp/velq-outside-XXXXXX";
  const fs::path outside(::mkdtemp(tmpl));
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove_all(p); }
  } remove_outside{outside};
  fs::create_directories(local().parent_path());
  fs::create_directory_symlink(outside, state().parent_path());
  auto enter = run_enter_plan_mode(root_);
  ASSERT_FALSE(enter);
  EXPECT_NE(enter.error().find(state().string() + " leads out of the workspace"), std::string::npos) << enter.error();
  EXPECT_FALSE(fs::exists(local()));  // nothing half done
  fs::remove(state().parent_path());

  fs::remove_all(root_ / ".orvane");
  fs::create_directories(root_ / ".orvane");
  fs::create_directory_symlink(outside, local().parent_path());
  auto set = run_config(root_, ConfigInput{"model", std::string("m")});
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().find("leads out of the workspace"), std::string::npos) << set.error();
  EXPECT_FALSE(run_enter_plan_mode(root_));
  EXPECT_TRUE(fs::is_empty(outside));

  // A user setting lives outside the workspace and is written there.
  ASSERT_TRUE(run_config(root_, ConfigInput{"theme", std::string("dark")}));
  EXPECT_NE(slurp(user()).find("dark"), std::string::npos);
}

TEST(StructuredOutputAndSleep, EchoAndBounds) {
  EXPECT_EQ(run_structured_output(api::types::JsonValue(nlohmann::json::object())).error(),
            "structured output payload must not be empty");
  EXPECT_EQ(*run_structured_output(api::types::JsonValue(nlohmann::json::parse(R"({"b":1,"a":null})"))),
            "{\n  \"data\": \"Structured output provided successfully\",\n  \"structured_output\": {\n    \"a\": null,\n"
            "    \"b\": 1\n  }\n}");

  EXPECT_EQ(run_sleep(nullptr, 300001).error(), "duration_ms 300001 exceeds maximum allowed sleep of 300000ms");
  support::AbortSignal aborted;
  aborted.abort();
  EXPECT_EQ(*run_sleep(&aborted, 0), "{\n  \"duration_ms\": 0,\n  \"message\": \"Slept for 0ms\"\n}");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_sleep(nullptr, 30));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));

  support::AbortSignal abort;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    abort.abort();
  });
  const auto t1 = std::chrono::steady_clock::now();
  auto cut = run_sleep(&abort, 10000);
  const auto took = std::chrono::steady_clock::now() - t1;
  later.join();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Sleep interrupted by user");
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tools
