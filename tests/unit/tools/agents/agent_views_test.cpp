/*
 * Checks how an agent record is turned into text for the model, either as an indented JSON object
 * or as a task-notification block. The tests build a record with manifest(), change a few fields,
 * and compare the rendered text. The first two pin the coordinator-mode variable, since
 * format_agent_output picks its form from that mode and the record's status. The last calls
 * render_manifest_task_notification directly, so it sets no mode.
 */
#include "tools/agents/agent_views.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../test_env.h"
#include "runtime/coordination/coordinator_mode.h"

namespace {

using namespace tools;
using tools::testing::ScopedEnv;

// Base record for the tests. It has a start time but no completed_at, result, error or counters,
// so optional output appears only when a test sets the field behind it.
AgentOutput manifest(std::string status) {
  AgentOutput m;
  m.agent_id = "agent-1";
  m.name = "worker";
  m.description = "fix the build";
  m.status = std::move(status);
  m.output_file = "/s/agent-1.md";
  m.manifest_file = "/s/agent-1.json";
  m.created_at = "100";
  m.derived_state = "working";
  return m;
}

TEST(AgentViews, JsonViewOutsideCoordinatorMode) {
  ScopedEnv mode("VELLOQ_COORDINATOR_MODE", std::nullopt);
  // The full string is compared here, which pins the two-space indent and alphabetical key order.
  // Unset optional fields leave no key behind, and name, description and created_at are not part
  // of this view.
  const auto bare = format_agent_output(manifest("completed"), "success");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, "{\n  \"agent_id\": \"agent-1\",\n  \"manifest_file\": \"/s/agent-1.json\",\n"
                   "  \"output_file\": \"/s/agent-1.md\",\n  \"retrieval_status\": \"success\",\n"
                   "  \"status\": \"completed\"\n}");
  // The padded, mixed-case status must come back unchanged: the JSON view reports the stored text,
  // even where other code normalizes it.
  AgentOutput full = manifest(" Running ");
  full.result = "r";
  full.error = "e";
  full.result_full_path = "/s/agent-1.full.md";
  full.color = "blue";
  full.total_tokens = 7;
  full.tool_uses = 2;
  const auto view = nlohmann::json::parse(*format_agent_output(full, "timeout"));
  EXPECT_EQ(view, (nlohmann::json{{"agent_id", "agent-1"}, {"color", "blue"}, {"error", "e"},
                                  {"manifest_file", "/s/agent-1.json"}, {"output_file", "/s/agent-1.md"},
                                  {"result", "r"}, {"result_full_path", "/s/agent-1.full.md"},
                                  {"retrieval_status", "timeout"}, {"status", " Running "}, {"tool_uses", 2},
                                  {"total_tokens", 7}}));
}

TEST(AgentViews, CoordinatorModeChoosesByStatus) {
  ScopedEnv mode("VELLOQ_COORDINATOR_MODE", "1");
  // Unfinished agents stay in JSON form even in coordinator mode. " Running " shows that the
  // status is trimmed and lower-cased before the choice is made.
  for (const char* running : {" Running ", "working", "pending", "backgrounded"}) {
    EXPECT_EQ(format_agent_output(manifest(running), "not_ready")->front(), '{') << running;
  }
  // Everything outside the running group counts as ended, including an empty status and an unknown
  // word such as "odd".
  for (const char* ended : {"completed", "failed", "", "odd"}) {
    EXPECT_TRUE(format_agent_output(manifest(ended), "success")->starts_with("<task-notification>")) << ended;
  }
}

