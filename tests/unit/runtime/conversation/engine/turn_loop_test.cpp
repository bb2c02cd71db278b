// Full turns through the scripted client and executor: text only, tools,
// hooks, denials and the failure table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fakes.h"
#include "runtime/conversation/message_assembly.h"

namespace engine_test {
namespace {

// Runs user turns against queued model responses and compares what comes out in several places:
// the returned summary, the session's messages, the requests the client received, the calls the
// executor recorded, observer events and trace records. Responses have to be pushed before the
// turn that uses them, since each model request takes the next one. A tool response leads to tool
// calls and another request, while a text response ends the turn. The last tests check smaller
// parts directly: the compaction default, the copied workspace root, turn ids and the fork marker.
TEST(TurnLoop, TextOnlyTurnMakesOneRequestAndOneAssistantMessage) {
  Session session = Session::create();
  session.model = "session-model";
  Harness h(std::move(session));
  h.client->push(text_response("Hello there"));
  RecordingObserver observer;

  auto summary = h.turn("hi", nullptr, &observer);
  ASSERT_TRUE(summary) << summary.error().message;

  EXPECT_EQ(summary->iterations, 1u);
  EXPECT_FALSE(summary->cancelled);
  ASSERT_EQ(summary->assistant_messages.size(), 1u);
  EXPECT_TRUE(summary->tool_results.empty());
  // The summary reports the name the provider sent back, which differs on purpose from the
  // session's model, so a mix-up of the two shows.
  EXPECT_EQ(summary->model, "served-model");
  EXPECT_EQ(summary->usage.input_tokens, 10u);
  // On a session's first turn the cumulative usage equals the turn's own.
  EXPECT_EQ(summary->cumulative_usage.input_tokens, 10u);

  ASSERT_EQ(h.messages().size(), 2u);
  EXPECT_EQ(h.messages()[0].role, MessageRole::User);
  EXPECT_EQ(block_texts(h.messages()[0]), std::vector<std::string>{"hi"});
  const auto& assistant = h.messages()[1];
  EXPECT_EQ(assistant.role, MessageRole::Assistant);
  EXPECT_EQ(block_texts(assistant), std::vector<std::string>{"Hello there"});
  // The session's model, not the name the provider reported.
  EXPECT_EQ(assistant.model, "session-model");

  ASSERT_EQ(h.client->requests.size(), 1u);
  EXPECT_EQ(h.client->requests[0].system_prompt, (std::vector<std::string>{"static section", "dynamic section"}));
  // The session holds two messages by now, but the request went out before the answer existed and
  // so carried the user message alone.
  EXPECT_EQ(h.client->requests[0].messages.size(), 1u);
  EXPECT_EQ(observer.events, (std::vector<ObservedEvent>{{"text", "Hello there", {}, {}}}));

  EXPECT_EQ(h.tracer->names(),
            (std::vector<std::string>{"turn_started", "assistant_iteration_completed", "turn_completed"}));
  const auto* completed = h.tracer->find("turn_completed");
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ((*completed)["iterations"], 1);
  EXPECT_EQ((*completed)["model_request_count"], 1);
  // Of these 15 tokens 10 are the input counted above, so the total covers more than input.
  EXPECT_EQ((*completed)["turn_total_tokens"], 15);
  // A finished turn closes its tracking.
  EXPECT_FALSE(h.rt().current_turn_id());
  EXPECT_FALSE(h.rt().file_tracker().current_turn());
}

// Requests carry the session list's stamp: the same generation while turns
// only add messages; a turn rolled back names the generation before the cut
// and the messages kept, so a writer's text of those stays usable and of
// no message after them.
TEST(TurnLoop, RequestsCarryTheMessageListStamp) {
  Harness h;
  for (int i = 0; i < 3; ++i) h.client->push(text_response("answer"));
  ASSERT_TRUE(h.turn("one"));
  // Taken between the turns, so the rollback keeps the first question and its answer and drops the
  // whole second turn.
  const auto checkpoint = h.rt().checkpoint();
  ASSERT_TRUE(h.turn("two"));
  ASSERT_EQ(h.client->requests.size(), 2u);
  const std::uint64_t generation = h.client->requests[0].messages_stamp.generation;
  // Without this check, stamps left at zero would pass the equality below.
  EXPECT_NE(generation, 0u);
  EXPECT_EQ(h.client->requests[1].messages_stamp.generation, generation) << "appended only";

  h.rt().roll_back(checkpoint);
  ASSERT_TRUE(h.turn("two again"));
  ASSERT_EQ(h.client->requests.size(), 3u);
  const auto& after = h.client->requests[2].messages_stamp;
  EXPECT_NE(after.generation, generation) << "rolled back";
  // The first turn left two messages, so the old text is good for a prefix of two. The third
  // request also has a third message, but that is "two again" and not the old "two", which is why
  // a prefix of three must be refused.
  EXPECT_TRUE(after.keeps(generation, checkpoint.message_count));
  EXPECT_FALSE(after.keeps(generation, checkpoint.message_count + 1));
}

// The sub-agents one batch starts share one look at git; the next batch,
// after what the first one's tools did, gets its own.
// Each tool call gets the signal of the turn it runs in; the engine keeps
// none for the turns after it.
TEST(TurnLoop, ToolCallsGetTheirTurnsAbortSignalOnly) {
  Harness h;
  h.client->push(tool_response({{"t1", "read_file", R"({"path":"a"})"}}));
  h.client->push(text_response("done"));
  ASSERT_TRUE(h.turn("first"));
  h.client->push(tool_response({{"t2", "read_file", R"({"path":"b"})"}}));
  h.client->push(text_response("done"));
  // The last argument keeps the harness's signal out of this turn. The call must still get a
  // signal, just not that one.
  ASSERT_TRUE(h.turn("second", nullptr, nullptr, false));
  ASSERT_EQ(h.executor->calls.size(), 2u);
  ASSERT_TRUE(h.executor->calls[0].context.abort);
  EXPECT_TRUE(h.executor->calls[0].context.abort->same_signal(h.abort));
  ASSERT_TRUE(h.executor->calls[1].context.abort);
  EXPECT_FALSE(h.executor->calls[1].context.abort->same_signal(h.abort));
  // Aborting after both turns shows that the second call's signal is not tied to the first turn's:
  // a leftover link would make it report an abort here.
  h.abort.abort();
  EXPECT_FALSE(h.executor->calls[1].context.abort->is_aborted());
}

// A batch is the set of tool uses in one response. Here t1 and t2 form the first batch and t3 the
// second, so the first two calls must hold the same pointer and the third a different one.
TEST(TurnLoop, EachBatchOfToolUsesHasItsOwnGitShare) {
  Harness h;
  h.client->push(tool_response({{"t1", "read_file", R"({"path":"a"})"}, {"t2", "read_file", R"({"path":"b"})"}},
                               "first"));
  h.client->push(tool_response({{"t3", "read_file", R"({"path":"c"})"}}, "second"));
  h.client->push(text_response("done"));
  FakePrompter prompter(runtime::permissions::PermissionPromptDecision::allow());
  auto summary = h.turn("read", &prompter, nullptr);
  ASSERT_TRUE(summary) << summary.error().message;
  ASSERT_EQ(h.executor->calls.size(), 3u);
  // Two null pointers would compare equal, so the share has to exist before the comparison means
  // anything.
  ASSERT_NE(h.executor->calls[0].context.git_facts, nullptr);
  EXPECT_EQ(h.executor->calls[0].context.git_facts, h.executor->calls[1].context.git_facts);
  ASSERT_NE(h.executor->calls[2].context.git_facts, nullptr);
  EXPECT_NE(h.executor->calls[1].context.git_facts, h.executor->calls[2].context.git_facts);
}

// Two tool uses in one response make one batch: both are announced first, then run one after the
// other, and their results go back to the model together in a single second request.
TEST(TurnLoop, ToolUsesRunInOrderWithOneDispatchSnapshot) {
  Harness h;
  h.client->push(tool_response({{"t1", "read_file", R"({"path":"a"})"}, {"t2", "read_file", R"({"path":"b"})"}},
                               "Looking"));
  h.client->push(text_response("done"));
  RecordingObserver observer;
  FakePrompter prompter(runtime::permissions::PermissionPromptDecision::allow());

  auto summary = h.turn("read both", &prompter, &observer);
  ASSERT_TRUE(summary) << summary.error().message;

  ASSERT_EQ(h.executor->calls.size(), 2u);
  EXPECT_EQ(h.executor->calls[0].input, R"({"path":"a"})");
  EXPECT_EQ(h.executor->calls[1].input, R"({"path":"b"})");
  // Both see the session as it stood right after the assistant message.
  for (const auto& call : h.executor->calls) {
    // The user message and the assistant message. The second call does not see the first one's
    // result, although t1 has finished by then; a count of three would mean the snapshot was taken
    // again per call.
    ASSERT_EQ(call.context.messages.size(), 2u);
    ASSERT_TRUE(call.context.assistant_message);
    EXPECT_EQ(call.context.messages.back(), *call.context.assistant_message);
    // What a sub-agent started from the call is held to.
    EXPECT_EQ(call.context.permission_policy, &h.rt().permission_policy());
    EXPECT_EQ(call.context.prompter, &prompter);
  }
  // Both results reach the session before the next request.
  ASSERT_EQ(h.client->requests.size(), 2u);
  // User, assistant, then one tool message per result in the order the model asked for them. The
  // ids tie the results to their tool uses, so a swap would answer the wrong call.
  ASSERT_EQ(h.client->requests[1].messages.size(), 4u);
  EXPECT_EQ(result_of(h.client->requests[1].messages[2]).tool_use_id, "t1");
  EXPECT_EQ(result_of(h.client->requests[1].messages[3]).tool_use_id, "t2");
  EXPECT_EQ(result_of(h.client->requests[1].messages[3]).output,
            FakeToolExecutor::fmt_output("read_file", R"({"path":"b"})"));

  EXPECT_EQ(summary->iterations, 2u);
  EXPECT_EQ(summary->assistant_messages.size(), 2u);
  EXPECT_EQ(summary->tool_results.size(), 2u);
  // Usage is summed over the turn's requests. The plain text answer accounts for 10 in the first
  // test, which leaves 20 for the tool response.
  EXPECT_EQ(summary->usage.input_tokens, 30u);

  // The six events are "Looking", two tool uses, two results and "done". The result of t1 sits at
  // index 3, so both uses are reported before either result; reporting them in pairs would put it
  // at index 2.
  ASSERT_EQ(observer.events.size(), 6u);
  EXPECT_EQ(observer.events[1].kind, "tool_use");
  EXPECT_EQ(observer.events[3].kind, "tool_result");
  EXPECT_EQ(observer.events[3].a, "t1");
  // Unlike the observer's events, the trace pairs start and finish per tool, which shows that the
  // second tool starts after the first has ended.
  EXPECT_EQ(h.tracer->names(),
            (std::vector<std::string>{"turn_started", "assistant_iteration_completed", "tool_execution_started",
                                      "tool_execution_finished", "tool_execution_started", "tool_execution_finished",
                                      "assistant_iteration_completed", "turn_completed"}));
}

// A tool failure is data for the model, not a failure of the turn: its message becomes the result
// text unchanged, the error flag is set, and the model is asked again.
TEST(TurnLoop, ToolErrorBecomesAnErrorResultAndTheTurnGoesOn) {
  Harness h;
  h.executor->handlers["bash"] = [](const std::string&) -> std::expected<std::string, ToolError> {
    return std::unexpected(ToolError{"command exited with status 3"});
  };
  h.client->push(tool_response({{"t1", "bash", R"({"command":"false"})"}}));
  h.client->push(text_response("it failed"));

  auto summary = h.turn("run it", nullptr, nullptr);
  ASSERT_TRUE(summary) << summary.error().message;
  ASSERT_EQ(summary->tool_results.size(), 1u);
  EXPECT_EQ(result_of(summary->tool_results[0]).output, "command exited with status 3");
  EXPECT_TRUE(result_of(summary->tool_results[0]).is_error);
  const auto* finished = h.tracer->find("tool_execution_finished");
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ((*finished)["is_error"], true);
}

TEST(TurnLoop, PolicyDenialAndPrompterDecisions) {
  struct Case {
    const char* name;
    // Empty means that the turn gets no prompter at all, which is not the same as one that denies.
    std::optional<runtime::permissions::PermissionPromptDecision> prompter;
    bool runs;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"no prompter", std::nullopt, false,
       "tool 'bash' requires approval to escalate from workspace-write to danger-full-access"},
      {"user allows", runtime::permissions::PermissionPromptDecision::allow(), true,
       FakeToolExecutor::fmt_output("bash", R"({"command":"ls"})")},
      {"user denies", runtime::permissions::PermissionPromptDecision::deny("not now"), false, "not now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bash tool needs danger-full-access, one step above this mode, so the policy can neither
    // allow it outright nor settle it without asking.
    Harness h(Session::create(), PermissionMode::WorkspaceWrite);
    h.client->push(tool_response({{"t1", "bash", R"({"command":"ls"})"}}));
    h.client->push(text_response("ok"));
    std::optional<FakePrompter> prompter;
    if (c.prompter) prompter.emplace(*c.prompter);

    // A null prompter turns the need for approval into a denial, and the turn still ends normally.
    auto summary = h.turn("list", prompter ? &*prompter : nullptr, nullptr);
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(h.executor->calls.size(), c.runs ? 1u : 0u);
    ASSERT_EQ(summary->tool_results.size(), 1u);
    const auto& result = result_of(summary->tool_results[0]);
    // Tests for a prefix: rfind with position 0 can match at the start and nowhere else. Text
    // after the expected part is accepted.
    EXPECT_EQ(result.output.rfind(c.output, 0), 0u) << result.output;
    EXPECT_EQ(result.is_error, !c.runs);
    if (prompter) {
      // One tool use leads to one question, and the prompter sees the tool's input as the model
      // wrote it.
      ASSERT_EQ(prompter->requests.size(), 1u);
      EXPECT_EQ(prompter->requests[0].tool_name, "bash");
      EXPECT_EQ(prompter->requests[0].input, R"({"command":"ls"})");
    }
  }
}

// Hooks are real shell commands, as the runner runs them.
TEST(TurnLoop, HookOutcomesShapeTheToolResult) {
  using runtime::config::RuntimeHookConfig;
  // A row gives the hooks, the mode and whether the tool fails, then what must follow: whether the
  // executor is reached, and the exact text and error flag of the result.
  struct Case {
    const char* name;
    // The constructor takes three command lists in this order: before the tool, after a success,
    // after a failure.
    RuntimeHookConfig hooks;
    PermissionMode mode;
    bool tool_fails;
    bool runs;
    std::string output;
    bool is_error;
  };
  const std::string ok = FakeToolExecutor::fmt_output("bash", "{}");
  // A denying or failing pre hook keeps the tool from running, and its message serves both as the
  // output and as the feedback, which is why the text appears twice. Pre hooks run before the
  // policy decides, so a policy denial still carries "looked". The error label goes with a hook or
  // policy denial; a tool that failed by itself keeps the plain label.
  const std::vector<Case> cases = {
      {"pre hook denies silently", RuntimeHookConfig({"exit 2"}, {}, {}), PermissionMode::DangerFullAccess, false,
       false, "PreToolUse hook denied tool `bash`\n\nHook feedback (error):\nPreToolUse hook denied tool `bash`", true},
      {"pre hook denies with feedback", RuntimeHookConfig({"echo no way; exit 2"}, {}, {}),
       PermissionMode::DangerFullAccess, false, false, "no way\n\nHook feedback (error):\nno way", true},
      {"pre hook fails", RuntimeHookConfig({"exit 1"}, {}, {}), PermissionMode::DangerFullAccess, false, false,
       "Hook `exit 1` exited with status 1\n\nHook feedback (error):\nHook `exit 1` exited with status 1", true},
      {"policy denies after pre hook feedback", RuntimeHookConfig({"echo looked"}, {}, {}), PermissionMode::ReadOnly,
       false, false,
       "tool 'bash' requires danger-full-access permission; current mode is read-only\n\nHook feedback "
       "(error):\nlooked",
       true},
      {"pre feedback on success", RuntimeHookConfig({"echo noted"}, {}, {}), PermissionMode::DangerFullAccess, false,
       true, ok + "\n\nHook feedback:\nnoted", false},
      {"post hook denies a success", RuntimeHookConfig({}, {"echo rejected; exit 2"}, {}),
       PermissionMode::DangerFullAccess, false, true, ok + "\n\nHook feedback (error):\nrejected", true},
      {"failure hook feedback keeps the plain label", RuntimeHookConfig({}, {}, {"echo saw failure"}),
       PermissionMode::DangerFullAccess, true, true, "boom\n\nHook feedback:\nsaw failure", true},
      {"post hook of a success is not run for a failure", RuntimeHookConfig({}, {"echo wrong hook"}, {}),
       PermissionMode::DangerFullAccess, true, true, "boom", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(Session::create(), c.mode, c.hooks);
    // Without a handler the fake executor succeeds and echoes its tool name and input, which is
    // the text held in ok.
    if (c.tool_fails)
      h.executor->handlers["bash"] = [](const std::string&) -> std::expected<std::string, ToolError> {
        return std::unexpected(ToolError{"boom"});
      };
    h.client->push(tool_response({{"t1", "bash", "{}"}}));
    h.client->push(text_response("ok"));

    auto summary = h.turn("go", nullptr, nullptr);
    ASSERT_TRUE(summary) << summary.error().message;
    // A post hook that denies comes too late to stop the tool: the call is counted and its output
    // kept, and just the error flag and the feedback change.
    EXPECT_EQ(h.executor->calls.size(), c.runs ? 1u : 0u);
    ASSERT_EQ(summary->tool_results.size(), 1u);
    EXPECT_EQ(result_of(summary->tool_results[0]).output, c.output);
    EXPECT_EQ(result_of(summary->tool_results[0]).is_error, c.is_error);
  }
}

// A pre hook may rewrite the tool's input. From then on the executor and the post hook use the new
// text, while the session and the observer keep what the model asked for.
TEST(TurnLoop, ReplacementInputReachesPolicyToolAndPostHookButNotTheSession) {
  // Passing the JSON as an argument to '%s' keeps printf from reading it as a format. The post
  // hook prints the input from its environment, so its feedback shows which version it was given.
  runtime::config::RuntimeHookConfig hooks(
      {R"(printf '%s' '{"hookSpecificOutput":{"updatedInput":{"command":"ls -la"}}}')"},
      {R"(printf 'post saw %s' "$HOOK_TOOL_INPUT")"}, {});
  Harness h(Session::create(), PermissionMode::DangerFullAccess, hooks);
  // The command is just text here: the fake executor echoes it and runs no shell. It differs from
  // the replacement so that the two cannot be confused.
  h.client->push(tool_response({{"t1", "bash", R"({"command":"rm -rf /"})"}}));
  h.client->push(text_response("ok"));
  RecordingObserver observer;

  auto summary = h.turn("go", nullptr, &observer);
  ASSERT_TRUE(summary) << summary.error().message;
  ASSERT_EQ(h.executor->calls.size(), 1u);
  EXPECT_EQ(h.executor->calls[0].input, R"({"command":"ls -la"})");
  const std::string& output = result_of(summary->tool_results[0]).output;
  EXPECT_NE(output.find(R"(post saw {"command":"ls -la"})"), std::string::npos) << output;
  // The model's own input stays in the record and is what the observer saw.
  EXPECT_EQ(std::get<ToolUseBlock>(h.messages()[1].blocks[0]).input, R"({"command":"rm -rf /"})");
  // The response has no text, so its tool use is the first event, and field c holds the input.
  EXPECT_EQ(observer.events[0].c, R"({"command":"rm -rf /"})");
}

// ---- failures ----

TEST(TurnLoop, FailureTable) {
  // The expected text is checked twice, in the returned error and in the turn_failed record, so
  // callers and traces must tell the same story.
  struct Case {
    const char* name;
    std::vector<Response> script;
    std::size_t max_iterations;
    std::string error;
    // The iteration the record names, counted from 1. In the limit row it is 2: the first request
    // is allowed and runs its tool, and the failure comes on entering the second.
    std::uint64_t failed_iteration;
  };
  Response open_fails;
  open_fails.open_error = RuntimeError("provider unreachable");
  // No opening error here: the stream starts, delivers some text and then breaks, so text is
  // already in hand when the error arrives.
  Response item_fails{std::nullopt,
                      {AssistantEvent{ev::TextDelta{"partial"}}, RuntimeError("stream broke")}};
  Response no_stop{std::nullopt, {AssistantEvent{ev::TextDelta{"text"}}}};
  // SIZE_MAX stands for no practical limit, so that these rows fail for their own reason. An empty
  // response is an error here because no tool ran before it; after tools it can end a turn
  // normally.
  const std::vector<Case> cases = {
      {"client cannot start", {open_fails}, SIZE_MAX, "provider unreachable", 1},
      {"error item", {item_fails}, SIZE_MAX, "stream broke", 1},
      {"no stop event", {no_stop}, SIZE_MAX, std::string(kNoStopError), 1},
      {"empty first response", {empty_response()}, SIZE_MAX, std::string(kNoContentError), 1},
      {"iteration limit", {tool_response({{"t1", "read_file", "{}"}})}, 1,
       "conversation loop exceeded the maximum number of iterations", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The limit is set on the runtime moved out of the harness, and the result is put back in its
    // place. This has to come before the turn, which reads the limit.
    h.runtime.emplace(std::move(*h.runtime).with_max_iterations(c.max_iterations));
    for (const auto& r : c.script) h.client->push(r);

    auto summary = h.turn("go", nullptr, nullptr);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message, c.error);
    const auto* failed = h.tracer->find("turn_failed");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ((*failed)["iteration"], c.failed_iteration);
    EXPECT_EQ((*failed)["error"], c.error);
    // Nothing of a failed response reaches the session; the user message stays.
    EXPECT_EQ(h.messages()[0].role, MessageRole::User);
    // Only the row with the broken stream produces this text, but the check costs nothing for the
    // others.
    for (const auto& m : h.messages())
      for (const auto& text : block_texts(m)) EXPECT_NE(text, "partial");
    // A failed turn leaves its tracking open for the next turn to replace.
    EXPECT_TRUE(h.rt().current_turn_id());
    EXPECT_TRUE(h.rt().current_intent());
  }
}

// The limit counts model requests, not tool runs. With a limit of 1 the tool asked for by that
// single request still runs and its result is stored; the second request is what gets refused.
TEST(TurnLoop, IterationLimitLetsTheToolOfTheLastAllowedRequestRun) {
  Harness h;
  h.runtime.emplace(std::move(*h.runtime).with_max_iterations(1));
  h.client->push(tool_response({{"t1", "read_file", "{}"}}));
  auto summary = h.turn("go", nullptr, nullptr);
  ASSERT_FALSE(summary);
  EXPECT_EQ(h.executor->calls.size(), 1u);
  EXPECT_EQ(h.client->requests.size(), 1u);
  // User, assistant and tool result, so the session has no tool use left without an answer even
  // though the turn failed.
  ASSERT_EQ(h.messages().size(), 3u);
  EXPECT_EQ(h.messages()[2].role, MessageRole::Tool);
}

// The user message is stored before the model is asked. When that write fails, the queued response
// stays unused and the message is not kept in memory either.
TEST(TurnLoop, SessionWriteFailureEndsTheTurnWithTheSessionError) {
  Harness h(unwritable_session());
  h.client->push(text_response("never asked"));
  auto summary = h.turn("hi", nullptr, nullptr);
  ASSERT_FALSE(summary);
  EXPECT_FALSE(summary.error().message.empty());
  EXPECT_TRUE(h.client->requests.empty());
  EXPECT_TRUE(h.messages().empty());
  // Not one of the recorded failures.
  EXPECT_EQ(h.tracer->find("turn_failed"), nullptr);
}

// ---- empty response after tool use ----

TEST(TurnLoop, EmptyResponseAfterToolsEndsTheTurnWhenNoFileIsOwed) {
  Harness h;
  h.client->push(tool_response({{"t1", "read_file", "{}"}}));
  h.client->push(empty_response());
  auto summary = h.turn("look around", nullptr, nullptr);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->iterations, 2u);
  // The empty response counts as an iteration but adds no message, and the summary's model stays
  // unset.
  EXPECT_EQ(summary->assistant_messages.size(), 1u);
  EXPECT_FALSE(summary->model);
  EXPECT_NE(h.tracer->find("empty_post_tool_completion"), nullptr);
}

TEST(TurnLoop, EmptyResponseWhileAFileIsOwedRemindsOnceThenFails) {
  Harness h;
  // Writes a different file from the one asked for, so the deliverable is still owed when the
  // empty response comes.
  h.client->push(tool_response({{"t1", "write_file", R"({"path":"notes.txt"})"}}));
  h.client->push(empty_response());
  h.client->push(empty_response());
  auto summary = h.turn("please create report.md", nullptr, nullptr);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message,
            "model returned an empty response after tool use before producing the requested file deliverable");
  // The tool request, the one answered with nothing, and one more after the reminder. A second
  // empty answer fails the turn instead of causing another reminder.
  EXPECT_EQ(h.client->requests.size(), 3u);
  // The reminder is stored as a user message and remains the last one, since the empty response
  // after it added nothing.
  const auto& reminder = h.messages().back();
  EXPECT_EQ(reminder.role, MessageRole::User);
  ASSERT_EQ(block_texts(reminder).size(), 1u);
  // A reminder the model reads as one: the system-reminder envelope, and
  // what it is asked to do next.
  const std::string text = block_texts(reminder)[0];
  EXPECT_TRUE(text.starts_with("<system-reminder>\nThe previous model response was empty")) << text;
  EXPECT_TRUE(text.ends_with("</system-reminder>")) << text;
  EXPECT_NE(text.find("produce the requested file"), std::string::npos) << text;
}

TEST(TurnLoop, EmptyResponseIsFineOnceAToolResultNamesTheRequestedFile) {
  Harness h;
  h.executor->handlers["write_file"] = [](const std::string&) -> std::expected<std::string, ToolError> {
    // The tool's input is an empty object, so the name can come from this result alone. After JSON
    // unescaping the path is out\report.md, so a file in a directory written with a backslash has
    // to count as well.
    return std::string(R"({"filePath":"out\\report.md","content":"x"})");
  };
  h.client->push(tool_response({{"t1", "write_file", "{}"}}));
  h.client->push(empty_response());
  auto summary = h.turn("please create report.md", nullptr, nullptr);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->iterations, 2u);
}

