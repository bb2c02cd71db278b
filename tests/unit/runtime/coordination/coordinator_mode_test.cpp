#include "runtime/coordination/coordinator_mode.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace runtime::coordinator_mode;

TEST(CoordinatorMode, Switch) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{" TRUE ", true}, {"Yes", true}, {"1", true},   {"on", true},  {"2", false},
                        {"y", false},     {"enabled", false}, {"", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    velq_test::ScopedEnvVar mode("VELLOQ_COORDINATOR_MODE", c.value);
    EXPECT_EQ(is_coordinator_mode(), c.on) << c.value.value_or("(unset)");
  }
}

TEST(CoordinatorMode, Notifications) {
  struct Case {
    TaskNotification n;
    std::string xml;
  };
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
  std::string out = "x";
  push_xml_escaped(out, "\t<b>\x01");
  EXPECT_EQ(out, "x\t&lt;b&gt;\x01");
}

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

}  // namespace
