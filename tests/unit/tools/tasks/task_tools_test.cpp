/*
 * Checks the task registry, the task tools, message sending and the verification streak by calling
 * their functions directly, without dispatch. Each workspace is a temporary root in which agents
 * exist as manifest files and messages as mailbox files. Other state belongs to the whole process:
 * tasks made by the tools, agents awaiting completion, registered abort signals and the streak.
 * Tests therefore use distinct agent ids, unregister the signals they add and reset the streak
 * before counting. Answers are checked both as parsed JSON and as printed text, since parsing
 * loses the key order.
 */
#include "tools/tasks/task_tools.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../test_support/temp_dir.h"
#include "../agents/manifest_fixture.h"
#include "../test_env.h"
#include "runtime/coordination/agent_mailbox.h"
#include "runtime/coordination/task_registry.h"
#include "runtime/coordination/verification_watcher.h"
#include "support/abort_signal.h"
#include "tools/agents/agent_registries.h"
#include "tools/agents/agent_store.h"
#include "tools/tasks/send_message.h"

namespace {

using namespace tools;
namespace fs = std::filesystem;
namespace reg = runtime::task_registry;
using tools::testing::ScopedEnv;
using namespace std::chrono_literals;

// On an error the failure is recorded and the text "null" is parsed instead, so the caller gets
// null JSON.
nlohmann::json parsed(const ToolResult& r) {
  EXPECT_TRUE(r.has_value()) << r.error();
  return nlohmann::json::parse(r.value_or("null"));
}

// Gives keys in the object's own iteration order: insertion order for ordered_json, sorted order
// for plain json. An order check therefore says something only for the former.
template <class Json>
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// The printed order of the keys (the text, not the parsed value).
std::vector<std::string> printed_keys(const std::string& text) {
  std::vector<std::string> out;
  // Exactly two spaces before the quote pick out the top level of text indented by two. A nested
  // key has at least four, so its third character is a space and the line does not match.
  std::regex key("^  \"([a-z_]+)\": ");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, key)) out.push_back(m[1]);
  }
  return out;
}

// A temporary workspace with its own agent store. Members are initialized in declaration order, so
// dir has to stay above store_dir, which is built from its path.
struct Workspace {
  velq_test::TempDir dir;
  const fs::path& root() const { return dir.path(); }
  // Keeps a store location from the surrounding environment out of the test, so that the tools
  // look in the folder under the root.
  ScopedEnv store{"VELLOQ_AGENT_STORE", std::nullopt};
  fs::path store_dir = dir.path() / ".velloq-agents";

  // Writes a manifest to disk and returns it. That alone makes the agent known to the store, not
  // to this process: tests that need a live agent also register its id or an abort signal.
  AgentOutput agent(const std::string& id, const std::string& status) const {
    fs::create_directories(store_dir);
    AgentOutput m = velq_test::sample_manifest(store_dir, id, status, "working");
    // Only a completed agent has a result to report.
    if (status == "completed") m.result = "all good";
    EXPECT_TRUE(write_agent_manifest(m).has_value());
    return m;
  }
};