// A client without compaction of its own answers with an error value, which callers can handle
// like any failed request.
TEST(Engine, DefaultCompactionRequestFails) {
  ScriptedApiClient client{HookAbortSignal{}};
  auto sent = client.send_compaction({}, "m", "s", 100);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "compaction not supported by this API client");
}

TEST(Engine, ConstructionCopiesTheWorkspaceRoot) {
  Session rooted = Session::create();
  // Set before the harness is built, because the tracker takes its root when the runtime is
  // constructed.
  rooted.workspace_root = "/work/tree";
  Harness h(std::move(rooted));
  EXPECT_EQ(h.rt().file_tracker().workspace_root(), "/work/tree");
  EXPECT_TRUE(h.rt().hook_runner().config().pre_tool_use().empty());

  Harness plain;
  // A session without a root gives an empty string.
  EXPECT_EQ(plain.rt().file_tracker().workspace_root(), "");
}

// Two calls in a row will usually fall in the same millisecond, so an id made from process and
// time alone would repeat. The prefix carries the process id.
TEST(Engine, TurnIdsDifferWithinOneMillisecond) {
  const std::string a = next_turn_id();
  const std::string b = next_turn_id();
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("turn-" + std::to_string(::getpid()) + "-"));
}

TEST(Engine, ForkChildIsRecognisedOnlyInUserText) {
  auto with = [](MessageRole role, ContentBlock block) {
    ConversationMessage m;
    m.role = role;
    m.blocks.push_back(std::move(block));
    return m;
  };
  // The marker sits in the middle of the text, so it must be found anywhere in it and not just at
  // the start.
  const std::vector<ConversationMessage> user_messages{
      with(MessageRole::User, ContentBlock::text("x <fork-boilerplate> y"))};
  const std::vector<ConversationMessage> assistant_messages{
      with(MessageRole::Assistant, ContentBlock::text("<fork-boilerplate>"))};
  const std::vector<ConversationMessage> tool_messages{
      ConversationMessage::tool_result("t", "n", "<fork-boilerplate>", false)};
  ToolDispatchContext user{.workspace = Harness::harness_workspace()};
  // Both copies are made before the messages are set, so the three contexts differ in nothing but
  // their messages.
  ToolDispatchContext assistant = user, tool = user;
  user.messages = user_messages;
  assistant.messages = assistant_messages;
  tool.messages = tool_messages;
  EXPECT_TRUE(user.is_inside_fork_child());
  // A model or a tool can quote the marker, for instance after reading a file that contains it.
  // Taking that as proof would make an ordinary conversation look like a fork child.
  EXPECT_FALSE(assistant.is_inside_fork_child());
  EXPECT_FALSE(tool.is_inside_fork_child());
}

}  // namespace
}  // namespace engine_test
