// The full-screen REPL's dispatch: the main thread's side of the interface.
// It receives the interface's input events, carries out slash commands,
// runs each turn on a "repl-runner" thread, keeps the lines typed while a
// turn runs in an input queue, delivers answers to the question a turn asks,
// aborts turns on request and saves the session when the user leaves.
//
// The loop itself (run_fullscreen_dispatch_loop) never touches the terminal
// and never ends the process, so it runs in tests over plain channels and a
// stand-in session; run_repl_fullscreen_dispatch wires it to the interface
// and the live session, and returns once the user left.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/session/command_context.h"
#include "cli/session/session_controller.h"
#include "cli/session/prompters.h"
#include "cli/term/input_queue.h"
#include "cli/term/repl_ui.h"
#include "commands/slash_command.h"
#include "runtime/conversation/hooks.h"
#include "support/channel.h"

namespace velq {

// Queue-mode bits of the shared cell: 0 off, 1 queue, 2 interrupt, 3 both.
inline constexpr std::uint8_t kQueueModeQueue = 1;
inline constexpr std::uint8_t kQueueModeInterrupt = 2;
std::uint8_t queue_mode_bits(input_queue::QueueMode mode);

inline constexpr std::string_view kTurnRunningNote =
    "\x1b[2m(a turn is running; set VELLOQ_INTERRUPT_QUEUE_MODE=queue to queue instead)\x1b[0m";
inline constexpr std::string_view kNoQuestionNote = "\x1b[2m(no question is waiting for an answer)\x1b[0m";

struct QueuedInput {
  std::string text;
  bool interrupting = false;
  bool operator==(const QueuedInput&) const = default;
};

// The lines typed while a turn runs. Thread-safe.
class InputQueue {
 public:
  enum class Outcome { Dropped, Queued, Interrupts };
  // Files a line by queue mode: off drops it; queue appends it; interrupt
  // replaces everything with it; both puts it in front. Interrupts: the
  // caller aborts the running turn.
  Outcome push(std::string line, std::uint8_t mode);
  // The next turn's prompt: an interrupting front item alone, else the run
  // of unflagged items up to the first flagged one, joined with "\n\n".
  std::optional<std::string> take_next();
  std::vector<QueuedInput> items() const;

 private:
  mutable std::mutex mutex_;
  std::deque<QueuedInput> items_;
};

// What the dispatch needs of the session. Every call is made with the
// session lock held; run_turn on the runner thread.
class DispatchSession {
 public:
  virtual ~DispatchSession() = default;
  virtual std::expected<void, std::string> run_turn(const std::string& line) = 0;
  // True when the session changed and must be saved.
  virtual std::expected<bool, std::string> handle_command(const commands::SlashCommand& command) = 0;
  // The whole session file, after a command changed the session.
  virtual std::expected<void, std::string> persist() = 0;
  // Only what appending could not record (at the end of the REPL).
  virtual std::expected<void, std::string> save_if_changed() { return persist(); }
  // The prompt of a turn the last command asked for (a skill's /skills
  // invocation); the dispatch starts it as it starts a typed line's turn.
  virtual std::optional<std::string> take_turn_request() { return std::nullopt; }
};

// The session behind the lock shared by the dispatch and the turn thread,
// which holds it for the whole turn.
struct SharedSession {
  std::mutex lock;
  std::unique_ptr<DispatchSession> session;
};

// Carries one message when a turn has ended.
using DoneChannel = support::BoundedChannel<bool>;

// Drops the sender of a waiting question, so its prompter reports the
// question as cancelled. Nothing when no question waits.
void cancel_pending_question_answer(const PendingAnswerSlot& slot);

// Starts the "repl-runner" thread of one turn: resets the abort signal,
// takes the session lock, runs the turn, shows its failure as a red line
// and sends the done message. A thread that cannot be started stops the
// process with "spawn repl-runner thread".
std::thread spawn_fullscreen_turn(std::shared_ptr<SharedSession> session, runtime::hooks::HookAbortSignal abort,
                                  std::string line, repl_ui::OutputSender output, std::shared_ptr<DoneChannel> done);

struct DispatchContext {
  std::shared_ptr<repl_ui::InputEventChannel> input_events;
  repl_ui::OutputSender output;
  repl_ui::UiCommandSender commands;
  runtime::hooks::HookAbortSignal abort;
  std::shared_ptr<QueueModeCell> queue_mode;
  PendingAnswerSlot pending_answer;
  std::shared_ptr<SharedSession> session;
};

enum class DispatchEnd { Exit, InterfaceClosed };

// Handles input events until an exit request or the end of the input
// channel. On the way out the running turn is aborted and joined and the
// session saved (a failed first save is shown; the closing save's result is
// ignored). Slash commands typed while a turn runs are carried out once it
// has ended, before queued input starts, so the dispatch never waits for
// the session lock while a turn may be waiting for an answer.
DispatchEnd run_fullscreen_dispatch_loop(const DispatchContext& ctx);

// The full-screen REPL for a live session: starts the interface, runs the
// loop and records the session-end telemetry; the command line then exits
// with status 0.
void run_repl_fullscreen_dispatch(std::unique_ptr<SessionController> live, input_queue::QueueMode mode);

// The REPL a queue mode asks for: the line-editor loop for off, or when
// standard input or output is not a terminal (its result returned); the
// full-screen dispatch otherwise (always succeeds).
std::expected<void, std::string> run_repl_for_mode(std::unique_ptr<SessionController> live, input_queue::QueueMode mode);

}  // namespace velq
