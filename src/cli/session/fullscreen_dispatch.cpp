#include "cli/session/fullscreen_dispatch.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "cli/session/banner.h"
#include "cli/session/repl_loop.h"
#include "cli/session/session_handlers.h"
#include "cli/session/slash_dispatch.h"
#include "cli/session/turn.h"
#include "cli/term/child_stderr.h"
#include "support/text.h"

namespace velq {

namespace {

constexpr auto kBusyWait = std::chrono::milliseconds(100);

std::string red(const std::string& message) { return "\x1b[31m" + message + "\x1b[0m"; }

// The live session as the dispatch sees it: turns go to the interface; the
// session commands' memory lives as long as the REPL.
class LiveDispatchSession final : public DispatchSession {
 public:
  // Commands see the shared queue mode and leave the turns they start for
  // the dispatch.
  LiveDispatchSession(std::unique_ptr<SessionController> live, FullscreenIo io,
                      std::shared_ptr<QueueModeCell> queue_mode)
      : live_(std::move(live)), io_(std::move(io)) {
    commands_.queue_mode = std::move(queue_mode);
    commands_.defer_turns = true;
  }
  std::expected<void, std::string> run_turn(const std::string& line) override {
    // Recorded before the turn, as the line REPL does: /history and the
    // next session's Up find it.
    record_prompt_history(*live_, commands_, std::string(support::text::trim_unicode_ws(line)));
    auto result = run_turn_fullscreen(*live_, line, io_);
    show_mode();
    return result;
  }
  std::expected<bool, std::string> handle_command(const commands::SlashCommand& command) override {
    auto result = handle_repl_command(*live_, commands_, command);
    show_mode();
    return result;
  }
  std::expected<void, std::string> persist() override { return live_->persist_session(); }
  std::expected<void, std::string> save_if_changed() override { return live_->save_if_changed(); }
  std::optional<std::string> take_turn_request() override {
    return std::exchange(commands_.turn_request, std::nullopt);
  }
  std::unique_ptr<SessionController> release() { return std::move(live_); }

 private:
  // The footer names the mode in force after whatever may have changed it
  // (/permissions, a plan-mode tool of the turn).
  void show_mode() const {
    (void)io_.commands.send(
        repl_ui::UiCommand::set_permission_mode(std::string(runtime::permissions::to_string(live_->config().permission_mode))));
  }

  std::unique_ptr<SessionController> live_;
  FullscreenIo io_;
  CommandContext commands_;
};

}  // namespace

std::uint8_t queue_mode_bits(input_queue::QueueMode mode) {
  switch (mode.value()) {
    case input_queue::QueueMode::Off: return 0;
    case input_queue::QueueMode::Queue: return kQueueModeQueue;
    case input_queue::QueueMode::Interrupt: return kQueueModeInterrupt;
    case input_queue::QueueMode::Both: return kQueueModeQueue | kQueueModeInterrupt;
  }
  return kQueueModeQueue;
}

// ---- input queue ----

InputQueue::Outcome InputQueue::push(std::string line, std::uint8_t mode) {
  std::lock_guard lock(mutex_);
  switch (mode & (kQueueModeQueue | kQueueModeInterrupt)) {
    case 0: return Outcome::Dropped;
    case kQueueModeQueue: items_.push_back({std::move(line), false}); return Outcome::Queued;
    case kQueueModeInterrupt:
      items_.clear();
      items_.push_back({std::move(line), true});
      return Outcome::Interrupts;
    default: items_.push_front({std::move(line), true}); return Outcome::Interrupts;
  }
}

std::optional<std::string> InputQueue::take_next() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  QueuedInput front = std::move(items_.front());
  items_.pop_front();
  if (front.interrupting) return std::move(front.text);
  std::string prompt = std::move(front.text);
  while (!items_.empty() && !items_.front().interrupting) {
    prompt += "\n\n";
    prompt += items_.front().text;
    items_.pop_front();
  }
  return prompt;
}

std::vector<QueuedInput> InputQueue::items() const {
  std::lock_guard lock(mutex_);
  return {items_.begin(), items_.end()};
}

// ---- turn thread ----

void cancel_pending_question_answer(const PendingAnswerSlot& slot) {
  std::optional<AnswerSender> sender;
  {
    std::lock_guard lock(slot->mutex);
    sender = std::move(slot->sender);
    slot->sender.reset();
  }
  // `sender` is dropped here, outside the lock: the prompter sees the close.
}

