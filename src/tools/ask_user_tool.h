// AskUserQuestion as a plain console dialogue: each question printed with
// its numbered options, one answer line read per question. Only a host that
// owns a console installs one (one-shot runs and the line REPL); everywhere
// else (mcp serve, protocol servers) the tool fails with "no one is
// available to answer: QUESTION" and never writes into or reads from a
// protocol stream. Input at its end answers nothing either: that question
// fails the same way.
#pragma once

#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_handlers.h"

namespace tools {

struct QuestionConsole {
  // Writes and flushes; the system's text on failure.
  std::function<std::expected<void, std::string>(std::string_view)> write;
  // One line (its line break included, if any); nothing at end of input.
  std::function<std::expected<std::optional<std::string>, std::string>()> read_line;
};

// A console over two C streams (which must outlive it).
QuestionConsole stdio_question_console(std::FILE* in, std::FILE* out);

// The legacy shape (question + option strings) as item "q1"; the structured
// list unchanged. "question or questions is required" when neither is usable.
std::expected<std::vector<AskUserQuestionItem>, std::string> normalize_ask_user_question_input(
    const AskUserQuestionInput& input);

ToolResult run_ask_user_question(QuestionConsole& console, const AskUserQuestionInput& input);

// One option as an answer picks it.
struct ChoiceOption {
  std::string label;
  std::string value;
};

// The options a yes/no question without options of its own offers.
std::vector<ChoiceOption> yes_no_options();

// What a typed answer picks: an option's number, label or value; for a
// multi-select question several of them, separated by commas or blanks
// (their values joined by ",", their labels by ", "); for a yes/no
// question also y or n. Anything else is the typed text itself, with no
// label when it is empty.
struct PickedAnswer {
  std::string value;
  std::optional<std::string> label;
};
PickedAnswer pick_answer(const std::vector<ChoiceOption>& options, bool multi_select, bool yes_no,
                         std::string_view typed);

// The AskUserQuestion slot of `handlers`: a dialogue on `console` (the
// session's, whose table it is; one question at a time), or the
// "no one is available to answer" without one.
void install_ask_user_question(ToolHandlers& handlers, std::optional<QuestionConsole> console = std::nullopt);

}  // namespace tools
