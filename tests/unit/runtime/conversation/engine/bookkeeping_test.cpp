// Cancellation at every check point, the prepends before the user's message,
// the health probe and the auto-compaction trigger.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fakes.h"

namespace engine_test {
namespace {

// Both strings are built at run time. The header defines kInterrupt as an inline variable ahead of
// this line, so it is ready when kNotice is built from it. The two leading newlines and the
// brackets are part of what the engine stores, so the comparisons below are exact.
const std::string kNotice = "\n\n[" + kInterrupt + "]";

// ---- cancellation ----

TEST(Cancellation, AbortBeforeTheTurnWritesOnlyTheNotice) {
  // No response is scripted here. If the engine asked the model despite the raised signal, the
  // scripted client would fail the test by itself, in addition to the check on its request list.
  Harness h;
  h.abort.abort();
  auto summary = h.turn("hi", nullptr, nullptr);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_TRUE(summary->cancelled);
  EXPECT_EQ(summary->iterations, 0u);
  EXPECT_TRUE(summary->assistant_messages.empty());
  EXPECT_TRUE(h.client->requests.empty());
  // The user's message is stored even though the turn was cancelled at once. The notice then
  // follows as a message of its own, without a model name because no response was received.
  ASSERT_EQ(h.messages().size(), 2u);
  EXPECT_EQ(block_texts(h.messages()[1]), std::vector<std::string>{kNotice});
  EXPECT_FALSE(h.messages()[1].model);
  EXPECT_EQ(h.tracer->find("turn_completed"), nullptr);
  EXPECT_EQ(h.tracer->find("turn_failed"), nullptr);
  EXPECT_FALSE(h.rt().current_turn_id());
}

// The client raises the signal and still hands back a working stream, so the engine has to look at
// the signal after opening succeeds. One iteration is counted, against zero when the abort comes
// before the request.
TEST(Cancellation, AbortWhileOpeningTheStreamWinsOverTheResponse) {
  Harness h;
  Response r = text_response("should not land");
  r.abort_on_open = true;
  h.client->push(r);
  auto summary = h.turn("hi", nullptr, nullptr);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->cancelled);
  EXPECT_EQ(summary->iterations, 1u);
  ASSERT_EQ(h.messages().size(), 2u);
  EXPECT_EQ(block_texts(h.messages()[1]), std::vector<std::string>{kNotice});
}

TEST(Cancellation, AbortWhileStreamingKeepsTheReceivedTextAndToolUse) {
  Harness h;
  // Items are numbered from 0: two text pieces, the tool use at 2, "never seen" at 3 and the stop
  // at 4.
  Response r{std::nullopt,
             {AssistantEvent{ev::TextDelta{"Let me "}}, AssistantEvent{ev::TextDelta{"check"}},
              AssistantEvent{ev::ToolUse{"t1", "bash", "{}", std::nullopt}},
              AssistantEvent{ev::TextDelta{"never seen"}}, AssistantEvent{ev::MessageStop{}}}};
  // The signal goes up while item 3 is being read, and that item is still returned. The engine
  // must therefore check again after each read and drop the event it just got, or "never seen"
  // would end up in the session.
  r.abort_at_item = 3;
  h.client->push(r);
  RecordingObserver observer;

  auto summary = h.turn("hi", nullptr, &observer);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->cancelled);
  EXPECT_TRUE(summary->assistant_messages.empty());
  EXPECT_TRUE(summary->tool_results.empty());
  EXPECT_TRUE(h.executor->calls.empty());

  // User message, the partial assistant message, and a closing result for t1. The tool was not
  // run, but its tool use is in the session, so it gets an interrupted result to pair with.
  ASSERT_EQ(h.messages().size(), 3u);
  const auto& assistant = h.messages()[1];
  // The two text pieces are joined into one block ahead of the tool use, and the notice is added
  // as a separate last block, giving three blocks from three accepted events.
  ASSERT_EQ(assistant.blocks.size(), 3u);
  EXPECT_EQ(std::get<TextBlock>(assistant.blocks[0]).text, "Let me check");
  EXPECT_EQ(std::get<ToolUseBlock>(assistant.blocks[1]).id, "t1");
  EXPECT_EQ(std::get<TextBlock>(assistant.blocks[2]).text, kNotice);
  const auto& result = result_of(h.messages()[2]);
  EXPECT_EQ(result.tool_use_id, "t1");
  EXPECT_EQ(result.output, kInterrupt);
  EXPECT_TRUE(result.is_error);
  // Those closing messages go to the session only.
  for (const auto& e : observer.events) EXPECT_NE(e.kind, "tool_result");
  EXPECT_EQ(h.tracer->find("tool_execution_finished"), nullptr);
}