std::thread spawn_fullscreen_turn(std::shared_ptr<SharedSession> session, runtime::hooks::HookAbortSignal abort,
                                  std::string line, repl_ui::OutputSender output, std::shared_ptr<DoneChannel> done) {
  try {
    return std::thread([session = std::move(session), abort = std::move(abort), line = std::move(line),
                        output = std::move(output), done = std::move(done)]() mutable {
      pthread_setname_np(pthread_self(), "repl-runner");
      abort.reset();
      std::unique_lock lock(session->lock);
      std::expected<void, std::string> result;
      try {
        result = session->session->run_turn(line);
      } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
      } catch (...) {
        result = std::unexpected(std::string("the turn stopped unexpectedly"));
      }
      if (!result) output.println(red(result.error()));
      (void)done->send(true);
      lock.unlock();
    });
  } catch (const std::system_error&) {
    std::fputs("spawn repl-runner thread\n", stderr);
    std::abort();
  }
}

// ---- dispatch loop ----

namespace {

class Dispatch {
 public:
  explicit Dispatch(const DispatchContext& ctx) : ctx_(ctx), done_(std::make_shared<DoneChannel>(1)) {}

  DispatchEnd run() {
    for (;;) {
      std::optional<repl_ui::InputEvent> event;
      if (!running_) {
        event = ctx_.input_events->recv();
      } else {
        // Checked before every wait, so a steady stream of events cannot
        // hold back the next queued turn.
        if (done_->try_recv()) {
          after_turn();
          continue;
        }
        event = ctx_.input_events->recv_for(kBusyWait);
        if (!event && !ctx_.input_events->is_finished()) continue;
      }
      if (!event) {
        cancel_question();
        stop_turn();
        closing_save();
        return DispatchEnd::InterfaceClosed;
      }
      switch (event->kind) {
        case repl_ui::InputEvent::Kind::Submit:
          if (submit(event->text)) return leave();
          break;
        case repl_ui::InputEvent::Kind::Answer: answer(std::move(event->text)); break;
        case repl_ui::InputEvent::Kind::Interrupt:
          cancel_question();
          if (running_) ctx_.abort.abort();
          break;
        case repl_ui::InputEvent::Kind::Exit: return leave();
      }
    }
  }

 private:
  // True when the line asks to leave.
  bool submit(const std::string& line) {
    std::string trimmed(support::text::trim_unicode_ws(line));
    if (trimmed == "/exit" || trimmed == "/quit") return true;
    auto parsed = commands::SlashCommand::parse(trimmed);
    if (!parsed) {
      ctx_.output.println(red(parsed.error().message));
    } else if (*parsed) {
      if (running_) {
        deferred_.push_back(std::move(**parsed));
      } else {
        run_command(**parsed);
      }
    } else if (!running_) {
      start_turn(line);
    } else {
      std::uint8_t mode = ctx_.queue_mode ? ctx_.queue_mode->load() : kQueueModeQueue;
      switch (queue_.push(line, mode)) {
        case InputQueue::Outcome::Dropped: ctx_.output.println(kTurnRunningNote); break;
        case InputQueue::Outcome::Queued: break;
        case InputQueue::Outcome::Interrupts: ctx_.abort.abort(); break;
      }
    }
    return false;
  }

  void answer(std::string text) {
    std::optional<AnswerSender> sender;
    {
      std::lock_guard lock(ctx_.pending_answer->mutex);
      sender = std::move(ctx_.pending_answer->sender);
      ctx_.pending_answer->sender.reset();
    }
    if (!sender) {
      ctx_.output.println(kNoQuestionNote);
      return;
    }
    (void)sender->send(std::move(text));
  }

  void run_command(const commands::SlashCommand& command) {
    std::optional<std::string> turn;
    {
      std::lock_guard lock(ctx_.session->lock);
      auto changed = ctx_.session->session->handle_command(command);
      if (!changed) {
        ctx_.output.println(red(changed.error()));
      } else if (*changed) {
        if (auto saved = ctx_.session->session->persist(); !saved) ctx_.output.println(red(saved.error()));
      }
      turn = ctx_.session->session->take_turn_request();
    }
    // On its own thread, as any turn: its questions are answered here.
    if (turn) start_turn(std::move(*turn));
  }

  void start_turn(std::string line) {
    runner_ = spawn_fullscreen_turn(ctx_.session, ctx_.abort, std::move(line), ctx_.output, done_);
    running_ = true;
  }

  void join_turn() {
    if (runner_.joinable()) runner_.join();
    running_ = false;
    // The done message of a turn joined here must not end the next one.
    (void)done_->try_recv();
  }

  void after_turn() {
    join_turn();
    // A command that starts a turn leaves the rest for after that turn.
    while (!deferred_.empty() && !running_) {
      auto command = std::move(deferred_.front());
      deferred_.erase(deferred_.begin());
      run_command(command);
    }
    if (running_) return;
    if (auto next = queue_.take_next()) start_turn(std::move(*next));
  }

