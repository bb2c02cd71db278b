/*
 * Turns questions into console text and typed lines into a JSON answer. The input is first
 * normalized to one list of items; each item is then printed with its options, one line is read,
 * and pick_answer maps that line to a value and an optional label. A failed write or read, or the
 * end of input, ends the whole dialogue with an error, so answers collected before it are not
 * returned. With a console, the installed handler runs the dialogue under a lock; without one it
 * refuses and names the questions.
 */
#include "tools/ask_user_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/conversation/question_prompter.h"
#include "support/text.h"
#include "tools/dispatch.h"

namespace tools {

namespace {

// Must be called straight after the failing call, since a later library call may change errno.
std::string errno_text() { return std::strerror(errno); }

// One dialogue at a time: two would interleave their lines on one console.
// A session's console: one dialogue at a time, whichever of its agents asks.
struct GuardedConsole {
  // Guards the console for the length of a whole dialogue, not for single writes or reads.
  std::mutex mutex;
  QuestionConsole console;
};

// Gives a zero-based index, or nothing when the word matches no option. A number wins over a
// label: if the options are labelled "3" and "1", typing "1" picks the first one. Labels and
// values must match exactly, case included.
std::optional<std::size_t> pick_one(const std::vector<ChoiceOption>& options, bool yes_no, std::string_view word) {
  // The lower bound keeps 0 from wrapping in the subtraction. With three options "3" gives index
  // 2, while "4" falls through to the label comparison.
  if (auto n = support::text::parse_u64_decimal(word); n && *n >= 1 && *n <= options.size())
    return static_cast<std::size_t>(*n - 1);
  for (std::size_t i = 0; i < options.size(); ++i)
    if (options[i].label == word || options[i].value == word) return i;
  // Index 0 is read as yes and index 1 as no, which is the order yes_no_options returns; swapping
  // its entries would turn the answers round.
  if (yes_no && options.size() == 2) {
    const std::string lower = support::text::to_ascii_lower(word);
    if (lower == "y" || lower == "yes") return 0;
    if (lower == "n" || lower == "no") return 1;
  }
  return std::nullopt;
}

}  // namespace

std::vector<ChoiceOption> yes_no_options() { return {{"Yes", "yes"}, {"No", "no"}}; }

PickedAnswer pick_answer(const std::vector<ChoiceOption>& options, bool multi_select, bool yes_no,
                         std::string_view typed) {
  const std::string text(support::text::trim_unicode_ws(typed));
  if (!options.empty() && !text.empty()) {
    // The whole text is tried before it is split, so a label that itself holds blanks or commas
    // can still be picked in a multi-select question.
    if (auto one = pick_one(options, yes_no, text)) return {options[*one].value, options[*one].label};
    if (multi_select) {
      std::vector<std::size_t> picked;
      // One unknown word is enough to drop every pick; the typed text is then returned as a free
      // answer.
      bool all = true;
      std::string word;
      // Ends the current word. Empty words, as between the comma and the blank of "1, 2", are
      // skipped, and an option named twice is kept once, at its first place.
      auto take = [&] {
        if (word.empty()) return;
        if (auto i = pick_one(options, false, word)) {
          if (std::find(picked.begin(), picked.end(), *i) == picked.end()) picked.push_back(*i);
        } else {
          all = false;
        }
        word.clear();
      };
      for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t') {
          take();
        } else {
          word += c;
        }
      }
      // The last word has no separator after it, so the loop leaves it pending.
      take();
      // With options A/a, B/b and C/c, the text "3, 1,3" picks indexes 2 and 0 and gives the value
      // "c,a" with the label "C, A". A text of separators alone picks nothing and stays free text.
      if (all && !picked.empty()) {
        PickedAnswer answer{"", std::string()};
        for (std::size_t k = 0; k < picked.size(); ++k) {
          answer.value += (k ? "," : "") + options[picked[k]].value;
          *answer.label += (k ? ", " : "") + options[picked[k]].label;
        }
        return answer;
      }
    }
  }
  if (text.empty()) return {text, std::nullopt};
  return {text, text};
}

QuestionConsole stdio_question_console(std::FILE* in, std::FILE* out) {
  QuestionConsole c;
  // The flush makes a prompt without a line break visible before the read that follows it blocks.
  // A short write counts as a failure.
  c.write = [out](std::string_view text) -> std::expected<void, std::string> {
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0)
      return std::unexpected(errno_text());
    return {};
  };
  c.read_line = [in]() -> std::expected<std::optional<std::string>, std::string> {
    std::string line;
    while (true) {
      const int ch = std::fgetc(in);
      if (ch == EOF) {
        // fgetc returns EOF for an error as well as for the end of input, so the stream is asked
        // which it was. On an error the characters read so far are dropped; at the end of input an
        // unfinished last line is still returned.
        if (std::ferror(in)) return std::unexpected(errno_text());
        if (line.empty()) return std::nullopt;
        return line;
      }
      line.push_back(static_cast<char>(ch));
      if (ch == '\n') return line;
    }
  };
  return c;
}