// Here the assistant message is complete before the signal goes up, so the interrupted results
// belong to the turn. They appear in the summary, reach the observer and are traced, unlike those
// written after an abort in mid-stream.
TEST(Cancellation, AbortBeforeTheFirstToolInterruptsEveryToolUse) {
  Harness h;
  h.client->push(tool_response({{"t1", "a", "{}"}, {"t2", "b", "{}"}, {"t3", "c", "{}"}}));
  // The iteration record is the last thing before the tool phase.
  h.tracer->on_record = [&](std::string_view name) {
    if (name == "assistant_iteration_completed") h.abort.abort();
  };
  RecordingObserver observer;

  auto summary = h.turn("hi", nullptr, &observer);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->cancelled);
  EXPECT_TRUE(h.executor->calls.empty());
  ASSERT_EQ(summary->tool_results.size(), 3u);
  for (const auto& m : summary->tool_results) {
    EXPECT_EQ(result_of(m).output, kInterrupt);
    EXPECT_TRUE(result_of(m).is_error);
  }
  EXPECT_EQ(summary->assistant_messages.size(), 1u);
  // Adding the comparison's bool counts the matching events. Three tool uses must give three
  // notifications although no tool ran.
  int notified = 0;
  for (const auto& e : observer.events) notified += e.kind == "tool_result";
  EXPECT_EQ(notified, 3);
  int finished = 0;
  for (const auto& [name, attrs] : h.tracer->records)
    if (name == "tool_execution_finished") {
      ++finished;
      EXPECT_EQ(attrs["is_error"], true);
    }
  EXPECT_EQ(finished, 3);
}

// Aborts the turn when a PreToolUse command completes.
class AbortingReporter : public runtime::hooks::HookProgressReporter {
 public:
  // Copies of a signal share their state, so aborting through this copy stops the turn that was
  // given the harness's signal. A default-constructed signal is separate from it, which turns the
  // reporter into a plain recorder.
  explicit AbortingReporter(HookAbortSignal abort) : abort_(std::move(abort)) {}
  void on_event(const runtime::hooks::HookProgressEvent& event) override {
    events.push_back(event);
    if (event.kind == runtime::hooks::HookProgressKind::Completed &&
        event.event == runtime::hooks::HookEvent::PreToolUse)
      abort_.abort();
  }
  std::vector<runtime::hooks::HookProgressEvent> events;

 private:
  HookAbortSignal abort_;
};

TEST(Cancellation, AbortRightAfterThePreHookSkipsTheTool) {
  // The three command lists are for the pre-tool, post-tool and failure hooks. The command "true"
  // succeeds without output, so the hook itself gives no reason to refuse the tool and the skip
  // can come only from the signal.
  Harness h(Session::create(), PermissionMode::DangerFullAccess, runtime::config::RuntimeHookConfig({"true"}, {}, {}));
  // The runtime is moved out, given the reporter and put back. The client and the executor are
  // held by pointer inside it, so the move leaves them where they are and h.client and h.executor
  // can still be used.
  h.runtime.emplace(
      std::move(*h.runtime).with_hook_progress_reporter(std::make_unique<AbortingReporter>(h.abort)));
  // The hook for t1 completes and raises the signal, so t1 is skipped between its hook and its
  // execution. By the time t2 comes up the signal is already raised, and it gets the same
  // interrupted result.
  h.client->push(tool_response({{"t1", "bash", "{}"}, {"t2", "bash", "{}"}}));

  auto summary = h.turn("hi", nullptr, nullptr);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->cancelled);
  EXPECT_TRUE(h.executor->calls.empty());
  ASSERT_EQ(summary->tool_results.size(), 2u);
  EXPECT_EQ(result_of(summary->tool_results[0]).output, kInterrupt);
  EXPECT_EQ(result_of(summary->tool_results[1]).output, kInterrupt);
}

