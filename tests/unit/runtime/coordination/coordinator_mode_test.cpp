/*
 * Checks the behaviour that hangs on the VELLOQ_COORDINATOR_MODE variable: the switch itself, the
 * gate on tool names and the prompt put in front of the other sections. Two further parts need no
 * switch, the XML rendering of a task notification and the mapping of free status words to a fixed
 * few. Tests that depend on the mode set the variable through a scoped object, so the order of
 * those objects and their blocks decides which value a call sees.
 */
#include "runtime/coordination/coordinator_mode.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/text.h"

#include "test_support.h"

namespace {

using namespace runtime::coordinator_mode;

// The value is trimmed and compared without regard to case, and only a few words turn the mode on.
// Anything else, such as "2", "y" or "enabled", leaves it off, just like an unset variable.
TEST(CoordinatorMode, Switch) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{" TRUE ", true}, {"Yes", true}, {"1", true},   {"on", true},  {"2", false},
                        {"y", false},     {"enabled", false}, {"", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    // Declared inside the loop so that each case has its own value in force for the call below;
    // nullopt stands for an unset variable.
    velq_test::ScopedEnvVar mode("VELLOQ_COORDINATOR_MODE", c.value);
    EXPECT_EQ(is_coordinator_mode(), c.on) << c.value.value_or("(unset)");
  }
}

TEST(CoordinatorMode, Notifications) {
  struct Case {
    TaskNotification n;
    std::string xml;
  };
  // The initialisers are positional: id, status, summary, result, color, total tokens, tool uses,
  // duration. An unset field leaves out its element, and the usage element appears as soon as one
  // of its three numbers is set, as with the lone 3 in the second case.
  const Case cases[] = {
      {{"agent-1", "completed", "Agent \"x\" completed", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt},
       "<task-notification>\n<task-id>agent-1</task-id>\n<status>completed</status>\n"
       "<summary>Agent &quot;x&quot; completed</summary>\n</task-notification>"},
      {{"a", "failed", "s", std::nullopt, std::nullopt, std::nullopt, 3, std::nullopt},
       "<task-notification>\n<task-id>a</task-id>\n<status>failed</status>\n<summary>s</summary>\n"
       "<usage><tool_uses>3</tool_uses></usage>\n</task-notification>"},
      {{"a", "killed", "<&\"'> é", "r\nline", "blue", 10, 2, 60000},
       "<task-notification>\n<task-id>a</task-id>\n<status>killed</status>\n"
       "<summary>&lt;&amp;&quot;&apos;&gt; é</summary>\n<result>r\nline</result>\n<color>blue</color>\n"
       "<usage><total_tokens>10</total_tokens><tool_uses>2</tool_uses><duration_ms>60000</duration_ms></usage>\n"
       "</task-notification>"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_task_notification(c.n), c.xml);
  // Starting from "x" shows that the escaper appends to the string and does not replace it. The
  // tab and the control byte pass through unchanged.
  std::string out = "x";
  push_xml_escaped(out, "\t<b>\x01");
  EXPECT_EQ(out, "x\t&lt;b&gt;\x01");
}

// Words are trimmed and matched whole without regard to case. Whatever is not recognised ends as
// "failed", even "complete", which lacks the final d, and "running", which is no final state.
TEST(CoordinatorMode, StatusNormalisation) {
  struct Case {
    const char* raw;
    const char* normal;
  };
  const Case cases[] = {{" Done ", "completed"}, {"SUCCESS", "completed"}, {"finished", "completed"},
                        {"succeeded", "completed"}, {"completed", "completed"}, {"Cancelled", "killed"},
                        {"canceled", "killed"},    {"stopped", "killed"},      {"aborted", "killed"},
                        {"killed", "killed"},      {"complete", "failed"},     {"error", "failed"},
                        {"", "failed"},            {"running", "failed"}};
  for (const Case& c : cases) EXPECT_EQ(normalize_task_notification_status(c.raw), c.normal) << c.raw;
}

TEST(CoordinatorMode, ToolGate) {
  const char* allowed[] = {"Agent",     "TaskStop",    "TaskGet",     "TaskList",  "TaskOutput",      "SendMessage",
                           "Skill",     "WebSearch",   "WebFetch",    "read_file", "glob_search",     "grep_search",
                           "TodoWrite", "AskUserQuestion", "SendUserMessage", "StructuredOutput", "ToolSearch"};
  // Names must match exactly: "agent", "Read_file" and "Agent " with a trailing space differ from
  // allowed names only in case or padding and are still refused.
  const char* refused[] = {"bash", "agent", "TaskCreate", "TaskUpdate", "write_file", "edit_file", "CronCreate",
                           "mcp__everything__echo", "Read_file", "Agent ", ""};
  {
    velq_test::ScopedEnvVar on("VELLOQ_COORDINATOR_MODE", "yes");
    for (const char* name : allowed) EXPECT_TRUE(is_tool_allowed_in_coordinator_mode(name)) << name;
    for (const char* name : refused) EXPECT_FALSE(is_tool_allowed_in_coordinator_mode(name)) << name;
  }
  // With the mode off the gate lets everything through, including the empty name, so it restricts
  // tools only for a coordinator.
  velq_test::ScopedEnvVar off("VELLOQ_COORDINATOR_MODE", std::nullopt);
  for (const char* name : refused) EXPECT_TRUE(is_tool_allowed_in_coordinator_mode(name)) << name;
}

TEST(CoordinatorMode, Prompt) {
  const std::string_view prompt = coordinator_prompt();
  // Size and line count pin the prompt text, so any edit that changes its length must update these
  // numbers. The size is in bytes, so the dash in one of the headings counts as three.
  EXPECT_EQ(prompt.size(), 11072u);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 193);
  EXPECT_TRUE(prompt.ends_with("\n"));
  EXPECT_TRUE(support::text::is_valid_utf8(prompt));
  std::size_t at = 0;
  for (const char* heading : {"\n## 1. Your Role\n", "\n## 2. Your Tools\n", "\n### Agent Results\n",
                              "\n### Example\n", "\n## 3. Workers\n", "\n## 4. Task Workflow\n", "\n### Phases\n",
                              "\n### Concurrency\n", "\n### What Real Verification Looks Like\n",
                              "\n### Handling Worker Failures\n", "\n### Stopping Workers\n",
                              "\n## 5. Writing Worker Prompts\n", "\n### Always synthesize — your most important job\n",
                              "\n### Add a purpose statement\n", "\n### Prompt tips\n"}) {
    // Each search starts at the previous hit, so the headings must appear in this order and not
    // merely exist. Starting at the hit and not behind it lets two neighbouring headings share the
    // newline between them.
    const std::size_t found = prompt.find(heading, at);
    ASSERT_NE(found, std::string_view::npos) << heading;
    at = found;
  }

  std::vector<std::string> sections{"env", "memory"};
  {
    velq_test::ScopedEnvVar off("VELLOQ_COORDINATOR_MODE", "0");
    apply_coordinator_prompt_if_enabled(sections);
    EXPECT_EQ(sections.size(), 2u);
  }
  velq_test::ScopedEnvVar on("VELLOQ_COORDINATOR_MODE", " TRUE ");
  apply_coordinator_prompt_if_enabled(sections);
  ASSERT_EQ(sections.size(), 3u);
  // The prompt goes in at the front and pushes the existing sections back by one.
  EXPECT_EQ(sections[0], prompt);
  EXPECT_EQ(sections[1], "env");
}

}  // namespace