TEST(TaskRegistry, IdsStatusesAndTexts) {
  // A registry local to the test numbers its tasks from 1, which is why the suffixes _1 and _2 can
  // be expected here.
  reg::TaskRegistry r;
  const reg::Task first = r.create("p1", std::nullopt);
  const reg::Task second = r.create("p2", "d");
  EXPECT_TRUE(std::regex_match(first.task_id, std::regex("task_[0-9a-f]{8,}_1")));
  EXPECT_TRUE(second.task_id.ends_with("_2"));
  EXPECT_EQ(first.status, reg::TaskStatus::created);
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_TRUE(first.output.empty() && first.messages.empty());
  // A new task has empty output, which is a success and differs from the error for an unknown id.
  EXPECT_EQ(r.output(first.task_id), std::string());

  ASSERT_TRUE(r.stop(first.task_id).has_value());
  // Stopping is not idempotent: the second call is refused and names the state the task is in.
  EXPECT_EQ(r.stop(first.task_id).error(), "task " + first.task_id + " is already in terminal state: stopped");
  EXPECT_EQ(r.stop("task_x").error(), "task not found: task_x");
  EXPECT_EQ(r.update("task_x", "m").error(), "task not found: task_x");
  EXPECT_EQ(r.output("task_x").error(), "task not found: task_x");
  // A stopped task still takes messages and stays stopped.
  auto updated = r.update(first.task_id, "one");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->status, reg::TaskStatus::stopped);
  EXPECT_EQ(r.update(first.task_id, "two")->messages.size(), 2u);
  // The filter picks the one stopped task; without an argument the list holds both.
  EXPECT_EQ(r.list(reg::TaskStatus::stopped).size(), 1u);
  EXPECT_EQ(r.list().size(), 2u);

  runtime::task_packet::TaskPacket packet;
  packet.objective = "o";
  // These keys are not in alphabetical order, so the check holds only if to_json keeps insertion
  // order.
  EXPECT_EQ(keys(runtime::task_packet::to_json(packet)),
            (std::vector<std::string>{"objective", "scope", "repo", "branch_policy", "acceptance_tests",
                                      "commit_policy", "reporting_contract", "escalation_policy"}));
  // A list that was never filled is written as an empty array, not as null.
  EXPECT_EQ(runtime::task_packet::to_json(packet)["acceptance_tests"], nlohmann::ordered_json::array());
  EXPECT_EQ(keys(reg::to_json(reg::TaskMessage{"user", "c", 1})),
            (std::vector<std::string>{"role", "content", "timestamp"}));
}

// Follows one task through create, get, update, stop, output and list. The order matters: the
// second stop and the empty output are checked on a task that is already stopped.
TEST(TaskTools, ResultKeysInOrder) {
  Workspace ws;
  auto created = run_task_create(TaskCreateInput{"do it", std::nullopt});
  ASSERT_TRUE(created.has_value());
  // The text is checked before parsing because the order of the keys on the page is part of the
  // answer.
  EXPECT_EQ(printed_keys(*created),
            (std::vector<std::string>{"created_at", "description", "prompt", "status", "task_id", "task_packet"}));
  const auto task = parsed(created);
  EXPECT_TRUE(task["description"].is_null());
  EXPECT_TRUE(task["task_packet"].is_null());
  EXPECT_EQ(task["status"], "created");
  const std::string id = task["task_id"];

  // Getting a task adds its messages and updated_at to the keys that creating it returned.
  auto got = run_task_get(ws.root(), TaskIdInput{id});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(printed_keys(*got), (std::vector<std::string>{"created_at", "description", "messages", "prompt", "status",
                                                          "task_id", "task_packet", "updated_at"}));

  auto update1 = parsed(run_task_update(TaskUpdateInput{id, "first"}));
  auto update2 = run_task_update(TaskUpdateInput{id, "second"});
  // The count includes the message just added, so the first update answers 1 and the second 2.
  EXPECT_EQ(update1["message_count"], 1);
  EXPECT_EQ(printed_keys(*update2), (std::vector<std::string>{"last_message", "message_count", "status", "task_id"}));
  EXPECT_EQ(parsed(update2)["message_count"], 2);

  auto stopped = run_task_stop(TaskIdInput{id});
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(printed_keys(*stopped), (std::vector<std::string>{"message", "status", "task_id"}));
  EXPECT_EQ(run_task_stop(TaskIdInput{id}).error(), "task " + id + " is already in terminal state: stopped");

  // The task is already stopped, so a blocking call with a 30 second limit has nothing to wait
  // for. The null pointer means there is no turn to abort.
  auto output = run_task_output(ws.root(), TaskOutputInput{id, std::nullopt, true, 30000}, nullptr);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(printed_keys(*output), (std::vector<std::string>{"has_output", "output", "task_id"}));
  // The two messages sent above are not output, so has_output stays false.
  EXPECT_EQ(parsed(output)["has_output"], false);

  auto listed = run_task_list(ws.root(), nlohmann::json::object());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(printed_keys(*listed),
            (std::vector<std::string>{"background_agent_count", "background_agents", "count", "tasks"}));
  const auto list = parsed(listed);
  // The tasks come from the registry shared by the process, so the loop checks whatever is there
  // and expects no fixed count.
  for (const auto& t : list["tasks"]) EXPECT_FALSE(t.contains("messages"));
}