TEST(Cancellation, AbortWhileASecondToolRunsKeepsItsOutputAndRemovesTheTurnsDrafts) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("velq-engine-drafts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto draft = dir / "draft_plan.md";
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // turn starts. Its disappearance later can then be put down to the engine.
  std::ofstream(draft) << "draft";

  Harness h(Session::create(), PermissionMode::DangerFullAccess,
            runtime::config::RuntimeHookConfig({"echo pre"}, {"echo post"}, {"echo failure"}));
  auto reporter = std::make_unique<AbortingReporter>(HookAbortSignal{});  // records only
  // Taken before the reporter is handed over. Moving a unique_ptr does not move the object it
  // owns, so this pointer stays good for as long as the runtime keeps the reporter.
  auto* events = &reporter->events;
  h.runtime.emplace(std::move(*h.runtime).with_hook_progress_reporter(std::move(reporter)));
  // The handler runs inside the turn, where the current turn id is set and can be dereferenced. It
  // registers the draft under that id and then raises the signal, but returns normally, as a tool
  // does that finishes despite the interrupt.
  h.executor->handlers["slow"] = [&](const std::string&) -> std::expected<std::string, ToolError> {
    h.rt().file_tracker().record(*h.rt().current_turn_id(), {draft, "write_file", true});
    h.abort.abort();
    return std::string("partial output");
  };
  // t1 runs in full, t2 raises the signal while running, and t3 must not start. That gives two
  // executed calls but three results, one for each tool use.
  h.client->push(tool_response({{"t1", "fast", "{}"}, {"t2", "slow", "{}"}, {"t3", "fast", "{}"}}));

  auto summary = h.turn("hi", nullptr, nullptr);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->cancelled);
  EXPECT_EQ(h.executor->calls.size(), 2u);
  ASSERT_EQ(summary->tool_results.size(), 3u);
  EXPECT_FALSE(result_of(summary->tool_results[0]).is_error);
  // What the tool returned is kept and the pre hook's "pre" is appended to it. The result is
  // marked as an error because of the interrupt, although the handler itself reported success.
  EXPECT_EQ(result_of(summary->tool_results[1]).output, "partial output\n\nHook feedback (error):\npre");
  EXPECT_TRUE(result_of(summary->tool_results[1]).is_error);
  EXPECT_EQ(result_of(summary->tool_results[2]).output, kInterrupt);
  // Post hooks ran for the first tool only.
  int post_runs = 0;
  for (const auto& e : *events)
    post_runs += e.event != runtime::hooks::HookEvent::PreToolUse && e.kind == runtime::hooks::HookProgressKind::Started;
  EXPECT_EQ(post_runs, 1);
  // Cancelling removes the file registered for this turn, clears the tracker's records and resets
  // the turn id, so nothing of the turn is carried into the next one.
  EXPECT_FALSE(std::filesystem::exists(draft));
  EXPECT_TRUE(h.rt().file_tracker().records().empty());
  EXPECT_FALSE(h.rt().current_turn_id());
  std::filesystem::remove_all(dir);
}

TEST(Cancellation, AnAbortedSignalStopsEveryLaterTurnUntilReset) {
  Harness h;
  h.abort.abort();
  // Neither of the first two turns has a scripted response, since a raised signal stops them
  // before the request. The engine does not lower the signal itself; whoever owns it has to call
  // reset.
  ASSERT_TRUE(h.turn("one", nullptr, nullptr)->cancelled);
  ASSERT_TRUE(h.turn("two", nullptr, nullptr)->cancelled);
  h.abort.reset();
  h.client->push(text_response("back"));
  auto summary = h.turn("three", nullptr, nullptr);
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->cancelled);
}

// ---- before the user's message ----

