/*
 * Each call runs in one direction: the input JSON is read into private record types, these are
 * normalised into a question request, the prompter answers it, and request and answers are written
 * out together. The records keep missing members as empty optionals, and
 * question_request_from_input replaces those that need a value with defaults. Errors travel back
 * as plain strings, and the first one ends the call.
 */
#include "cli/client/ask_user.h"

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "json/object_builder.h"
#include "json/write.h"
#include "support/text.h"

namespace velq::cli::tool_executor {
namespace {

using runtime::permissions::QuestionField;
using runtime::permissions::QuestionKind;
using runtime::permissions::QuestionOption;
using runtime::permissions::QuestionPromptAnswer;
using runtime::permissions::QuestionPromptRequest;

struct AskUserQuestionCliOption {
  std::string label;
  std::string value;
  std::optional<std::string> description;
  std::optional<bool> recommended;
  static const json::Table<AskUserQuestionCliOption>& json_table() {
    static const json::Table<AskUserQuestionCliOption> t{
        "AskUserQuestionCliOption", json::field("label", &AskUserQuestionCliOption::label, json::text),
        json::field("value", &AskUserQuestionCliOption::value, json::text),
        json::field("description", &AskUserQuestionCliOption::description, json::text),
        json::field("recommended", &AskUserQuestionCliOption::recommended, json::boolean)};
    return t;
  }
};

// The kind stays as text here, so an unfamiliar word does not fail the read; it is settled later,
// when the field's options are known.
struct AskUserQuestionCliField {
  std::string id;
  std::string prompt;
  std::optional<std::string> kind;
  std::optional<bool> required;
  std::optional<bool> allow_custom_input;
  std::optional<std::string> custom_input_hint;
  std::optional<std::vector<AskUserQuestionCliOption>> options;
  static const json::Table<AskUserQuestionCliField>& json_table() {
    static const json::Table<AskUserQuestionCliField> t{
        "AskUserQuestionCliField", json::field("id", &AskUserQuestionCliField::id, json::text),
        json::field("prompt", &AskUserQuestionCliField::prompt, json::text),
        json::field("kind", &AskUserQuestionCliField::kind, json::text),
        json::field("required", &AskUserQuestionCliField::required, json::boolean),
        json::field("allowCustomInput", &AskUserQuestionCliField::allow_custom_input, json::boolean),
        json::field("customInputHint", &AskUserQuestionCliField::custom_input_hint, json::text),
        json::field("options", &AskUserQuestionCliField::options, json::records<AskUserQuestionCliOption>)};
    return t;
  }
};

// Holds both accepted forms at once. A non-empty questions list wins over question and options,
// while title and description apply to either form.
struct AskUserQuestionCliInput {
  std::optional<std::string> question;
  std::optional<std::vector<std::string>> options;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::vector<AskUserQuestionCliField>> questions;
  static const json::Table<AskUserQuestionCliInput>& json_table() {
    static const json::Table<AskUserQuestionCliInput> t{
        "AskUserQuestionCliInput", json::field("question", &AskUserQuestionCliInput::question, json::text),
        json::field("options", &AskUserQuestionCliInput::options, json::texts),
        json::field("title", &AskUserQuestionCliInput::title, json::text),
        json::field("description", &AskUserQuestionCliInput::description, json::text),
        json::field("questions", &AskUserQuestionCliInput::questions, json::records<AskUserQuestionCliField>)};
    return t;
  }
};

// These spellings match the ones question_request_from_input accepts, so a kind given by the model
// is reported back in the same words; change both together. The return after the switch covers a
// value outside the enumerators.
std::string_view kind_name(QuestionKind kind) {
  switch (kind) {
    case QuestionKind::SingleSelect: return "single_select";
    case QuestionKind::MultiSelect: return "multi_select";
    case QuestionKind::Text: return "text";
    case QuestionKind::Boolean: return "boolean";
  }
  return "text";
}

// An absent text becomes JSON null, so its key still appears in the result.
nlohmann::json text_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

std::expected<QuestionPromptRequest, std::string> question_request_from_input(const nlohmann::json& value) {
  auto input = json::from_value<AskUserQuestionCliInput>(value);
  if (!input) return std::unexpected("invalid tool input JSON: " + input.error());

  QuestionPromptRequest request;
  request.title = input->title;
  request.description = input->description;

  // An empty list counts as absent: {"questions": [], "question": "Go?"} falls through to the
  // single question below.
  if (input->questions && !input->questions->empty()) {
    for (const auto& q : *input->questions) {
      QuestionField field;
      field.id = q.id;
      field.prompt = q.prompt;
      field.custom_input_hint = q.custom_input_hint;
      if (q.options) {
        for (const auto& o : *q.options)
          field.options.push_back(QuestionOption{o.label, o.value, o.description, o.recommended.value_or(false)});
      }
      // Fields are required unless the input says otherwise, and typed answers outside the options
      // must be allowed explicitly.
      field.required = q.required.value_or(true);
      field.allow_custom_input = q.allow_custom_input.value_or(false);
      // A missing kind and an unknown one are treated alike, by looking at the options, which must
      // therefore be filled in before this point. For example, "choice" with two options becomes
      // SingleSelect, and without options Text.
      const std::string kind = q.kind.value_or("");
      if (kind == "single_select") field.kind = QuestionKind::SingleSelect;
      else if (kind == "multi_select") field.kind = QuestionKind::MultiSelect;
      else if (kind == "text") field.kind = QuestionKind::Text;
      else if (kind == "boolean") field.kind = QuestionKind::Boolean;
      else field.kind = field.options.empty() ? QuestionKind::Text : QuestionKind::SingleSelect;
      request.fields.push_back(std::move(field));
    }
    return request;
  }

  // The trimmed view points into input's own string, so input must outlive it; the prompt takes a
  // copy. A question of only whitespace is rejected like a missing one.
  std::string_view question = input->question ? support::text::trim_unicode_ws(*input->question) : std::string_view();
  if (question.empty()) return std::unexpected(std::string("question or questions is required"));
  QuestionField field;
  field.id = "q1";
  field.prompt = std::string(question);
  if (input->options) {
    // Blank options are dropped, but the others keep their surrounding spaces, and the same string
    // serves as label and value.
    for (const auto& o : *input->options)
      if (!support::text::trim_unicode_ws(o).empty()) field.options.push_back(QuestionOption{o, o, std::nullopt, false});
  }
  field.kind = field.options.empty() ? QuestionKind::Text : QuestionKind::SingleSelect;
  field.required = true;
  // Free typing is allowed only when no usable option remains: ["", "Yes"] gives a single select
  // with one option, while [" "] gives a text field that accepts custom input.
  field.allow_custom_input = field.options.empty();
  request.fields.push_back(std::move(field));
  return request;
}

// Answers are written in the order received and are not checked against the questions; the ids are
// what link the two lists.
std::string format_question_answers(const QuestionPromptRequest& request,
                                    const std::vector<QuestionPromptAnswer>& answers) {
  nlohmann::json doc = nlohmann::json::object();
  nlohmann::json a = nlohmann::json::array();
  for (const auto& answer : answers)
    a.push_back({{"id", answer.id}, {"label", text_or_null(answer.label)}, {"value", answer.value}});
  nlohmann::json q = nlohmann::json::array();
  // The questions come from the normalised request, so inferred kinds and defaults show up here
  // even if the model never sent them.
  for (const auto& f : request.fields) {
    nlohmann::json options = nlohmann::json::array();
    for (const auto& o : f.options)
      options.push_back({{"description", text_or_null(o.description)},
                         {"label", o.label},
                         {"recommended", o.recommended},
                         {"value", o.value}});
    q.push_back({{"allowCustomInput", f.allow_custom_input},
                 {"customInputHint", text_or_null(f.custom_input_hint)},
                 {"id", f.id},
                 {"kind", kind_name(f.kind)},
                 {"options", std::move(options)},
                 {"prompt", f.prompt},
                 {"required", f.required}});
  }
  doc["answers"] = std::move(a);
  doc["description"] = text_or_null(request.description);
  doc["questions"] = std::move(q);
  doc["status"] = "answered";
  doc["title"] = text_or_null(request.title);
  return json::dump(doc, json::Layout::pretty);
}

// Input that cannot be read returns before the prompter is called, so the user is not asked
// anything. The request is kept after asking because the result repeats its questions.
std::expected<std::string, std::string> execute_ask_user_question(runtime::permissions::QuestionPrompter& prompter,
                                                                  const nlohmann::json& input) {
  auto request = question_request_from_input(input);
  if (!request) return std::unexpected(request.error());
  auto answers = prompter.ask(*request);
  if (!answers) return std::unexpected(answers.error());
  return format_question_answers(*request, *answers);
}

}  // namespace velq::cli::tool_executor