TEST(TaskTools, ListBackgroundedOnlyOnlyForTheJsonTrue) {
  Workspace ws;
  ws.agent("agent-1", "completed");
  ws.agent("agent-2", "backgrounded");
  struct Case {
    nlohmann::json input;
    std::size_t agents;
  };
  // Only the boolean true narrows the list to agent-2. The string "true" is ignored like an absent
  // key, and both agents are listed.
  for (const Case& c : std::vector<Case>{{{{"backgrounded_only", true}}, 1},
                                         {{{"backgrounded_only", "true"}}, 2},
                                         {nlohmann::json::object(), 2}}) {
    auto listed = parsed(run_task_list(ws.root(), c.input));
    EXPECT_EQ(listed["background_agent_count"], c.agents) << c.input.dump();
  }
}

TEST(TaskTools, OutputBranchesAndRefusals) {
  Workspace ws;
  // A bound set in the surrounding environment must not affect the cases.
  ScopedEnv bound{"VELLOQ_TASKOUTPUT_MAX_TIMEOUT_MS", std::nullopt};
  ws.agent("agent-done", "completed");
  ws.agent("agent-busy", "running");
  struct Case {
    std::optional<std::string> task_id, agent_id;
    bool block;
    std::string error;                 // empty: success
    std::string retrieval = "";        // of a success
  };
  // A blank agent id is refused and not treated as absent, while " agent-done " is trimmed and
  // found. The busy agent is asked with block false, so it answers not_ready at once. Ids holding
  // path separators get the same answer as an unknown agent.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, true, "either task_id or agent_id is required"},
           {std::nullopt, "  ", true, "agent_id must not be empty"},
           {"task_nope", std::nullopt, true, "task not found: task_nope"},
           {"task_nope", " agent-done ", true, "", "success"},  // the agent id wins
           {std::nullopt, "agent-missing", false, "agent not found: agent-missing"},
           {std::nullopt, "agent-busy", false, "", "not_ready"},
           {std::nullopt, "agent-done", false, "", "success"},
           {std::nullopt, "../x", false, "agent not found: ../x"},
           {std::nullopt, "a/b", true, "agent not found: a/b"},
       }) {
    SCOPED_TRACE(c.agent_id.value_or("(no agent)"));
    auto r = run_task_output(ws.root(), TaskOutputInput{c.task_id, c.agent_id, c.block, 30000}, nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_EQ(parsed(r)["retrieval_status"], c.retrieval);
    }
  }
}