class ScriptedNotifications : public TaskNotificationSource {
 public:
  // Handing out the text does not consume it. The list is emptied by the callback returned beside
  // the text, which the engine calls once the message is stored. The callback captures this
  // object, so the source has to outlive it.
  std::expected<std::optional<PendingTaskNotifications>, std::string> pending(const std::filesystem::path&) override {
    if (fail) return std::unexpected(std::string("mailbox unreadable"));
    if (waiting.empty()) return std::nullopt;
    std::string text;
    for (const auto& w : waiting) text += w + "\n\n";
    return PendingTaskNotifications{text, [this] { waiting.clear(); }};
  }
  std::vector<std::string> waiting;
  bool fail = false;
};

TEST(Prepends, DateChangeReminderComesOncePerChangeOfDate) {
  Harness h;
  // The date source captures this variable by reference and reads it anew at each call, so the
  // test could change the day between turns.
  std::string today = "2026-01-02";
  h.runtime.emplace(std::move(*h.runtime).with_system_prompt_date("2026-01-01").with_today_source([&] { return today; }));
  h.client->push(text_response("a"));
  h.client->push(text_response("b"));

  ASSERT_TRUE(h.turn("first", nullptr, nullptr));
  const auto first = block_texts(h.messages()[0]);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0],
            "<system-reminder>The local calendar date has changed since this session started. The system prompt was "
            "cached on 2026-01-01; today is now 2026-01-02. Treat 2026-01-02 as the current date for any reasoning "
            "that depends on it.</system-reminder>");
  EXPECT_EQ(first[1], "first");
  // After the reminder the runtime takes over the new date as its reference. The second turn
  // compares 2026-01-02 with 2026-01-02 and adds nothing; without this update the reminder would
  // come back on each turn.
  EXPECT_EQ(h.rt().system_prompt_date(), "2026-01-02");

  ASSERT_TRUE(h.turn("second", nullptr, nullptr));
  // Index 2 is the second user message, after the first user message and its answer.
  EXPECT_EQ(block_texts(h.messages()[2]), std::vector<std::string>{"second"});
}

TEST(Prepends, NotificationsGoFirstAndAreConsumedOnlyOnceTheMessageIsStored) {
  auto source = std::make_shared<ScriptedNotifications>();
  source->waiting = {"task 1 done", "task 2 done"};
  Harness h;
  h.runtime.emplace(std::move(*h.runtime)
                        .with_task_notifications(source)
                        .with_system_prompt_date("2026-01-01")
                        .with_today_source([] { return std::string("2026-01-02"); }));
  h.client->push(text_response("ok"));

  ASSERT_TRUE(h.turn("hello", nullptr, nullptr));
  const auto texts = block_texts(h.messages()[0]);
  ASSERT_EQ(texts.size(), 3u);
  // Each notification is followed by two newlines, the last one included, and both share a single
  // block.
  EXPECT_EQ(texts[0], "task 1 done\n\ntask 2 done\n\n");
  EXPECT_TRUE(texts[1].starts_with("<system-reminder>The local calendar date"));
  EXPECT_EQ(texts[2], "hello");
  // The turn's input is the first text block.
  EXPECT_EQ((*h.tracer->find("turn_started"))["user_input"], texts[0]);
  EXPECT_TRUE(source->waiting.empty());
}

TEST(Prepends, NotificationsStayPendingWhenTheUserMessageCannotBeStored) {
  auto source = std::make_shared<ScriptedNotifications>();
  source->waiting = {"task done"};
  // Storing the user's message is the first write to fail, so the turn ends before a request is
  // made and before the notifications' callback is called. They can be delivered by a later turn.
  Harness h(unwritable_session());
  h.runtime.emplace(std::move(*h.runtime).with_task_notifications(source));
  ASSERT_FALSE(h.turn("hello", nullptr, nullptr));
  EXPECT_EQ(source->waiting, std::vector<std::string>{"task done"});
}

// An error from the source is treated like an empty mailbox: the turn goes on, and the message
// holds nothing but the user's text.
TEST(Prepends, AFailingNotificationSourceMeansNone) {
  auto source = std::make_shared<ScriptedNotifications>();
  source->fail = true;
  Harness h;
  h.runtime.emplace(std::move(*h.runtime).with_task_notifications(source));
  h.client->push(text_response("ok"));
  ASSERT_TRUE(h.turn("hello", nullptr, nullptr));
  EXPECT_EQ(block_texts(h.messages()[0]), std::vector<std::string>{"hello"});
}