  void cancel_question() {
    cancel_pending_question_answer(ctx_.pending_answer);
    (void)ctx_.commands.send(repl_ui::UiCommand::clear_question());
  }

  void stop_turn() {
    if (!running_) return;
    ctx_.abort.abort();
    join_turn();
  }

  DispatchEnd leave() {
    cancel_question();
    stop_turn();
    {
      std::lock_guard lock(ctx_.session->lock);
      if (auto saved = ctx_.session->session->save_if_changed(); !saved) ctx_.output.println(red(saved.error()));
    }
    closing_save();
    return DispatchEnd::Exit;
  }

  void closing_save() {
    std::lock_guard lock(ctx_.session->lock);
    (void)ctx_.session->session->save_if_changed();
  }

  DispatchContext ctx_;
  std::shared_ptr<DoneChannel> done_;
  InputQueue queue_;
  std::vector<commands::SlashCommand> deferred_;
  std::thread runner_;
  bool running_ = false;
};

// The interface ends on the user's exit gesture, when its terminal goes
// away, or when asked to by closing its command channel; it closes its input
// channel as it leaves and that thread is reaped. One still running after a
// short wait is left behind for the process exit.
void end_interface(repl_ui::ReplHandle& handle) {
  handle.commands.close();
  const bool closed = handle.input_events->wait_closed_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (!handle.thread.joinable()) return;
  if (closed) {
    handle.thread.join();
  } else {
    handle.thread.detach();
  }
}

}  // namespace

DispatchEnd run_fullscreen_dispatch_loop(const DispatchContext& ctx) { return Dispatch(ctx).run(); }

void run_repl_fullscreen_dispatch(std::unique_ptr<SessionController> live, input_queue::QueueMode mode) {
  live->set_plan_review(true);
  auto banner = startup_banner(*live);
  std::string mode_label(runtime::permissions::to_string(live->config().permission_mode));
  live->set_watch_abort_keys(false);
  runtime::hooks::HookAbortSignal abort;
  live->set_hook_abort_signal(abort);
  auto queue_mode = std::make_shared<QueueModeCell>(queue_mode_bits(mode));

  auto handle = repl_ui::spawn_repl_ui(mode_label, banner, recalled_prompts(*live));
  // Nothing writes to the terminal while the interface runs: reports,
  // notices and errors of commands go above its live area.
  auto to_output = [out = handle.output](std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    out.println(text);
  };
  live->set_reports(SessionController::Reports{to_output, to_output});
  // So do the lines MCP servers write on their standard error (read by
  // velq, since none of them is given the terminal).
  std::optional<term::ChildStderrRoute> child_stderr;
  child_stderr.emplace([out = handle.output](std::string_view line) { out.println(line); });
  // The menus of slash commands are views of the interface, which owns the
  // keyboard; the command waits for the answer.
  live->set_select_menu(
      [commands = handle.commands](term::MenuSpec spec) -> std::expected<std::optional<std::size_t>, std::string> {
        auto reply = std::make_shared<repl_ui::MenuReplyChannel>(1);
        if (!commands.send(repl_ui::UiCommand::show_menu({std::move(spec), reply})))
          return std::optional<std::size_t>{};
        auto chosen = reply->recv();
        return chosen ? *chosen : std::optional<std::size_t>{};
      });
  // A resumed session shows its conversation first, as the line REPL does.
  if (auto replay = conversation_replay(*live); !replay.empty()) handle.output.println(replay);
  auto pending = std::make_shared<PendingAnswer>();
  auto shared = std::make_shared<SharedSession>();
  shared->session = std::make_unique<LiveDispatchSession>(
      std::move(live), FullscreenIo{handle.output, handle.commands, handle.spinner, pending}, queue_mode);
  auto started = std::chrono::steady_clock::now();

  DispatchContext ctx{handle.input_events, handle.output, handle.commands, abort, queue_mode, pending, shared};
  (void)run_fullscreen_dispatch_loop(ctx);
  ctx.session.reset();

  child_stderr.reset();
  end_interface(handle);
  if (shared.use_count() == 1) {
    auto* session = static_cast<LiveDispatchSession*>(shared->session.get());
    auto owned = session->release();
    owned->record_session_end(std::chrono::steady_clock::now() - started);
    owned.reset();
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

std::expected<void, std::string> run_repl_for_mode(std::unique_ptr<SessionController> live, input_queue::QueueMode mode) {
  // The full-screen interface needs a terminal on both ends; piped input or
  // output gets the line loop, which reads plain lines.
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
  if (mode == input_queue::QueueMode::Off || !terminal) return run_repl_loop(std::move(live));
  run_repl_fullscreen_dispatch(std::move(live), mode);
  return {};
}

}  // namespace velq
