// Structured questions put to the user by the question tool. The engine only
// carries the prompter; tool executors that answer AskUserQuestion call it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::permissions {

struct QuestionOption {
  std::string label;
  std::string value;
  std::optional<std::string> description;
  bool recommended = false;

  bool operator==(const QuestionOption&) const = default;
};

enum class QuestionKind { SingleSelect, MultiSelect, Text, Boolean };

struct QuestionField {
  std::string id;
  std::string prompt;
  std::vector<QuestionOption> options;
  std::optional<std::string> custom_input_hint;
  bool required = false;
  bool allow_custom_input = false;
  QuestionKind kind = QuestionKind::SingleSelect;

  bool operator==(const QuestionField&) const = default;
};

struct QuestionPromptRequest {
  std::vector<QuestionField> fields;
  std::optional<std::string> title;
  std::optional<std::string> description;

  bool operator==(const QuestionPromptRequest&) const = default;
};

struct QuestionPromptAnswer {
  std::string id;  // the question's id
  std::string value;
  std::optional<std::string> label;

  bool operator==(const QuestionPromptAnswer&) const = default;
};

// The error of a question nobody can answer (no console, input at its end,
// a client that cannot ask): never an empty answer the model would take for
// the user's. `questions`: the question texts, "; " between them.
inline std::string no_one_to_answer(std::string_view questions) {
  return "no one is available to answer: " + std::string(questions);
}
inline std::string no_one_to_answer(const QuestionPromptRequest& request) {
  std::string questions;
  for (const QuestionField& field : request.fields) {
    if (!questions.empty()) questions += "; ";
    questions += field.prompt;
  }
  return no_one_to_answer(questions);
}

// May block the calling thread until the user has answered. The error is a
// text shown in place of the answers.
class QuestionPrompter {
 public:
  virtual ~QuestionPrompter() = default;
  virtual std::expected<std::vector<QuestionPromptAnswer>, std::string> ask(const QuestionPromptRequest& request) = 0;
};

}  // namespace runtime::permissions