// ---- health probe ----

Session compacted_session(bool with_messages) {
  Session s = Session::create();
  s.record_compaction_with_usage("summary", 3, std::nullopt);
  // Added after the compaction is recorded, so that the session is both compacted and non-empty,
  // the combination that triggers the probe.
  if (with_messages) s.messages.push_back(ConversationMessage::user_text("earlier"));
  return s;
}

TEST(HealthProbe, AFailingProbeIsReportedAndTheTurnStillRuns) {
  Harness h(compacted_session(true));
  // The probe goes through the ordinary tool executor, so refusing this one tool name is enough to
  // make it fail.
  h.executor->handlers["glob_search"] = [](const std::string&) -> std::expected<std::string, ToolError> {
    return std::unexpected(ToolError{"tool `glob_search` is not enabled by the current --allowedTools setting"});
  };
  h.client->push(text_response("fine"));

  auto summary = h.turn("hi", nullptr, nullptr);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->health_probe_failure,
            "Session health probe failed after compaction: Tool executor probe failed: tool `glob_search` is not "
            "enabled by the current --allowedTools setting. The session may be in an inconsistent state. Consider "
            "starting a fresh session with /session new.");
  ASSERT_FALSE(h.executor->calls.empty());
  // The probe is the first call the executor sees. It belongs to no assistant message, so its
  // context carries neither that message nor a history.
  const auto& probe = h.executor->calls[0];
  EXPECT_EQ(probe.name, "glob_search");
  EXPECT_EQ(probe.input, R"({"pattern": "*.health-check-probe-"})");
  EXPECT_FALSE(probe.context.assistant_message);
  EXPECT_TRUE(probe.context.messages.empty());
  // The earlier message, the new user message and the answer. The probe leaves no trace in the
  // session; its failure is reported through the summary alone.
  EXPECT_EQ(h.messages().size(), 3u);
}

TEST(HealthProbe, RunsOnlyForACompactedSessionWithMessages) {
  struct Case {
    const char* name;
    Session session;
    bool probed;
  };
  std::vector<Case> cases;
  cases.push_back({"compacted with messages", compacted_session(true), true});
  cases.push_back({"compacted, empty", compacted_session(false), false});
  cases.push_back({"never compacted", Session::create(), false});
  // Taken by non-const reference because each session is moved into its harness. A case can be
  // used once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(std::move(c.session));
    h.client->push(text_response("ok"));
    auto summary = h.turn("hi", nullptr, nullptr);
    ASSERT_TRUE(summary);
    // With no handler registered the fake executor answers successfully, so in the probed case the
    // call is counted but no failure is reported.
    EXPECT_EQ(h.executor->calls.size(), c.probed ? 1u : 0u);
    EXPECT_FALSE(summary->health_probe_failure);
  }
}

// ---- auto-compaction trigger ----

class FakeCompactor : public SessionCompactor {
 public:
  // Remove succeeds. NothingToCompact and ClientFails are errors that the engine treats
  // differently: the second leads to local compaction, the first does not. RemoveNone reports
  // success but removes zero messages, which counts as a fruitless attempt.
  enum class Mode { Remove, NothingToCompact, ClientFails, RemoveNone };

  std::expected<CompactionResult, CompactionError> compact_session(const Session& session,
                                                                   const CompactionConfig& config,
                                                                   const std::optional<std::string>&,
                                                                   std::string_view model, ApiClient&) override {
    // Counted before the mode is looked at, so failed attempts are included.
    ++model_calls;
    models.push_back(std::string(model));
    configs.push_back(config);
    switch (mode) {
      case Mode::NothingToCompact:
        return std::unexpected(CompactionError{CompactionError::Kind::NothingToCompact, {}});
      case Mode::ClientFails:
        return std::unexpected(CompactionError{CompactionError::Kind::ClientFailed, "summary request failed"});
      case Mode::RemoveNone:
        return CompactionResult{"", "", session, 0};
      case Mode::Remove:
        break;
    }
    // The model path drops 2 messages and the local path below drops 3, so a test can tell from
    // removed_message_count which of them produced the result.
    return keep_last(session, 2);
  }
  CompactionResult compact_session_sync(const Session& session, const CompactionConfig&) override {
    ++local_calls;
    return keep_last(session, 3);
  }