TEST(AgentViews, Notifications) {
  struct Case {
    const char* name;
    AgentOutput m;
    std::string summary;
    std::string usage;  // the usage line, or empty
  };
  // Takes the record by value, so a case can edit its own copy inside the table and return it.
  auto with = [](AgentOutput m, auto change) {
    change(m);
    return m;
  };
  // Times are decimal seconds and the duration is their difference in milliseconds: 160 - 100
  // gives 60000. An end before the start gives 0, and a product too large for 64 bits stays at the
  // maximum. A leading plus sign parses, but a leading blank or minus makes the time unusable and
  // drops the duration. With no duration or counters, there is no usage element. Quotes and angle
  // brackets in the summary are expected as XML entities.
  const Case cases[] = {
      {"done", manifest("done"), "Agent &quot;fix the build&quot; completed", ""},
      {"cancelled", manifest("cancelled"), "Agent &quot;fix the build&quot; was stopped", ""},
      {"stopped", manifest("Stopped"), "Agent &quot;fix the build&quot; was stopped", ""},
      {"blank description", with(manifest("completed"), [](AgentOutput& m) { m.description = "  "; }),
       "Agent &quot;worker&quot; completed", ""},
      {"failed with error", with(manifest("failed"), [](AgentOutput& m) { m.error = "x < y"; }),
       "Agent &quot;fix the build&quot; failed: x &lt; y", ""},
      {"failed, blank error", with(manifest("failed"), [](AgentOutput& m) { m.error = " "; }),
       "Agent &quot;fix the build&quot; failed", ""},
      {"duration", with(manifest("completed"), [](AgentOutput& m) { m.completed_at = "160"; }),
       "Agent &quot;fix the build&quot; completed", "<usage><duration_ms>60000</duration_ms></usage>"},
      {"backwards", with(manifest("completed"), [](AgentOutput& m) { m.completed_at = "90"; }),
       "Agent &quot;fix the build&quot; completed", "<usage><duration_ms>0</duration_ms></usage>"},
      {"plus sign", with(manifest("completed"), [](AgentOutput& m) { m.created_at = "+100"; m.completed_at = "101"; }),
       "Agent &quot;fix the build&quot; completed", "<usage><duration_ms>1000</duration_ms></usage>"},
      {"blank before digits",
       with(manifest("completed"), [](AgentOutput& m) { m.created_at = " 100"; m.completed_at = "160"; }),
       "Agent &quot;fix the build&quot; completed", ""},
      {"minus", with(manifest("completed"), [](AgentOutput& m) { m.created_at = "-1"; m.completed_at = "160"; }),
       "Agent &quot;fix the build&quot; completed", ""},
      {"saturates",
       with(manifest("completed"), [](AgentOutput& m) { m.created_at = "0"; m.completed_at = "18446744073709551615"; }),
       "Agent &quot;fix the build&quot; completed", "<usage><duration_ms>18446744073709551615</duration_ms></usage>"},
      {"usage", with(manifest("completed"), [](AgentOutput& m) { m.total_tokens = 5; m.tool_uses = 1; }),
       "Agent &quot;fix the build&quot; completed", "<usage><total_tokens>5</total_tokens><tool_uses>1</tool_uses></usage>"},
  };
  for (const Case& c : cases) {
    const std::string xml = render_manifest_task_notification(c.m);
    std::string expected = "<task-notification>\n<task-id>agent-1</task-id>\n<status>";
    // The expected status comes from the shared normalizer, so these cases pin the summary and
    // usage wording rather than the normalized status word.
    expected += runtime::coordinator_mode::normalize_task_notification_status(c.m.status);
    expected += "</status>\n<summary>" + c.summary + "</summary>\n";
    // An absent usage element must not leave a blank line behind.
    if (!c.usage.empty()) expected += c.usage + "\n";
    expected += "</task-notification>";
    EXPECT_EQ(xml, expected) << c.name;
  }
  // Result and color follow the summary in that order, and the result is escaped as well: "a & b"
  // becomes "a &amp; b".
  AgentOutput rich = manifest("completed");
  rich.result = "a & b";
  rich.color = "green";
  EXPECT_EQ(render_manifest_task_notification(rich),
            "<task-notification>\n<task-id>agent-1</task-id>\n<status>completed</status>\n"
            "<summary>Agent &quot;fix the build&quot; completed</summary>\n<result>a &amp; b</result>\n"
            "<color>green</color>\n</task-notification>");
}

}  // namespace
