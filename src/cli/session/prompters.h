// The command line's answers to the engine's questions during a turn: the
// terminal permission prompt, the auto-deny prompter of compact one-shot
// turns without a terminal, the full-screen REPL's question and permission
// prompters, and the hook progress lines.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cli/term/menu.h"
#include "cli/term/repl_ui.h"
#include "runtime/conversation/hooks.h"
#include "runtime/conversation/permissions.h"
#include "runtime/conversation/question_prompter.h"
#include "support/channel.h"
#include "tools/ask_user_tool.h"

namespace velq {

// Where a permission prompt talks: the menu on a terminal. Without a
// terminal on standard input nobody is asked: piped or redirected input is
// data, never an approval. Injected so the decision rules can be exercised
// without one.
struct PromptIo {
  bool stdin_is_terminal = false;
  // Writes (and flushes) the box and the question.
  std::function<void(const std::string&)> write;
  // The "Allow once" / "Deny" menu: the chosen index, none when cancelled.
  std::function<std::expected<std::optional<std::size_t>, std::string>()> select;

  // Writes on `out` (standard error under JSON output, or when standard
  // output is no terminal, so a question never lands in a result or a
  // file); the menu reads the terminal after the keyboard was handed over.
  static PromptIo from_process(std::FILE* out = stdout);
};

// What a typed answer to the permission question means: allow for "y",
// "yes", "allow", "allow once" and /approve with its aliases /yes and /y;
// deny for "n", "no", "deny" and /deny with /no and /n (ASCII case and
// surrounding blanks ignored); none for anything else.
std::optional<bool> permission_answer(std::string_view text);

class CliPermissionPrompter final : public runtime::permissions::PermissionPrompter {
 public:
  explicit CliPermissionPrompter(runtime::permissions::PermissionMode mode, PromptIo io = PromptIo::from_process())
      : mode_(mode), io_(std::move(io)) {}
  runtime::permissions::PermissionPromptDecision decide(const runtime::permissions::PermissionRequest& request) override;

 private:
  runtime::permissions::PermissionMode mode_;
  PromptIo io_;
};

// The AskUserQuestion console of a host that owns the terminal: the
// questions on `out`, each answer a line of the shared standard-input reader
// read after the keyboard was handed over.
tools::QuestionConsole terminal_question_console(std::FILE* out);

class AutoDenyPermissionPrompter final : public runtime::permissions::PermissionPrompter {
 public:
  runtime::permissions::PermissionPromptDecision decide(const runtime::permissions::PermissionRequest& request) override;
};

// Hook progress lines on standard error, or as whole lines through `line`
// (the full-screen interface's output channel).
class CliHookProgressReporter final : public runtime::hooks::HookProgressReporter {
 public:
  CliHookProgressReporter() = default;
  explicit CliHookProgressReporter(std::function<void(const std::string&)> line) : line_(std::move(line)) {}
  void on_event(const runtime::hooks::HookProgressEvent& event) override;

 private:
  std::function<void(const std::string&)> line_;
};

// The line for one hook event, without its line feed.
std::string format_hook_progress_line(const runtime::hooks::HookProgressEvent& event);

// ---- full-screen REPL ----

// The one-slot channel an answer to the shown question comes back on.
using AnswerChannel = support::BoundedChannel<std::string>;

// The sending end of an answer channel. Dropping it (or send) closes the
// channel, so a prompter waiting on the other end never waits for a second
// answer and sees a cancellation when no answer was sent.
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
  AnswerSender(AnswerSender&& other) noexcept : channel_(std::move(other.channel_)) {}
  AnswerSender& operator=(AnswerSender&& other) noexcept;
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  ~AnswerSender();
  // False when the prompter has stopped waiting.
  bool send(std::string answer);

 private:
  std::shared_ptr<AnswerChannel> channel_;
};

// Shared by the turn's prompters, which put a sender here while they wait
// for an answer, and the dispatch, which takes it out to answer or to cancel.
struct PendingAnswer {
  std::mutex mutex;
  std::optional<AnswerSender> sender;
};
using PendingAnswerSlot = std::shared_ptr<PendingAnswer>;

// The option a typed answer chooses: a decimal number k (an optional "+",
// no sign otherwise, fitting 64 bits) picks option k counted from 1;
// otherwise the first option whose label or value equals the text. None when
// nothing matches.
std::optional<std::size_t> choose_question_option(const std::string& trimmed,
                                                  const std::vector<runtime::permissions::QuestionOption>& options);

// Questions shown in the interface's question view; each answer comes back
// through the pending-answer slot.
class FullscreenQuestionPrompter final : public runtime::permissions::QuestionPrompter {
 public:
  FullscreenQuestionPrompter(repl_ui::UiCommandSender ui_commands, PendingAnswerSlot pending_answer)
      : ui_commands_(std::move(ui_commands)), pending_answer_(std::move(pending_answer)) {}
  std::expected<std::vector<runtime::permissions::QuestionPromptAnswer>, std::string> ask(
      const runtime::permissions::QuestionPromptRequest& request) override;

 private:
  repl_ui::UiCommandSender ui_commands_;
  PendingAnswerSlot pending_answer_;
};

// The permission request of a full-screen turn: the interface owns the
// keyboard, so the box goes to the output area and the "Allow once" /
// "Deny" choice to the question view instead of a terminal menu.
class FullscreenPermissionPrompter final : public runtime::permissions::PermissionPrompter {
 public:
  FullscreenPermissionPrompter(repl_ui::OutputSender output, repl_ui::UiCommandSender ui_commands,
                               PendingAnswerSlot pending_answer)
      : output_(std::move(output)), ui_commands_(std::move(ui_commands)), pending_answer_(std::move(pending_answer)) {}
  runtime::permissions::PermissionPromptDecision decide(const runtime::permissions::PermissionRequest& request) override;

 private:
  repl_ui::OutputSender output_;
  repl_ui::UiCommandSender ui_commands_;
  PendingAnswerSlot pending_answer_;
};

// Shows `view` and waits for its answer: the text, or "question prompt
// already pending" / "question prompt cancelled". Clears the view only on
// cancellation.
std::expected<std::string, std::string> ask_in_question_view(const repl_ui::UiCommandSender& ui_commands,
                                                             const PendingAnswerSlot& pending_answer,
                                                             repl_ui::QuestionPromptView view);

// The terminal menu: arrow keys (or k and j) move, Enter chooses, Esc, q or
// Ctrl-C cancels. It takes the keyboard through a term::Handover.
std::expected<std::optional<std::size_t>, std::string> select_menu_on_terminal(const std::string& prompt,
                                                                                const std::vector<std::string>& items,
                                                                                std::size_t preselected,
                                                                                const term::DialogueKeys& dialogue = {});

}  // namespace velq