  // The second argument is the number of messages dropped from the front, not the number kept:
  // with 4 messages and 3 to remove, 1 is left. It is first limited to the list's length, so a
  // short session becomes empty instead of erasing past the end. The input session is not changed.
  static CompactionResult keep_last(const Session& session, std::size_t removed) {
    removed = std::min(removed, session.messages.size());
    Session out = session;
    out.messages.erase(out.messages.begin(), out.messages.begin() + static_cast<std::ptrdiff_t>(removed));
    return CompactionResult{"s", "s", std::move(out), removed};
  }

  Mode mode = Mode::Remove;
  int model_calls = 0;
  int local_calls = 0;
  std::vector<std::string> models;
  std::vector<CompactionConfig> configs;
};

class CompactionTrigger : public ::testing::Test {
 protected:
  // Pins the threshold, overwriting a value the surrounding environment may have set. TearDown
  // removes the variable so that later tests in this process do not see it.
  void SetUp() override { ::setenv("CLAUDE_CODE_AUTO_COMPACT_INPUT_TOKENS", "100000", 1); }
  void TearDown() override { ::unsetenv("CLAUDE_CODE_AUTO_COMPACT_INPUT_TOKENS"); }

  // The compactor is shared with the runtime, so a test can switch its mode between turns and read
  // its counters afterwards.
  std::shared_ptr<FakeCompactor> attach(Harness& h) {
    auto compactor = std::make_shared<FakeCompactor>();
    h.runtime.emplace(std::move(*h.runtime).with_compactor(compactor));
    return compactor;
  }
};

TEST_F(CompactionTrigger, ComparesTheLatestRequestWithTheThreshold) {
  struct Case {
    std::uint32_t input_tokens;
    bool compacts;
  };
  // The threshold is inclusive. The scripted response also reports 5 output tokens, so the 99999
  // case would reach 100004 if output were counted; it stays below, which shows that input alone
  // decides.
  for (const Case c : {Case{99999, false}, Case{100000, true}}) {
    SCOPED_TRACE(c.input_tokens);
    Harness h;
    auto compactor = attach(h);
    h.client->push(text_response("a", c.input_tokens));
    auto summary = h.turn("hi", nullptr, nullptr);
    ASSERT_TRUE(summary);
    EXPECT_EQ(compactor->model_calls, c.compacts ? 1 : 0);
    if (c.compacts) {
      ASSERT_TRUE(summary->auto_compaction);
      // One turn leaves a user message and an answer, the compactor drops both, and the engine
      // takes over the shortened session as its own.
      EXPECT_EQ(summary->auto_compaction->removed_message_count, 2u);
      EXPECT_TRUE(h.messages().empty());
      EXPECT_EQ(compactor->configs[0].preserve_recent_messages, 4u);
      EXPECT_EQ(compactor->configs[0].max_estimated_tokens, 0u);
      // The session names no model here, so this is the engine's default. A model set on the
      // session takes its place, as the client failure test shows.
      EXPECT_EQ(compactor->models[0], "claude-sonnet-4-6");
    } else {
      EXPECT_FALSE(summary->auto_compaction);
    }
  }
}

TEST_F(CompactionTrigger, CacheTokensCountTowardsTheRequestSize) {
  Harness h;
  auto compactor = attach(h);
  Response r = text_response("a", 1000);
  // Index 2 is the usage event of a text response, after the model name and the text. 1000 + 99000
  // gives exactly 100000, so the trigger fires only if the cached tokens are added.
  usage_item(r, 2).cache_read_input_tokens = 99000;
  h.client->push(r);
  ASSERT_TRUE(h.turn("hi", nullptr, nullptr));
  EXPECT_EQ(compactor->model_calls, 1);
}