std::expected<std::vector<AskUserQuestionItem>, std::string> normalize_ask_user_question_input(
    const AskUserQuestionInput& input) {
  // A structured list wins over the single question when both are given.
  if (!input.questions.empty()) return input.questions;
  const std::string_view question = input.question ? support::text::trim_unicode_ws(*input.question) : "";
  if (question.empty()) return std::unexpected(std::string("question or questions is required"));
  AskUserQuestionItem item;
  item.id = "q1";
  item.prompt = std::string(question);
  if (input.options) {
    // Blank options are dropped and the others keep their text untrimmed, as label and value
    // alike. If none is left, the item becomes a free text question.
    for (const std::string& o : *input.options)
      if (!support::text::trim_unicode_ws(o).empty()) item.options.push_back(AskUserQuestionOption{o, o, {}, {}});
  }
  item.kind = item.options.empty() ? "text" : "single_select";
  item.required = true;
  item.allow_custom_input = item.options.empty();
  return std::vector<AskUserQuestionItem>{std::move(item)};
}

ToolResult run_ask_user_question(QuestionConsole& console, const AskUserQuestionInput& input) {
  auto questions = normalize_ask_user_question_input(input);
  if (!questions) return std::unexpected(std::move(questions.error()));
  auto write = [&](const std::string& text) { return console.write(text); };
  if (input.title) {
    if (auto w = write(fmt::format("\n[Question Set] {}\n", *input.title)); !w) return std::unexpected(w.error());
  }
  if (input.description) {
    if (auto w = write(*input.description + "\n"); !w) return std::unexpected(w.error());
  }
  nlohmann::ordered_json answers = nlohmann::ordered_json::array();
  std::size_t number = 0;
  for (const AskUserQuestionItem& q : *questions) {
    // A yes/no question offers its two answers; a multi-select one takes
    // several numbers.
    const bool yes_no = q.kind == "boolean";
    const bool multi = q.kind == "multi_select";
    std::vector<ChoiceOption> options;
    for (const AskUserQuestionOption& o : q.options) options.push_back({o.label, o.value});
    // Options the question brings itself take precedence over the built-in pair.
    if (options.empty() && yes_no) options = yes_no_options();
    std::string text = fmt::format("\n[Question] {}. {}\n", ++number, q.prompt);
    for (std::size_t i = 0; i < options.size(); ++i) text += fmt::format("  {}. {}\n", i + 1, options[i].label);
    if (q.custom_input_hint && !q.custom_input_hint->empty()) text += fmt::format("  ({})\n", *q.custom_input_hint);
    if (options.empty()) {
      text += "Your answer: ";
    } else if (multi) {
      text += fmt::format("Enter choices (1-{}, separated by commas): ", options.size());
    } else {
      text += fmt::format("Enter choice (1-{}): ", options.size());
    }
    if (auto w = write(text); !w) return std::unexpected(w.error());
    auto line = console.read_line();
    if (!line) return std::unexpected(std::move(line.error()));
    // The line break closes the prompt left open on the console. Its own failure is ignored
    // because an error is returned either way.
    if (!*line) {
      (void)write("\n");
      return std::unexpected(runtime::permissions::no_one_to_answer(q.prompt));
    }
    // The line may still carry its line break, which pick_answer trims off.
    const PickedAnswer picked = pick_answer(options, multi, yes_no, **line);
    nlohmann::ordered_json a;
    a["id"] = q.id;
    a["value"] = picked.value;
    if (picked.label) a["label"] = *picked.label;
    answers.push_back(std::move(a));
  }
  nlohmann::ordered_json out;
  out["status"] = "answered";
  if (input.title) out["title"] = *input.title;
  if (input.description) out["description"] = *input.description;
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  // The normalized items are echoed, so the id of each answer has its question beside it, "q1" for
  // the single-question form too.
  for (const AskUserQuestionItem& q : *questions) items.push_back(to_json(q));
  out["questions"] = std::move(items);
  out["answers"] = std::move(answers);
  return to_pretty_json(out);
}

void install_ask_user_question(ToolHandlers& handlers, std::optional<QuestionConsole> console) {
  if (!console) {
    handlers.ask_user_question = [](AskUserQuestionInput in) -> ToolResult {
      // Input is checked even though nobody can answer, so a missing question is reported as such.
      auto questions = normalize_ask_user_question_input(in);
      if (!questions) return std::unexpected(std::move(questions.error()));
      std::string prompts;
      for (const AskUserQuestionItem& q : *questions) prompts += (prompts.empty() ? "" : "; ") + q.prompt;
      return std::unexpected(runtime::permissions::no_one_to_answer(prompts));
    };
    return;
  }
  // A mutex cannot be copied, so the lambda holds a shared pointer; copies of the lambda then use
  // the same lock and console.
  auto guarded = std::make_shared<GuardedConsole>();
  guarded->console = std::move(*console);
  handlers.ask_user_question = [guarded](AskUserQuestionInput in) -> ToolResult {
    // Held while waiting for typed lines, so a second call on this console starts only after the
    // first dialogue has ended.
    std::lock_guard lock(guarded->mutex);
    return run_ask_user_question(guarded->console, in);
  };
}

}  // namespace tools
