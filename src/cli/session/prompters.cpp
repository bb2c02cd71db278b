/*
 * Turns what a user types or picks during a turn into permission decisions and question answers,
 * and formats hook progress lines. On a plain terminal, a request goes through PromptIo: the box
 * is written, the menu is read, and the choice becomes an allow or a deny. In the full-screen
 * interface the prompter puts an AnswerSender in the shared pending slot, sends a view, and blocks
 * on a one-slot channel until that sender answers or is dropped. A dropped sender closes the
 * channel, which the waiting side reports as a cancellation.
 */
#include "cli/session/prompters.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "cli/render/permission_box.h"
#include "cli/term/handover.h"
#include "cli/term/menu.h"
#include "cli/term/stdin_lines.h"
#include "support/text.h"
#include "tools/ask_user_tool.h"

namespace velq {

namespace {

using runtime::permissions::PermissionPromptDecision;

// The first escape dims the text and the last one resets it, so output printed after the hint is
// not dimmed too.
constexpr std::string_view kPermissionAnswerHint =
    "\x1b[2m(answer 1, y or /approve to allow once; 2, n or /deny to deny)\x1b[0m";

std::string denied_by_user(const std::string& tool) { return runtime::permissions::user_denial(tool); }

// Makes typed answers comparable with the lower-case word lists: " /Approve " becomes "/approve".
// Letters outside ASCII keep their case.
std::string lower_ascii_trimmed(std::string_view text) {
  return support::text::to_ascii_lower(support::text::trim_unicode_ws(text));
}

}  // namespace

PromptIo PromptIo::from_process(std::FILE* out) {
  PromptIo io;
  io.stdin_is_terminal = ::isatty(STDIN_FILENO) == 1;
  // Only stdout itself is swapped for stderr. Another stream passed by the caller is kept,
  // terminal or not.
  if (out == stdout && ::isatty(STDOUT_FILENO) != 1) out = stderr;
  io.write = [out](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  };
  // The turn raised it: keys typed before it was drawn are not an answer.
  io.select = [] {
    // No answer is preselected: a stray Enter approves nothing.
    term::MenuSpec spec;
    spec.prompt = "Approve this tool call?";
    spec.hint = "(y or 1 allows once; n, 2 or Esc denies; arrows then Enter choose)";
    // The order matters: the dialogue keys below name items by index, and decide() takes index 0
    // as the approval.
    spec.items = {"Allow once", "Deny"};
    spec.nothing_preselected = true;
    return term::select_on_terminal(std::move(spec),
                                    term::DialogueKeys{true, {{"y", 0}, {"1", 0}, {"n", 1}, {"2", 1}}});
  };
  return io;
}

// Index 0 from the menu is the one result that allows. No terminal on standard input, a menu
// error, a cancelled menu and any other index end in a denial.
PermissionPromptDecision CliPermissionPrompter::decide(const runtime::permissions::PermissionRequest& request) {
  // Piped or redirected input is data, never a person's answer.
  if (!io_.stdin_is_terminal) return PermissionPromptDecision::deny(runtime::permissions::unattended_refusal(request));
  // The box, the menu and the answer belong to the prompt: the turn's
  // spinner line goes before the box and stays off until the answer.
  term::Handover handover;
  io_.write("\n");
  std::optional<std::string_view> reason;
  if (request.reason) reason = *request.reason;
  io_.write(cli::format::format_permission_prompt_box(request.tool_name, request.input,
                                                      runtime::permissions::to_string(request.current_mode),
                                                      runtime::permissions::to_string(request.required_mode), reason) +
            "\n");
  auto chosen = io_.select();
  // The result has two layers: an error means the menu itself failed and its text goes into the
  // denial, while an empty choice means the user cancelled and counts as a plain no.
  if (!chosen) return PermissionPromptDecision::deny("permission approval failed: " + chosen.error());
  if (*chosen && **chosen == 0) return PermissionPromptDecision::allow();
  return PermissionPromptDecision::deny(denied_by_user(request.tool_name));
}

// The whole text must equal a listed word, so "yes please" gives none. Digits are not listed: "1"
// gives none here, and the full-screen prompter resolves numbers through choose_question_option
// first.
std::optional<bool> permission_answer(std::string_view text) {
  static constexpr std::string_view kAllow[] = {"y", "yes", "allow", "allow once", "/approve", "/yes", "/y"};
  static constexpr std::string_view kDeny[] = {"n", "no", "deny", "/deny", "/no", "/n"};
  auto answer = lower_ascii_trimmed(text);
  for (auto word : kAllow)
    if (answer == word) return true;
  for (auto word : kDeny)
    if (answer == word) return false;
  return std::nullopt;
}

// Wraps the stdio console's two functions so that they share one terminal hold. The hold sits
// behind a shared pointer because both closures, and any copies of them, must see the same one.
tools::QuestionConsole terminal_question_console(std::FILE* out) {
  auto console = tools::stdio_question_console(stdin, out);
  // One hold on the terminal from a question's first line to the end of its
  // answer, so that nothing (the turn's spinner) redraws over the question
  // or the answer being typed.
  auto hold = std::make_shared<std::optional<term::Handover>>();
  console.write = [write = std::move(console.write), hold](std::string_view text) {
    // Taken only when none is held, so a question written in several pieces keeps the hold of its
    // first piece.
    if (!*hold) hold->emplace();
    auto written = write(text);
    // A failed write ends the dialogue: no answer will be read.
    if (!written) hold->reset();
    return written;
  };
  console.read_line = [read = std::move(console.read_line), hold] {
    // Covers a read that no write came before.
    if (!*hold) hold->emplace();
    // On a terminal the answer is read raw after the guard, so keys typed
    // before the question was drawn stay type-ahead and Ctrl-C cancels the
    // turn; piped answers are the shared reader's lines.
    auto line = term::stdio_terminal().is_terminal() ? term::read_dialogue_answer("question prompt cancelled") : read();
    // Released whether the read gave a line or not; the next question's first write takes a new
    // hold.
    hold->reset();
    return line;
  };
  return console;
}

PermissionPromptDecision AutoDenyPermissionPrompter::decide(const runtime::permissions::PermissionRequest& request) {
  // Nobody is asked here, as anywhere else a question has no one to answer
  // it: the same text, naming what would allow the call.
  return PermissionPromptDecision::deny(runtime::permissions::unattended_refusal(request));
}

// A started hook with label L, tool T and command C gives "[hook L] T: C"; a denied one gives
// "[hook DENIED L] T: C". The plugin suffix appears only when the event carries a source.
std::string format_hook_progress_line(const runtime::hooks::HookProgressEvent& event) {
  using runtime::hooks::HookProgressKind;
  std::string_view head;
  switch (event.kind) {
    case HookProgressKind::Started: head = "[hook "; break;
    case HookProgressKind::Completed: head = "[hook done "; break;
    case HookProgressKind::Denied: head = "[hook DENIED "; break;
    case HookProgressKind::Failed: head = "[hook FAILED "; break;
    case HookProgressKind::Cancelled: head = "[hook cancelled "; break;
  }
  std::string line(head);
  line += runtime::hooks::hook_event_label(event.event);
  line += "] " + event.tool_name + ": " + event.command;
  if (event.source) line += " (Velloq plugin " + *event.source + ")";
  return line;
}

void CliHookProgressReporter::on_event(const runtime::hooks::HookProgressEvent& event) {
  // The callback gets the line without a line feed, while the stderr path below adds one and
  // writes both in a single call.
  if (line_) return line_(format_hook_progress_line(event));
  auto line = format_hook_progress_line(event) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// ---- full-screen REPL ----

AnswerSender& AnswerSender::operator=(AnswerSender&& other) noexcept {
  // Without this check a self-move would close the channel the sender is meant to keep.
  if (this != &other) {
    // The channel being replaced is closed first, so a prompter still waiting on it wakes with a
    // cancellation.
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

AnswerSender::~AnswerSender() {
  // The pointer is null after a move or a send, so only a sender that still owns its channel
  // closes it here.
  if (channel_) channel_->close();
}

// Works once: the channel is released at the end, so a second call returns false.
bool AnswerSender::send(std::string answer) {
  if (!channel_) return false;
  // The answer must be in the slot before the close below, so the prompter receives it and not a
  // cancellation.
  bool sent = channel_->try_send(std::move(answer)) == support::TrySendResult::sent;
  channel_->close();
  channel_.reset();
  return sent;
}

namespace {

// Accepts digits after one optional "+": "+2" gives 2 and "007" gives 7, while "+", "-1" and "1.5"
// give none.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, a next digit of 5
    // still fits the 64-bit maximum, but 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Expects text already trimmed by the caller. Labels and values are compared exactly, case
// included.
std::optional<std::size_t> choose_question_option(const std::string& trimmed,
                                                  const std::vector<runtime::permissions::QuestionOption>& options) {
  if (options.empty()) return std::nullopt;
  // Text that parses as a number is only ever a position: with three options "2" gives index 1,
  // and "7" gives none even if an option is labelled "7". Digits too large for 64 bits do not
  // parse and are compared as text.
  if (auto k = parse_decimal(trimmed)) {
    if (*k >= 1 && *k <= options.size()) return static_cast<std::size_t>(*k - 1);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i].label == trimmed || options[i].value == trimmed) return i;
  }
  return std::nullopt;
}

// Registers the sender, shows the view, then blocks. The sender goes in first so that an answer
// given as soon as the view appears finds it.
std::expected<std::string, std::string> ask_in_question_view(const repl_ui::UiCommandSender& ui_commands,
                                                             const PendingAnswerSlot& pending_answer,
                                                             repl_ui::QuestionPromptView view) {
  auto channel = std::make_shared<AnswerChannel>(1);
  {
    // The lock ends with this block. Holding it during the wait would keep the dispatch from
    // taking the sender out, and the answer could never arrive.
    std::lock_guard lock(pending_answer->mutex);
    // Replacing a waiting sender would destroy it and so cancel the earlier question; the new
    // question is refused instead.
    if (pending_answer->sender) return std::unexpected(std::string("question prompt already pending"));
    pending_answer->sender.emplace(channel);
  }
  (void)ui_commands.send(repl_ui::UiCommand::show_question(std::move(view)));
  auto answer = channel->recv();
  // Nothing received means the sender was dropped without an answer.
  if (!answer) {
    ui_commands.clear_question();
    return std::unexpected(std::string("question prompt cancelled"));
  }
  // The view stays up on success, so the caller must clear it or show the next question over it.
  return std::move(*answer);
}

// Asks the fields one at a time, in order, and returns one answer per field. An empty request
// gives an empty list.
std::expected<std::vector<runtime::permissions::QuestionPromptAnswer>, std::string> FullscreenQuestionPrompter::ask(
    const runtime::permissions::QuestionPromptRequest& request) {
  std::vector<runtime::permissions::QuestionPromptAnswer> answers;
  const std::size_t total = request.fields.size();
  for (std::size_t i = 0; i < total; ++i) {
    const auto& field = request.fields[i];
    repl_ui::QuestionPromptView view;
    view.prompt = field.prompt;
    for (const auto& option : field.options)
      view.options.push_back({option.label, option.value, option.description, option.recommended});
    // A yes/no question offers its two answers.
    const bool yes_no = field.kind == runtime::permissions::QuestionKind::Boolean;
    std::vector<tools::ChoiceOption> choices;
    for (const auto& option : field.options) choices.push_back({option.label, option.value});
    // The two default answers go into both lists in the same order, so what the user sees matches
    // what pick_answer chooses from. A boolean field with options of its own keeps those.
    if (choices.empty() && yes_no) {
      choices = tools::yes_no_options();
      for (const auto& c : choices) view.options.push_back({c.label, c.value, std::nullopt, false});
    }
    view.multi_select = field.kind == runtime::permissions::QuestionKind::MultiSelect;
    view.title = request.title;
    view.description = request.description;
    view.custom_input_hint = field.custom_input_hint;
    view.allow_custom_input = field.allow_custom_input;
    view.index = i;
    view.total = total;
    auto text = ask_in_question_view(ui_commands_, pending_answer_, std::move(view));
    // One cancelled or refused question ends the whole request, and the answers gathered so far
    // are dropped.
    if (!text) return std::unexpected(text.error());
    auto picked =
        tools::pick_answer(choices, field.kind == runtime::permissions::QuestionKind::MultiSelect, yes_no, *text);
    answers.push_back({field.id, std::move(picked.value), std::move(picked.label)});
  }
  // Cleared once after the last field, so each question replaces the one before it.
  ui_commands_.clear_question();
  return answers;
}

// Repeats the question until the answer is understood, cancelled or fails. Each pass builds a
// fresh view and channel, since the view was moved away and a sender serves one answer.
PermissionPromptDecision FullscreenPermissionPrompter::decide(const runtime::permissions::PermissionRequest& request) {
  std::optional<std::string_view> reason;
  if (request.reason) reason = *request.reason;
  output_.println("");
  output_.println(cli::format::format_permission_prompt_box(request.tool_name, request.input,
                                                            runtime::permissions::to_string(request.current_mode),
                                                            runtime::permissions::to_string(request.required_mode),
                                                            reason));
  // "Allow once" must stay first: index 0 is read as the approval below.
  const std::vector<runtime::permissions::QuestionOption> options = {{"Allow once", "allow", std::nullopt, false},
                                                                      {"Deny", "deny", std::nullopt, false}};
  for (;;) {
    repl_ui::QuestionPromptView view;
    view.prompt = "Approve this tool call? (1 or y allows once, 2 or n denies)";
    for (const auto& option : options) view.options.push_back({option.label, option.value, std::nullopt, false});
    view.total = 1;
    // A bare Enter answers nothing: the choice is the user's, never a default.
    view.nothing_preselected = true;
    auto text = ask_in_question_view(ui_commands_, pending_answer_, std::move(view));
    // Cancellation is recognised by its exact text, so this string must match the one
    // ask_in_question_view returns.
    if (!text) {
      // A cancelled question is the menu's Esc: the user said no.
      if (text.error() == "question prompt cancelled")
        return PermissionPromptDecision::deny(denied_by_user(request.tool_name));
      return PermissionPromptDecision::deny("permission approval failed: " + text.error());
    }
    std::string trimmed(support::text::trim_unicode_ws(*text));
    std::optional<bool> allow;
    // Options are tried first, then the word lists. "2" gives index 1 and denies; "YES" matches no
    // label but permission_answer allows it; "3" matches neither, so the hint is printed and the
    // question repeated.
    if (auto chosen = choose_question_option(trimmed, options)) {
      allow = *chosen == 0;
    } else {
      allow = permission_answer(trimmed);
    }
    if (allow) {
      ui_commands_.clear_question();
      if (*allow) return PermissionPromptDecision::allow();
      return PermissionPromptDecision::deny(denied_by_user(request.tool_name));
    }
    // Anything else is asked again rather than taken as a no.
    output_.println(std::string(kPermissionAnswerHint));
  }
}

std::expected<std::optional<std::size_t>, std::string> select_menu_on_terminal(const std::string& prompt,
                                                                                const std::vector<std::string>& items,
                                                                                std::size_t preselected,
                                                                                const term::DialogueKeys& dialogue) {
  // The menu fields are filled by position, so reordering the members of MenuSpec would change
  // what this line means.
  return term::select_on_terminal({prompt, items, preselected, false}, dialogue);
}

}  // namespace velq