TEST_F(CompactionTrigger, ASmallRequestAfterACompactionDoesNotCompactAgain) {
  Harness h;
  auto compactor = attach(h);
  h.client->push(text_response("big", 150000));
  h.client->push(text_response("small", 2000));
  // The first request of 150000 tokens compacts. The second, of 2000, must be judged by itself, or
  // a session would be compacted after each turn once its running total had passed the threshold.
  ASSERT_TRUE(h.turn("one", nullptr, nullptr)->auto_compaction);
  // The cumulative input (152000) is still past the threshold.
  auto second = h.turn("two", nullptr, nullptr);
  ASSERT_TRUE(second);
  EXPECT_GE(second->cumulative_usage.input_tokens, 100000u);
  EXPECT_FALSE(second->auto_compaction);
  EXPECT_EQ(compactor->model_calls, 1);
}

TEST_F(CompactionTrigger, ClientFailureFallsBackToLocalCompaction) {
  Session s = Session::create();
  s.model = "claude-opus-4";
  Harness h(std::move(s));
  auto compactor = attach(h);
  compactor->mode = FakeCompactor::Mode::NothingToCompact;
  // Both responses are far above the threshold, so each turn ends with a compaction attempt and
  // the mode alone decides the outcome.
  for (int i = 0; i < 2; ++i) h.client->push(text_response("a", 200000));
  ASSERT_TRUE(h.turn("one", nullptr, nullptr));
  EXPECT_EQ(h.rt().auto_compaction_failures(), 1);

  compactor->mode = FakeCompactor::Mode::ClientFails;
  auto summary = h.turn("two", nullptr, nullptr);
  ASSERT_TRUE(summary);
  // One local call after both turns: finding nothing to compact raised the failure count without a
  // fallback, whereas the failed client request was followed by local compaction.
  EXPECT_EQ(compactor->local_calls, 1);
  ASSERT_TRUE(summary->auto_compaction);
  EXPECT_EQ(summary->auto_compaction->removed_message_count, 3u);
  // Two turns made 4 messages and the local path removed 3. The successful removal also sets the
  // failure count back to 0.
  EXPECT_EQ(h.messages().size(), 1u);
  EXPECT_EQ(compactor->models[1], "claude-opus-4");
  EXPECT_EQ(h.rt().auto_compaction_failures(), 0);
}

TEST_F(CompactionTrigger, ThreeFruitlessChecksSwitchTheTriggerOff) {
  for (auto mode : {FakeCompactor::Mode::NothingToCompact, FakeCompactor::Mode::RemoveNone}) {
    Harness h;
    auto compactor = attach(h);
    compactor->mode = mode;
    // Five turns, all over the threshold. After three fruitless attempts the engine stops asking,
    // so the compactor sees 3 calls while all 10 messages stay in place.
    for (int i = 0; i < 5; ++i) h.client->push(text_response("a", 200000));
    for (int i = 0; i < 5; ++i) {
      auto summary = h.turn("again", nullptr, nullptr);
      ASSERT_TRUE(summary);
      EXPECT_FALSE(summary->auto_compaction);
    }
    EXPECT_EQ(compactor->model_calls, 3);
    EXPECT_EQ(compactor->local_calls, 0);
    EXPECT_EQ(h.rt().auto_compaction_failures(), 3);
    EXPECT_EQ(h.messages().size(), 10u);
  }
}

TEST_F(CompactionTrigger, NotRunForCancelledOrFailedTurns) {
  Harness h;
  auto compactor = attach(h);
  h.client->push(tool_response({{"t1", "a", "{}"}}));
  // With one call and no text the usage event is at index 1, after the tool use. The value is
  // changed in the queued response and is well past the threshold, so the missing compaction is
  // due to the failed second request.
  usage_item(h.client->script[0], 1).input_tokens = 500000;
  h.client->push(Response{RuntimeError("down"), {}});
  EXPECT_FALSE(h.turn("go", nullptr, nullptr));
  EXPECT_EQ(compactor->model_calls, 0);
}

