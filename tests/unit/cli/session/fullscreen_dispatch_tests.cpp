/*
 * Drives the full-screen session from the input queue up to the whole dispatch loop, with fakes at
 * both ends. FakeInterface plays the user: it reads commands on its own thread and answers through
 * the shared slot, while the prompter blocks the calling thread. FakeSession plays the model side,
 * holding each turn until the test releases it or the abort signal is set. DispatchTest runs the
 * real loop on a further thread, so its tests line events up with sync(), wait_started() and
 * wait_state() before they check anything.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "cli/session/fullscreen_dispatch.h"
#include "cli/session/prompters.h"

namespace velq {
namespace {

using namespace std::chrono_literals;
using repl_ui::InputEvent;
using runtime::permissions::QuestionField;
using runtime::permissions::QuestionOption;
using runtime::permissions::QuestionPromptAnswer;
using runtime::permissions::QuestionPromptRequest;

// ---- input queue ----

TEST(InputQueue, FilesLinesByMode) {
  struct Step {
    std::string line;
    // A bit set: 1 queues, 2 interrupts, 3 does both and 0 drops the line.
    std::uint8_t mode;
    InputQueue::Outcome outcome;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<QueuedInput> items;
  };
  using O = InputQueue::Outcome;
  // Mode 2 empties the queue before adding its line, so only "c" is left. Mode 3 keeps what is
  // there and puts each new line in front, so the latest runs first: "c", "b", "a". The flag on an
  // item records that it interrupted.
  const std::vector<Case> cases = {
      {"off drops", {{"a", 0, O::Dropped}}, {}},
      {"queue appends", {{"a", 1, O::Queued}, {"b", 1, O::Queued}}, {{"a", false}, {"b", false}}},
      {"interrupt replaces everything",
       {{"a", 1, O::Queued}, {"b", 3, O::Interrupts}, {"c", 2, O::Interrupts}},
       {{"c", true}}},
      {"both goes in front",
       {{"a", 1, O::Queued}, {"b", 3, O::Interrupts}, {"c", 3, O::Interrupts}},
       {{"c", true}, {"b", true}, {"a", false}}},
  };
  for (const auto& c : cases) {
    InputQueue queue;
    for (const auto& step : c.steps) EXPECT_EQ(queue.push(step.line, step.mode), step.outcome) << c.name;
    EXPECT_EQ(queue.items(), c.items) << c.name;
  }
}

TEST(InputQueue, JoinsUnflaggedRunsAndTakesInterruptingItemsAlone) {
  InputQueue queue;
  queue.push("one", 1);
  queue.push("two", 1);
  queue.push("urgent", 3);  // in front
  queue.push("three", 1);
  EXPECT_EQ(queue.take_next(), "urgent");
  // Lines without the flag are joined with a blank line between them. "three" arrived after
  // "urgent" but sits behind "two", as "urgent" went to the front, so the three form a single run.
  EXPECT_EQ(queue.take_next(), "one\n\ntwo\n\nthree");
  EXPECT_EQ(queue.take_next(), std::nullopt);
}

TEST(QueueModeBits, FromTheEnvironmentMode) {
  EXPECT_EQ(queue_mode_bits(input_queue::QueueMode::Off), 0);
  EXPECT_EQ(queue_mode_bits(input_queue::QueueMode::Queue), 1);
  EXPECT_EQ(queue_mode_bits(input_queue::QueueMode::Interrupt), 2);
  EXPECT_EQ(queue_mode_bits(input_queue::QueueMode::Both), 3);
}

// ---- question prompter ----

QuestionPromptRequest alpha_beta() {
  QuestionPromptRequest request;
  QuestionField field;
  field.id = "q1";
  field.prompt = "Pick one";
  // Each option holds its label, value, description and recommended mark, in that order.
  field.options = {{"Alpha", "alpha", std::nullopt, false}, {"Beta", "beta", std::string("second"), true}};
  field.allow_custom_input = true;
  request.fields.push_back(field);
  request.title = "Choice";
  return request;
}

// Answers each shown question from `answers` through the slot, as the
// dispatch does; an absent answer cancels.
struct FakeInterface {
  std::shared_ptr<repl_ui::CommandChannel> commands = std::make_shared<repl_ui::CommandChannel>(64);
  PendingAnswerSlot slot = std::make_shared<PendingAnswer>();
  // Filled by the answering thread without a lock, as is `clears`, so read both only after
  // finish() has joined that thread.
  std::vector<repl_ui::QuestionPromptView> shown;
  int clears = 0;
  std::thread thread;

  // Call this before ask(), which blocks its own thread until an answer or a cancellation arrives.
  // Give one entry for each question to be shown, because a question too many makes at() throw on
  // the thread and ends the program.
  void answer_with(std::vector<std::optional<std::string>> answers) {
    thread = std::thread([this, answers = std::move(answers)] {
      std::size_t next = 0;
      while (auto command = commands->recv()) {
        if (command->kind == repl_ui::UiCommand::Kind::ClearQuestion) ++clears;
        if (command->kind != repl_ui::UiCommand::Kind::ShowQuestion) continue;
        shown.push_back(*command->question);
        std::optional<AnswerSender> sender;
        {
          std::lock_guard lock(slot->mutex);
          sender = std::move(slot->sender);
          // Moving out of an optional leaves it engaged, so the slot has to be reset by hand.
          // Otherwise the next question would find a prompt still pending.
          slot->sender.reset();
        }
        // The slot is read as soon as ShowQuestion arrives, so the prompter has to store its
        // sender before it sends that command.
        ASSERT_TRUE(sender.has_value());
        const auto& answer = answers.at(next++);
        // For an absent answer the sender is simply destroyed at the end of this pass, which the
        // prompter reports as a cancellation.
        if (answer) sender->send(*answer);
      }
    });
  }
  void finish() {
    // Closing ends the recv() loop, and without that join() would never return. Commands already
    // queued must still be delivered, since tests expect the final ClearQuestion to be counted.
    commands->close();
    thread.join();
  }
};

TEST(FullscreenQuestionPrompter, ChoosesOptionsByNumberLabelOrValue) {
  struct Case {
    std::string typed;
    QuestionPromptAnswer expected;
  };
  // Numbers count from one and may carry a plus sign. Anything outside the list, such as "0", "3",
  // "-1" or a number too large to parse, is kept as custom text, with that text as both value and
  // label. Blank input gives an empty value and no label.
  const std::vector<Case> cases = {
      {"2", {"q1", "beta", "Beta"}},        {"+1", {"q1", "alpha", "Alpha"}},
      {"0", {"q1", "0", "0"}},              {"3", {"q1", "3", "3"}},
      {"  Beta ", {"q1", "beta", "Beta"}},  {"beta", {"q1", "beta", "Beta"}},
      {"-1", {"q1", "-1", "-1"}},           {"+", {"q1", "+", "+"}},
      {"   ", {"q1", "", std::nullopt}},    {"99999999999999999999", {"q1", "99999999999999999999", "99999999999999999999"}},
      {"something else", {"q1", "something else", "something else"}},
  };
  for (const auto& c : cases) {
    FakeInterface ui;
    ui.answer_with({c.typed});
    FullscreenQuestionPrompter prompter(repl_ui::UiCommandSender(ui.commands), ui.slot);
    auto answers = prompter.ask(alpha_beta());
    ui.finish();
    ASSERT_TRUE(answers.has_value()) << c.typed;
    ASSERT_EQ(answers->size(), 1u);
    EXPECT_EQ(answers->front(), c.expected) << c.typed;
    EXPECT_EQ(ui.clears, 1) << c.typed;
  }
}

TEST(FullscreenQuestionPrompter, ShowsEachQuestionWithItsPosition) {
  auto request = alpha_beta();
  QuestionField second;
  second.id = "q2";
  second.prompt = "Why?";
  second.custom_input_hint = "a reason";
  // This field has no options and leaves allow_custom_input at its default, yet the typed text is
  // still taken as its answer.
  request.fields.push_back(second);
  FakeInterface ui;
  ui.answer_with({"1", "because"});
  FullscreenQuestionPrompter prompter(repl_ui::UiCommandSender(ui.commands), ui.slot);
  auto answers = prompter.ask(request);
  ui.finish();
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ(*answers, (std::vector<QuestionPromptAnswer>{{"q1", "alpha", "Alpha"}, {"q2", "because", "because"}}));
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(ui.shown[0].title, "Choice");
  EXPECT_EQ(ui.shown[0].options[1].description, "second");
  EXPECT_TRUE(ui.shown[0].options[1].recommended);
  // The index counts from zero while the total is a plain count, so the last of two questions is
  // index 1 of 2.
  EXPECT_EQ(ui.shown[0].index, 0u);
  EXPECT_EQ(ui.shown[1].index, 1u);
  EXPECT_EQ(ui.shown[1].total, 2u);
  EXPECT_EQ(ui.shown[1].custom_input_hint, "a reason");
}

TEST(FullscreenQuestionPrompter, CancellationAndASecondPendingPrompt) {
  {
    FakeInterface ui;
    ui.answer_with({std::nullopt});
    FullscreenQuestionPrompter prompter(repl_ui::UiCommandSender(ui.commands), ui.slot);
    auto answers = prompter.ask(alpha_beta());
    ui.finish();
    ASSERT_FALSE(answers.has_value());
    EXPECT_EQ(answers.error(), "question prompt cancelled");
    EXPECT_EQ(ui.clears, 1);
  }
  {
    FakeInterface ui;
    auto waiting = std::make_shared<AnswerChannel>(1);
    // Another prompt already owns the slot. No answering thread runs in this block, so ask() has
    // to return at once; if it waited, the test would hang.
    ui.slot->sender.emplace(waiting);
    FullscreenQuestionPrompter prompter(repl_ui::UiCommandSender(ui.commands), ui.slot);
    auto answers = prompter.ask(alpha_beta());
    ASSERT_FALSE(answers.has_value());
    EXPECT_EQ(answers.error(), "question prompt already pending");
    // A refused prompt must not show or clear anything, as that would disturb the question already
    // on screen.
    EXPECT_EQ(ui.commands->size(), 0u);
    // The first prompt is undisturbed.
    EXPECT_FALSE(waiting->is_closed());
  }
}

TEST(FullscreenPermissionPrompter, AsksInTheQuestionView) {
  struct Case {
    std::vector<std::optional<std::string>> typed;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{"1"}, true},
      {{"Allow once"}, true},
      {{"y"}, true},
      {{" YES "}, true},
      {{"/approve"}, true},
      {{"/y"}, true},
      {{"2"}, false},
      {{"n"}, false},
      {{"/deny"}, false},
      {{"/no"}, false},
      {{std::nullopt}, false},
      // Anything else is asked again, with a hint of what answers.
      {{"nope", "y"}, true},
      {{"also fix it", "/n"}, false},
      // A bare Enter answers nothing: it is asked again, never taken as a yes.
      {{"", "n"}, false},
      {{"  ", "1"}, true},
  };
  // Each list in `typed` answers successive showings of the same request, so {"nope", "y"} means
  // asked twice and then allowed.
  for (const auto& c : cases) {
    const std::string name = c.typed.front().value_or("<cancel>");
    FakeInterface ui;
    ui.answer_with(c.typed);
    auto output = std::make_shared<repl_ui::OutputChannel>(64);
    FullscreenPermissionPrompter prompter(repl_ui::OutputSender(output), repl_ui::UiCommandSender(ui.commands),
                                          ui.slot);
    auto decision = prompter.decide({"bash", R"({"command":"ls"})", runtime::permissions::PermissionMode::ReadOnly,
                                     runtime::permissions::PermissionMode::DangerFullAccess, std::nullopt});
    ui.finish();
    EXPECT_EQ(decision.allowed, c.allowed) << name;
    if (!c.allowed) {
      // A typed refusal and a cancellation give the same reason text.
      EXPECT_EQ(decision.reason, "tool 'bash' denied by user approval prompt") << name;
    }
    // Equal counts prove that each unclear answer led to one more question and that a clear one
    // ended the asking.
    ASSERT_EQ(ui.shown.size(), c.typed.size()) << name;
    // With nothing preselected the question says what answers.
    EXPECT_EQ(ui.shown[0].prompt, "Approve this tool call? (1 or y allows once, 2 or n denies)");
    EXPECT_TRUE(ui.shown[0].nothing_preselected) << name;
    // The request box went to the output area, not the terminal.
    std::string shown;
    while (auto m = output->try_recv()) shown += m->text;
    EXPECT_NE(shown.find("bash"), std::string::npos);
    // The hint has to appear when the question was repeated and must be absent when the first
    // answer settled it.
    EXPECT_EQ(shown.find("answer 1, y or /approve") != std::string::npos, c.typed.size() > 1) << name;
  }
}

TEST(PermissionAnswer, WordsAndCommands) {
  for (std::string_view yes : {"y", "Yes", "allow", "allow once", "/approve", "/yes", "/y", "  y  "})
    EXPECT_EQ(permission_answer(yes), std::optional<bool>(true)) << yes;
  for (std::string_view no : {"n", "NO", "deny", "/deny", "/no", "/n"})
    EXPECT_EQ(permission_answer(no), std::optional<bool>(false)) << no;
  // Only a whole word or command counts, so extra words give no answer. The "1" accepted by the
  // prompter above is not understood by this function.
  for (std::string_view other : {"", "yes please", "/approve now", "1"})
    EXPECT_EQ(permission_answer(other), std::nullopt) << other;
}

// ---- dispatch loop ----

// A session whose turns wait until the test releases them (or, when
// `honour_abort` is set, until the turn is aborted).
class FakeSession final : public DispatchSession {
 public:
  // Shared by the test and the session. Once the loop runs, fields are read and written under
  // `mu`, and session methods notify `cv` after a change, which is what wait_state() depends on.
  // Options set before start() need no lock, because no other thread exists yet.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> started;
    std::vector<std::string> ended;  // "<line>" or "<line> (aborted)"
    std::vector<std::string> commands;
    // A count and not a flag, so a release given before its turn starts is not lost and several
    // can be given in advance.
    int releases = 0;
    int persists = 0;
    // When false, an aborted turn keeps running until it is released, so a test can inspect the
    // state in between.
    bool honour_abort = true;
    bool command_changes = false;
    bool skill_turn_taken = false;
    // Replaces the waiting below when set; such a turn then has to deal with releases and aborts
    // itself.
    std::function<std::expected<void, std::string>(const std::string&)> turn;
  };

  FakeSession(std::shared_ptr<State> state, runtime::hooks::HookAbortSignal abort)
      : state_(std::move(state)), abort_(std::move(abort)) {}

  std::expected<void, std::string> run_turn(const std::string& line) override {
    std::function<std::expected<void, std::string>(const std::string&)> custom;
    {
      std::lock_guard lock(state_->mu);
      state_->started.push_back(line);
      // Copied here and called after the lock is gone, because a custom turn may lock the same
      // mutex. Calling it under the lock would deadlock.
      custom = state_->turn;
    }
    state_->cv.notify_all();
    std::expected<void, std::string> result;
    std::string ending = line;
    if (custom) {
      result = custom(line);
    } else {
      std::unique_lock lock(state_->mu);
      for (;;) {
        // Checked before the abort, so a turn that is both released and aborted ends under its
        // plain name.
        if (state_->releases > 0) {
          --state_->releases;
          break;
        }
        if (state_->honour_abort && abort_.is_aborted()) {
          ending += " (aborted)";
          break;
        }
        // Nothing in this class makes an abort notify `cv`, so the wait is kept short and the
        // signal is polled every 5 ms.
        state_->cv.wait_for(lock, 5ms);
      }
    }
    {
      std::lock_guard lock(state_->mu);
      // Recorded before run_turn() returns, so a test can see a turn as ended while the loop has
      // yet to handle its result.
      state_->ended.push_back(ending);
    }
    state_->cv.notify_all();
    return result;
  }

  std::expected<bool, std::string> handle_command(const commands::SlashCommand& command) override {
    bool changes;
    {
      std::lock_guard lock(state_->mu);
      state_->commands.emplace_back(command.slash_name());
      changes = state_->command_changes;
    }
    state_->cv.notify_all();
    // Tells the loop whether the command changed the session; a change made while idle leads to a
    // save.
    return changes;
  }

  std::expected<void, std::string> persist() override {
    {
      std::lock_guard lock(state_->mu);
      ++state_->persists;
    }
    state_->cv.notify_all();
    return {};
  }

  std::optional<std::string> take_turn_request() override {
    std::lock_guard lock(state_->mu);
    // Asks for a turn only right after "/skills", and only once. Without the flag, further calls
    // would ask for the same turn again for as long as that command was the last.
    if (state_->commands.empty() || state_->commands.back() != "/skills" || state_->skill_turn_taken) return {};
    state_->skill_turn_taken = true;
    return "the skill's prompt";
  }

 private:
  std::shared_ptr<State> state_;
  runtime::hooks::HookAbortSignal abort_;
};

// Holds all channels and the loop thread for one test. A test sets options on `state`, calls
// start(), sends events and ends with finish(), which joins the thread.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<FakeSession::State>();
    ctx.input_events = events;
    ctx.abort = abort;
    ctx.queue_mode = mode;
    ctx.pending_answer = slot;
    ctx.session = std::make_shared<SharedSession>();
    // The session gets the same abort signal as the context. Copies have to share one state, since
    // tests look at `abort` itself to see what the loop did.
    ctx.session->session = std::make_unique<FakeSession>(state, abort);
  }
  void TearDown() override {
    // True only when a test stopped early, because finish() has joined the thread otherwise.
    // Closing the channel ends the loop, the large release frees turns that ignore aborts, and the
    // join is needed because destroying a joinable thread ends the program.
    if (loop.joinable()) {
      events->close();
      release(100);
      loop.join();
    }
  }

  void start() {
    // `end` is written on the loop thread, so it may be read only after the join in finish().
    loop = std::thread([this] { end = run_fullscreen_dispatch_loop(ctx); });
  }
  void send(InputEvent event) { ASSERT_TRUE(events->send(std::move(event))); }
  void release(int n = 1) {
    {
      std::lock_guard lock(state->mu);
      state->releases += n;
    }
    state->cv.notify_all();
  }
  // Waits (5 s at most) until `done` holds under the state lock.
  void wait_state(const std::function<bool(const FakeSession::State&)>& done, const std::string& what) {
    std::unique_lock lock(state->mu);
    // `done` runs with the lock held and must not take `mu` again. It is checked once before any
    // waiting, so a condition that already holds returns at once.
    bool ok = state->cv.wait_for(lock, 5s, [&] { return done(*state); });
    ASSERT_TRUE(ok) << "timed out waiting for " << what;
  }
  void wait_started(std::size_t n) {
    // Counts all turns since the test began, finished ones included, so the second turn is
    // wait_started(2).
    wait_state([n](const auto& s) { return s.started.size() >= n; }, std::to_string(n) + " turns");
  }
  // Every output line so far, collected into `lines`.
  const std::vector<std::string>& output_lines() {
    while (auto m = output->try_recv()) lines.push_back(m->text);
    // Reading drains the channel, so lines are gathered in a member; otherwise a line read during
    // one wait would be missing from the next.
    return lines;
  }
  // Waits until `line` has been shown: the dispatch has handled every event
  // sent before the one that produced it.
  void wait_output(const std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto& all = output_lines();
      if (std::find(all.begin(), all.end(), line) != all.end()) return;
      std::this_thread::sleep_for(2ms);
    }
    FAIL() << "timed out waiting for output " << line;
  }
  // Sends an answer while no question waits: its note marks the point.
  void sync() {
    auto before = std::count(output_lines().begin(), output_lines().end(), std::string(kNoQuestionNote));
    // Use this only while no question waits, because "marker" would then be delivered as its
    // answer and no note would appear.
    send(InputEvent::answer("marker"));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::count(output_lines().begin(), output_lines().end(), std::string(kNoQuestionNote)) == before) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "dispatch did not catch up";
      std::this_thread::sleep_for(2ms);
    }
  }
  DispatchEnd finish() {
    loop.join();
    return end;
  }

  std::shared_ptr<repl_ui::InputEventChannel> events = std::make_shared<repl_ui::InputEventChannel>(16);
  std::shared_ptr<repl_ui::OutputChannel> output = std::make_shared<repl_ui::OutputChannel>(512);
  std::shared_ptr<repl_ui::CommandChannel> commands = std::make_shared<repl_ui::CommandChannel>(256);
  runtime::hooks::HookAbortSignal abort;
  std::shared_ptr<QueueModeCell> mode = std::make_shared<QueueModeCell>(kQueueModeQueue);
  PendingAnswerSlot slot = std::make_shared<PendingAnswer>();
  std::shared_ptr<FakeSession::State> state;
  // The senders are built from `output` and `commands`, so those members have to be declared
  // before this one. SetUp() fills in the rest.
  DispatchContext ctx{nullptr, repl_ui::OutputSender(output), repl_ui::UiCommandSender(commands), {}, nullptr, nullptr,
                      nullptr};
  std::thread loop;
  DispatchEnd end = DispatchEnd::InterfaceClosed;
  std::vector<std::string> lines;
};

TEST_F(DispatchTest, QueueModeJoinsLinesTypedDuringATurnIntoTheNextPrompt) {
  start();
  send(InputEvent::submit("  first  "));
  wait_started(1);
  send(InputEvent::submit("a"));
  send(InputEvent::submit("b"));
  send(InputEvent::submit("c"));
  // All three lines must be filed while the first turn still runs. Without this, the release could
  // end the turn early and the next prompt might hold only "a".
  sync();
  release();
  wait_started(2);
  release();
  send(InputEvent::exit());
  EXPECT_EQ(finish(), DispatchEnd::Exit);
  // The prompt goes as typed, untrimmed.
  EXPECT_EQ(state->started, (std::vector<std::string>{"  first  ", "a\n\nb\n\nc"}));
  // Two turns and an exit make two saves here, not three.
  EXPECT_EQ(state->persists, 2);
}

TEST_F(DispatchTest, BothModeInterruptsAndRunsTheLatestLineFirst) {
  state->honour_abort = false;  // the turn ends only when released
  start();
  send(InputEvent::submit("running"));
  wait_started(1);
  send(InputEvent::submit("queued earlier"));
  // The line must be filed under the old mode before the mode changes, or it might be treated as
  // an interruption.
  sync();
  mode->store(kQueueModeQueue | kQueueModeInterrupt);
  send(InputEvent::submit("x"));
  send(InputEvent::submit("y"));
  sync();
  // The turn ignores the abort, so it is still running here and the signal can be checked before
  // the release.
  EXPECT_TRUE(abort.is_aborted());
  release();
  wait_started(2);
  release();
  wait_started(3);
  release();
  wait_started(4);
  release();
  wait_state([](const auto& s) { return s.ended.size() == 4; }, "four turns ended");
  send(InputEvent::exit());
  finish();
  // Each interrupting line went to the front: "x" ahead of "queued earlier", then "y" ahead of
  // "x". Flagged lines are not joined, which is why it takes four turns and four releases.
  EXPECT_EQ(state->started, (std::vector<std::string>{"running", "y", "x", "queued earlier"}));
}

TEST_F(DispatchTest, InterruptModeDiscardsQueuedLinesAndAbortsTheTurn) {
  start();
  send(InputEvent::submit("running"));
  wait_started(1);
  send(InputEvent::submit("dropped later"));
  sync();
  mode->store(kQueueModeInterrupt);
  send(InputEvent::submit("instead"));
  // No release was given, so a second turn can only start because the abort ended the first.
  wait_started(2);
  release();
  wait_state([](const auto& s) { return s.ended.size() == 2; }, "two turns ended");
  send(InputEvent::exit());
  finish();
  EXPECT_EQ(state->started, (std::vector<std::string>{"running", "instead"}));
  EXPECT_EQ(state->ended.front(), "running (aborted)");
}

TEST_F(DispatchTest, OffModeDropsLinesWithANote) {
  start();
  send(InputEvent::submit("running"));
  wait_started(1);
  mode->store(0);
  send(InputEvent::submit("lost"));
  // Waiting for the note proves that the line was handled during the turn. If it arrived after the
  // release, it could find the loop idle and start a turn.
  wait_output(std::string(kTurnRunningNote));
  release();
  wait_state([](const auto& s) { return s.ended.size() == 1; }, "turn ended");
  sync();  // the done message has been seen by now or is seen next
  send(InputEvent::exit());
  finish();
  EXPECT_EQ(state->started, (std::vector<std::string>{"running"}));
}

TEST_F(DispatchTest, AnswersReachTheWaitingQuestion) {
  std::expected<std::vector<QuestionPromptAnswer>, std::string> answers;
  state->turn = [&](const std::string&) -> std::expected<void, std::string> {
    FullscreenQuestionPrompter prompter(repl_ui::UiCommandSender(commands), slot);
    // Runs on the turn's thread and blocks it, while the test thread goes on sending events to the
    // loop.
    answers = prompter.ask(alpha_beta());
    return {};
  };
  start();
  sync();  // no question yet: the note, and the answer is dropped
  send(InputEvent::submit("ask me"));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      // An answer sent before the prompter has filled the slot would be dropped with a note, and
      // the turn would then wait forever.
      if (slot->sender) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(2ms);
  }
  send(InputEvent::answer("2"));
  wait_state([](const auto& s) { return s.ended.size() == 1; }, "turn ended");
  send(InputEvent::exit());
  finish();
  ASSERT_TRUE(answers.has_value()) << answers.error();
  EXPECT_EQ(answers->front().value, "beta");
}

TEST_F(DispatchTest, InterruptCancelsTheQuestionAndAbortsTheTurn) {
  std::expected<std::vector<QuestionPromptAnswer>, std::string> answers;
  bool aborted_after = false;
  state->turn = [&](const std::string&) -> std::expected<void, std::string> {
    FullscreenQuestionPrompter prompter(repl_ui::UiCommandSender(commands), slot);
    answers = prompter.ask(alpha_beta());
    // A single interrupt has to do both: cancel the question so that ask() returns, and set the
    // abort signal seen here. Waiting allows for either order.
    aborted_after = abort.wait_for(5s);
    return {};
  };
  start();
  send(InputEvent::submit("ask me"));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->sender) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(2ms);
  }
  send(InputEvent::interrupt());
  wait_state([](const auto& s) { return s.ended.size() == 1; }, "turn ended");
  send(InputEvent::exit());
  finish();
  ASSERT_FALSE(answers.has_value());
  EXPECT_EQ(answers.error(), "question prompt cancelled");
  EXPECT_TRUE(aborted_after);
}

TEST_F(DispatchTest, ExitDuringATurnAbortsWaitsAndSaves) {
  start();
  send(InputEvent::submit("long"));
  wait_started(1);
  // Recognised as a command despite the spaces around it, and during a turn it takes effect
  // without waiting for a release.
  send(InputEvent::submit("  /exit "));
  EXPECT_EQ(finish(), DispatchEnd::Exit);
  EXPECT_EQ(state->ended, (std::vector<std::string>{"long (aborted)"}));
  // One save more than when the interface closes during a turn, as in the next test.
  EXPECT_EQ(state->persists, 2);
}

TEST_F(DispatchTest, ClosedInterfaceStopsTheTurnAndSavesOnce) {
  start();
  send(InputEvent::submit("long"));
  wait_started(1);
  // Closing the channel stands for the interface going away: no exit event is sent, yet the
  // running turn has to be aborted and saved.
  events->close();
  EXPECT_EQ(finish(), DispatchEnd::InterfaceClosed);
  EXPECT_EQ(state->ended, (std::vector<std::string>{"long (aborted)"}));
  EXPECT_EQ(state->persists, 1);
}

TEST_F(DispatchTest, SlashCommandsWaitForTheRunningTurn) {
  // Makes each handled command report a change, so the idle "/cost" below has to be followed by a
  // save.
  state->command_changes = true;
  start();
  send(InputEvent::submit("/cost"));
  // The session changed: saved once.
  wait_state([](const auto& s) { return s.commands.size() == 1 && s.persists == 1; }, "idle command and its save");
  send(InputEvent::submit("long"));
  wait_started(1);
  send(InputEvent::submit("/status"));
  send(InputEvent::submit("after"));
  sync();
  {
    std::lock_guard lock(state->mu);
    // After sync() the loop has seen "/status", so its absence shows that it was held back and not
    // merely late.
    EXPECT_EQ(state->commands, (std::vector<std::string>{"/cost"}));
  }
  release();
  wait_started(2);
  {
    std::lock_guard lock(state->mu);
    // The turn for "after" has started, so "/status" ran between the two turns and ahead of the
    // queued line.
    EXPECT_EQ(state->commands, (std::vector<std::string>{"/cost", "/status"}));
  }
  release();
  send(InputEvent::exit());
  finish();
  EXPECT_EQ(state->started, (std::vector<std::string>{"long", "after"}));
}

TEST_F(DispatchTest, ACommandThatAsksForATurnGetsOneOnTheRunnerThread) {
  start();
  send(InputEvent::submit("long"));
  wait_started(1);
  send(InputEvent::submit("/skills"));
  send(InputEvent::submit("/cost"));
  send(InputEvent::submit("queued"));
  sync();
  release();
  // After the running turn: /skills, whose turn runs before /cost and the
  // queued line.
  wait_started(2);
  {
    std::lock_guard lock(state->mu);
    // The requested turn is still held here, so "/cost" must not have run yet.
    EXPECT_EQ(state->commands, (std::vector<std::string>{"/skills"}));
  }
  release();
  wait_started(3);
  {
    std::lock_guard lock(state->mu);
    EXPECT_EQ(state->commands, (std::vector<std::string>{"/skills", "/cost"}));
  }
  release();
  send(InputEvent::exit());
  finish();
  // The requested prompt is not merged with the line already queued; each gets a turn of its own.
  EXPECT_EQ(state->started, (std::vector<std::string>{"long", "the skill's prompt", "queued"}));
}

TEST_F(DispatchTest, AFailedTurnIsShownInRedAndQueuedWorkStillStarts) {
  int calls = 0;
  state->turn = [&](const std::string& line) -> std::expected<void, std::string> {
    if (calls++ == 0) {
      // Hold the first turn until the second line is queued.
      std::unique_lock lock(state->mu);
      state->cv.wait_for(lock, 5s, [&] { return state->releases > 0; });
      // A custom turn skips the usual waiting in run_turn(), so it has to use up its release by
      // hand.
      --state->releases;
      return std::unexpected(std::string("boom"));
    }
    EXPECT_EQ(line, "next");
    return {};
  };
  start();
  send(InputEvent::submit("fails"));
  wait_started(1);
  send(InputEvent::submit("next"));
  sync();
  release();
  wait_started(2);
  wait_state([](const auto& s) { return s.ended.size() == 2; }, "both turns ended");
  // The error text comes out wrapped in the red colour code and a reset, as one output line that
  // must match exactly.
  wait_output("\x1b[31mboom\x1b[0m");
  send(InputEvent::exit());
  finish();
}

}  // namespace
}  // namespace velq