// First reads the bound from different settings, then shows that a blocking wait obeys it.
TEST(TaskTools, OutputWaitBound) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t bound;
  };
  // Plain digits and a leading plus are accepted. Zero, a leading space and text that is no number
  // fall back to 60000, the same as an unset variable.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 60000}, {"250", 250}, {"+7", 7}, {"0", 60000}, {" 5", 60000}, {"x", 60000}}) {
    ScopedEnv bound{"VELLOQ_TASKOUTPUT_MAX_TIMEOUT_MS", c.value};
    EXPECT_EQ(task_output_max_timeout_ms(), c.bound) << c.value.value_or("(unset)");
  }

  Workspace ws;
  ScopedEnv bound{"VELLOQ_TASKOUTPUT_MAX_TIMEOUT_MS", "150"};
  const AgentOutput m = ws.agent("agent-slow", "running");
  // Registers the agent as one whose completion can be awaited. Nothing here ever completes it, so
  // only the bound can end the wait.
  AgentCompletionRegistry::global().register_agent(m.agent_id);
  const auto start = std::chrono::steady_clock::now();
  // The caller asks for 600000 ms, but the bound of 150 wins.
  auto r = run_task_output(ws.root(), TaskOutputInput{std::nullopt, m.agent_id, true, 600000}, nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower limit sits 10 ms under the bound to allow for timer granularity. The upper one is
  // loose enough for a slow machine and still far below the time asked for.
  EXPECT_GE(waited, 140ms);
  EXPECT_LT(waited, 5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(printed_keys(*r), (std::vector<std::string>{"agent_id", "retrieval_status", "status"}));
  // Running out of time is a normal answer with a status, not an error.
  EXPECT_EQ(parsed(r)["retrieval_status"], "timeout");
}

TEST(TaskTools, AnAbortedTurnEndsABlockingWait) {
  Workspace ws;
  const AgentOutput m = ws.agent("agent-wait", "running");
  AgentCompletionRegistry::global().register_agent(m.agent_id);
  support::AbortSignal abort;
  // The thread holds its own copy of the signal, and aborting that copy must reach the one passed
  // by pointer below. Copies therefore have to share one state.
  std::thread stopper([abort]() mutable {
    std::this_thread::sleep_for(100ms);
    abort.abort();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run_task_output(ws.root(), TaskOutputInput{std::nullopt, m.agent_id, true, 60000}, &abort);
  // Takes off the thread's 100 ms sleep, leaving only the time the wait needed to notice the
  // abort. The duration is signed, so a slightly negative value does no harm.
  const auto after_abort = std::chrono::steady_clock::now() - start - 100ms;
  // Joins before the function ends, because destroying a std::thread that is still joinable
  // terminates the program.
  stopper.join();
  EXPECT_LT(after_abort, 100ms);
  // An aborted wait reports the same status as one that ran out of time.
  EXPECT_EQ(parsed(r)["retrieval_status"], "timeout");
}

TEST(TaskTools, StopAndGetReachARunningAgent) {
  Workspace ws;
  const AgentOutput m = ws.agent("agent-live", "running");
  support::AbortSignal signal;
  // With a signal registered under its id, the agent counts as live in this process, so the task
  // tools accept the agent id where a task id is expected.
  register_agent_abort_signal(m.agent_id, signal);
  auto got = parsed(run_task_get(ws.root(), TaskIdInput{m.agent_id}));
  EXPECT_EQ(got["retrieval_status"], "not_ready");
  auto stopped = parsed(run_task_stop(TaskIdInput{m.agent_id}));
  EXPECT_EQ(stopped, (nlohmann::json{{"message", "Task stopped"}, {"status", "stopped"}, {"task_id", m.agent_id}}));
  // The test's own signal object sees the abort made through the registered one.
  EXPECT_TRUE(signal.is_aborted());
  // The registration outlives the workspace, so it is taken out by hand before it can affect later
  // tests.
  unregister_agent_abort_signal(m.agent_id);

  ws.agent("agent-old", "completed");
  // A completed agent needs no registered signal: its manifest is enough for an answer.
  EXPECT_EQ(parsed(run_task_get(ws.root(), TaskIdInput{"agent-old"}))["retrieval_status"], "success");
  // Neither a task nor an agent of this process or the store.
  ws.agent("agent-orphan", "running");
  // The manifest says running just as agent-live's did, but no signal is registered for this id,
  // so neither get nor stop accepts it.
  EXPECT_EQ(run_task_get(ws.root(), TaskIdInput{"agent-orphan"}).error(), "task not found: agent-orphan");
  EXPECT_EQ(run_task_stop(TaskIdInput{"agent-orphan"}).error(), "task not found: agent-orphan");
  EXPECT_EQ(run_task_get(ws.root(), TaskIdInput{"../agent-old"}).error(), "task not found: ../agent-old");
}

// ---- SendMessage ----

SendMessageInput msg(std::string to, nlohmann::json message, std::optional<std::string> summary = std::nullopt,
                     std::optional<std::string> sender = std::nullopt) {
  // The parameters are taken by value and moved on, so the braces in the test cases build the
  // strings and JSON only once.
  return SendMessageInput{std::move(to), std::move(message), std::move(summary), std::move(sender)};
}

// A mailbox that cannot be read comes back as an empty list, so size checks fail cleanly. Calls to
// back() or box[0] need a message to be there.
std::vector<runtime::agent_mailbox::MailboxEnvelope> mailbox(const fs::path& root, const std::string& name) {
  auto all = runtime::agent_mailbox::read_all(root, name);
  return all ? *all : std::vector<runtime::agent_mailbox::MailboxEnvelope>{};
}

TEST(SendMessage, Refusals) {
  Workspace ws;
  struct Case {
    SendMessageInput input;
    std::string error;
  };
  // The rows also pin the order of the checks. The number 42 sent to "*" is refused as a
  // broadcast, while the same number sent to bob is refused for its type. A whitespace summary
  // counts as missing, "team-lead " with a trailing space is not team-lead, and message types are
  // case-sensitive. A request_id that is no string counts as absent.
  const std::vector<Case> cases = {
      {msg("  ", "hi", "s"), "to must not be empty"},
      {msg("a@b", "hi", "s"), "to must be a bare teammate name or \"*\" \u2014 there is only one team per session"},
      {msg("bob", "hi"), "summary is required when message is a string"},
      {msg("bob", "hi", " \t"), "summary is required when message is a string"},
      {msg("*", 42), "structured messages cannot be broadcast (to: \"*\")"},
      {msg("bob", nullptr), "message must be a string or a structured object"},
      {msg("bob", 42), "message must be a string or a structured object"},
      {msg("bob", nlohmann::json::array({"x"})), "message must be a string or a structured object"},
      {msg("bob", nlohmann::json::object()), "structured message requires a `type` field"},
      {msg("bob", {{"type", 1}}), "structured message requires a `type` field"},
      {msg("bob", {{"type", "Shutdown_Request"}}),
       "unknown structured message type: Shutdown_Request (expected one of: shutdown_request, shutdown_response, "
       "plan_approval_response)"},
      {msg("team-lead ", {{"type", "shutdown_response"}, {"request_id", "r"}, {"approve", true}}),
       "shutdown_response must be sent to \"team-lead\""},
      {msg("team-lead", {{"type", "shutdown_response"}, {"request_id", 7}}), "shutdown_response requires `request_id`"},
      {msg("team-lead", {{"type", "shutdown_response"}, {"request_id", "r"}, {"approve", false}}),
       "reason is required when rejecting a shutdown request"},
      {msg("bob", {{"type", "plan_approval_response"}}), "plan_approval_response requires `request_id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.to + " " + c.input.message.dump());
    auto r = run_send_message(ws.root(), c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // Most rows name bob, and not one refusal may have created his mailbox.
  EXPECT_FALSE(fs::exists(ws.dir.path() / ".velloq-inbox" / "bob.jsonl"));
}

// The steps build on each other: the mailboxes made by the first messages are the recipients of
// the later broadcast, so adding a send above it changes the expected list.
TEST(SendMessage, ReportsAndEnvelopes) {
  Workspace ws;
  // A plain message: the file-safe mailbox, the name as given elsewhere.
  auto sent = parsed(run_send_message(ws.root(), msg("bo b", "hello", "greeting")));
  EXPECT_EQ(sent["message"], "Message sent to bo b's inbox");
  EXPECT_EQ(sent["routing"], (nlohmann::json{{"content", "hello"}, {"sender", "team-lead"}, {"summary", "greeting"},
                                              {"target", "@bo b"}}));
  EXPECT_TRUE(std::string(sent["mailbox_path"]).ends_with(".velloq-inbox/bo_b.jsonl"));
  auto box = mailbox(ws.root(), "bo_b");
  ASSERT_EQ(box.size(), 1u);
  // Only the file name is made safe; the envelope keeps the recipient as it was given.
  EXPECT_EQ(box[0].to, "bo b");
  EXPECT_EQ(box[0].kind, "message");
  // " *" is no broadcast.
  EXPECT_TRUE(run_send_message(ws.root(), msg(" *", "x", "s")).has_value());
  // The space and the star each become an underscore, so the message lands in a mailbox of its own
  // named "__".
  EXPECT_EQ(mailbox(ws.root(), "__").size(), 1u);

  // A broadcast from team-lead skips its own mailbox and needs no summary.
  ASSERT_TRUE(run_send_message(ws.root(), msg("team-lead", "self", "s", "  ")).has_value());  // blank sender: team-lead
  auto broadcast = parsed(run_send_message(ws.root(), msg("*", "all hands")));
  // Recipients are the names of the existing mailboxes, so "bo_b" appears and not "bo b". Two
  // plain strings in braces make a JSON array here.
  EXPECT_EQ(broadcast["recipients"], (nlohmann::json{"__", "bo_b"}));
  EXPECT_EQ(broadcast["message"], "Message broadcast to 2 teammate(s): __, bo_b");
  EXPECT_TRUE(broadcast["routing"]["summary"].is_null());
  EXPECT_FALSE(mailbox(ws.root(), "bo_b").back().summary.has_value());
  // The one message is the note sent above; the broadcast added nothing to the sender's own
  // mailbox.
  EXPECT_EQ(mailbox(ws.root(), "team-lead").size(), 1u);

  // A shutdown request: compact sorted payload, the live agent stopped.
  support::AbortSignal signal;
  register_agent_abort_signal("agent-7", signal);
  auto shutdown = parsed(run_send_message(ws.root(), msg("agent-7", {{"type", "shutdown_request"}})));
  EXPECT_EQ(shutdown["live_abort_signaled"], true);
  EXPECT_TRUE(signal.is_aborted());
  const std::string id = shutdown["request_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("shutdown_agent-7_[0-9a-f]+")));
  EXPECT_EQ(shutdown["message"], "Shutdown request sent to agent-7. Request ID: " + id);
  // The request travels as JSON text inside the envelope, with the generated id in both the text
  // and the envelope's own request_id. A reason that was not given is written as null.
  EXPECT_EQ(mailbox(ws.root(), "agent-7").back().text,
            "{\"from\":\"team-lead\",\"reason\":null,\"request_id\":\"" + id + "\",\"type\":\"shutdown_request\"}");
  EXPECT_EQ(mailbox(ws.root(), "agent-7").back().request_id, id);
  unregister_agent_abort_signal("agent-7");
  // Without a registered signal the request is still delivered; only the flag tells that no
  // running agent was reached.
  EXPECT_EQ(parsed(run_send_message(ws.root(), msg("nobody", {{"type", "shutdown_request"}})))["live_abort_signaled"], false);

  // The empty braces stand for an absent summary, which a structured message does not need.
  auto approved = parsed(run_send_message(ws.root(), 
      msg("team-lead", {{"type", "shutdown_response"}, {"request_id", "r1"}, {"approve", true}}, {}, "agent-7")));
  EXPECT_EQ(approved["message"], "Shutdown approved. Sent confirmation to team-lead.");
  EXPECT_EQ(mailbox(ws.root(), "team-lead").back().text,
            "{\"approve\":true,\"from\":\"agent-7\",\"reason\":null,\"request_id\":\"r1\",\"type\":\"shutdown_response\"}");
  // Only a JSON true approves, so the string "yes" counts as a rejection. Unlike a rejected
  // shutdown, it goes through without a reason.
  auto plan = parsed(run_send_message(ws.root(), msg("bob", {{"type", "plan_approval_response"}, {"request_id", "p"}, {"approve", "yes"}})));
  EXPECT_EQ(plan["message"], "Plan rejected for bob.");
  EXPECT_EQ(mailbox(ws.root(), "bob").back().kind, "plan_approval_response");
}

TEST(SendMessage, ABroadcastWithOnlyTheSendersMailboxWritesNothing) {
  Workspace ws;
  // Creates the inbox directory with a single mailbox in it, the sender's own.
  ASSERT_TRUE(run_send_message(ws.root(), msg("team-lead", "note to self", "s")).has_value());
  auto report = run_send_message(ws.root(), msg("*", "anyone?"));
  ASSERT_TRUE(report.has_value());
  // Finding nobody to address is a success with an empty recipient list, not an error.
  EXPECT_EQ(parsed(report), (nlohmann::json{{"message", "No teammates to broadcast to (empty inbox directory)"},
                                            {"recipients", nlohmann::json::array()},
                                            {"success", true}}));
  EXPECT_EQ(mailbox(ws.root(), "team-lead").size(), 1u);
}

TEST(SendMessage, NamesAndRequestIds) {
  // An empty name still needs a file name, so it becomes one underscore.
  EXPECT_EQ(sanitize_recipient(""), "_");
  // The accented letter takes two bytes in UTF-8 but yields a single underscore, so replacement
  // goes by character and not by byte. Hyphens, underscores and digits stay.
  EXPECT_EQ(sanitize_recipient("a b\u00e9-_9"), "a_b_-_9");
  // The recipient part is made safe in the same way, and the hexadecimal part has no leading zero.
  EXPECT_TRUE(std::regex_match(generate_request_id("x y"), std::regex("shutdown_x_y_[1-9a-f][0-9a-f]*")));
}

// Records completions under different thresholds and asks once, at the end of each case, whether a
// nudge is due.
TEST(VerificationWatcher, Streaks) {
  namespace w = runtime::verification_watcher;
  struct Case {
    std::optional<std::string> threshold;
    std::vector<std::string> ids;
    bool reset_after_two;
    bool nudged;
  };
  int run = 0;
  // Unset or unreadable, the threshold is 3; "0" turns nudging off. Three completions of the same
  // id count once, so d, d, d stays at 1. In the reset case l and m are wiped and only n counts,
  // again 1. With "5", the fifth id reaches the threshold.
  for (const Case& c : std::vector<Case>{{std::nullopt, {"a", "b", "c"}, false, true},
                                         {std::nullopt, {"d", "d", "d"}, false, false},
                                         {"1", {"e"}, false, true},
                                         {"0", {"f", "g", "h"}, false, false},
                                         {"abc", {"i", "j", "k"}, false, true},
                                         {std::nullopt, {"l", "m", "n"}, true, false},
                                         {"5", {"o", "p", "q", "r", "s"}, false, true}}) {
    ScopedEnv env{"VELLOQ_VERIFICATION_STREAK_THRESHOLD", c.threshold};
    // The streak belongs to the process, and a case without a nudge consumes nothing, so leftovers
    // would count toward the next one.
    w::reset_streak();
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      // The case number in the id keeps it distinct from the ids of other cases, so a letter used
      // twice in the table would not be taken for a repeat.
      w::record_completion_by_id("streak-" + std::to_string(run) + "-" + c.ids[i]);
      if (c.reset_after_two && i == 1) w::reset_streak();
    }
    auto nudge = w::should_nudge_and_consume();
    EXPECT_EQ(nudge.has_value(), c.nudged) << run;
    if (nudge) {
      // The wording is fixed: it says 3 even when the threshold was 1 or 5.
      EXPECT_TRUE(nudge->find("3 or more tasks") != std::string::npos);
    }
    ++run;
  }
}

}  // namespace