TEST_F(CompactionTrigger, ManualCompactionNeverReplacesTheSession) {
  Harness h;
  auto compactor = attach(h);
  // The default of 10 input tokens keeps the automatic trigger quiet, which leaves the manual call
  // as the source of the counts below.
  h.client->push(text_response("a"));
  h.client->push(text_response("b"));
  ASSERT_TRUE(h.turn("one", nullptr, nullptr));
  ASSERT_TRUE(h.turn("two", nullptr, nullptr));
  compactor->mode = FakeCompactor::Mode::ClientFails;
  auto result = h.rt().compact(CompactionConfig{}, std::string("focus"));
  EXPECT_EQ(compactor->local_calls, 1);
  EXPECT_EQ(result.removed_message_count, 3u);
  // The result tells of 3 removed messages, yet the runtime still holds all 4. Applying the result
  // is left to the caller, and the automatic failure count is not touched.
  EXPECT_EQ(h.messages().size(), 4u);
  EXPECT_EQ(h.rt().auto_compaction_failures(), 0);
}

// With the real compaction: a session of 5 text-only messages keeps 4.
TEST_F(CompactionTrigger, DefaultCompactorSummarisesThroughTheModelOrLocally) {
  for (bool model_answers : {true, false}) {
    SCOPED_TRACE(model_answers ? "model summary" : "local fallback");
    Session s = Session::create();
    s.messages = {ConversationMessage::user_text("u1"), ConversationMessage::user_text("u2"),
                  ConversationMessage::user_text("u3")};
    Harness h(std::move(s));
    // Left unset in the second round, so the summary request fails and the real compactor has to
    // fall back to its local summary.
    if (model_answers) h.client->compaction_summary = "<summary>Earlier work</summary>";
    h.client->push(text_response("answer", 150000));

    auto summary = h.turn("u4", nullptr, nullptr);
    ASSERT_TRUE(summary) << summary.error().message;
    ASSERT_TRUE(summary->auto_compaction);
    EXPECT_EQ(summary->auto_compaction->removed_message_count, 1u);
    // Three earlier messages, u4 and the answer make 5. One is removed and 4 are kept, with the
    // summary placed before them as a system message, so the count is 5 again.
    ASSERT_EQ(h.messages().size(), 5u);
    EXPECT_EQ(h.messages()[0].role, MessageRole::System);
    EXPECT_TRUE(h.rt().session().compaction);
    // The client notes the model before it answers or fails, so one summary request shows up in
    // both rounds, the local fallback included.
    ASSERT_EQ(h.client->compaction_models, std::vector<std::string>{"claude-sonnet-4-6"});
    EXPECT_GT(h.client->compaction_limits[0], 0u);
    EXPECT_LE(h.client->compaction_limits[0], 20000u);
  }
}

TEST_F(CompactionTrigger, DefaultCompactorFindsNothingInFourMessages) {
  Session s = Session::create();
  // Two messages plus u3 and the answer make 4, just the number that is preserved. Nothing is left
  // to summarise, and the attempt counts as a failure.
  s.messages = {ConversationMessage::user_text("u1"), ConversationMessage::user_text("u2")};
  Harness h(std::move(s));
  h.client->push(text_response("answer", 150000));
  auto summary = h.turn("u3", nullptr, nullptr);
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->auto_compaction);
  EXPECT_EQ(h.rt().auto_compaction_failures(), 1);
  EXPECT_EQ(h.messages().size(), 4u);
}

TEST(CompactionThreshold, EnvironmentValues) {
  // Outer blanks and one leading plus sign are accepted. What remains must be all digits, above
  // zero and within 32 bits, or the default of 100000 applies: 4294967295 is the largest value
  // taken, and one more falls back.
  const std::vector<std::pair<std::optional<std::string_view>, std::uint32_t>> cases = {
      {std::nullopt, 100000},    {"", 100000},        {"  250000  ", 250000}, {"+5", 5},
      {" +50000 ", 50000},       {"+", 100000},       {"0", 100000},          {"-5", 100000},
      {"1e5", 100000},           {"12 34", 100000},   {"word", 100000},       {"4294967295", 4294967295u},
      {"4294967296", 100000},    {"\xff", 100000},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    EXPECT_EQ(parse_auto_compaction_threshold(value), expected);
  }
}

}  // namespace
}  // namespace engine_test
