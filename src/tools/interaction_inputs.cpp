/*
 * Binds the JSON keys of the tool input records to their C++ members, and writes question items
 * and options back to JSON. Each json_table() builds a function-local static table on its first
 * call and returns a reference to it, so initialisation is thread-safe and the reference stays
 * valid. The tables nest: the question input reads items through the item table, which reads
 * choices through the option table. In the other direction, to_json for an item calls to_json for
 * each of its options.
 */
#include "tools/interaction_inputs.h"

#include "json/record.h"
#include "json/object_builder.h"
#include "json/write.h"

namespace tools {

const json::Table<ReplInput>& ReplInput::json_table() {
  using R = ReplInput;
  static const json::Table<R> table{"ReplInput", json::field("code", &R::code, json::text),
                                    json::field("language", &R::language, json::text),
                                    json::field("timeout_ms", &R::timeout_ms, json::u64)};
  return table;
}

const json::Table<PowerShellInput>& PowerShellInput::json_table() {
  using R = PowerShellInput;
  static const json::Table<R> table{"PowerShellInput", json::field("command", &R::command, json::text),
                                    json::field("timeout", &R::timeout, json::u64),
                                    json::field("description", &R::description, json::text),
                                    json::field("run_in_background", &R::run_in_background, json::boolean)};
  return table;
}

const json::Table<AskUserQuestionOption>& AskUserQuestionOption::json_table() {
  using R = AskUserQuestionOption;
  static const json::Table<R> table{"AskUserQuestionOption", json::field("label", &R::label, json::text),
                                    json::field("value", &R::value, json::text),
                                    json::field("description", &R::description, json::text).defaulted(),
                                    json::field("recommended", &R::recommended, json::boolean).defaulted()};
  return table;
}

const json::Table<AskUserQuestionItem>& AskUserQuestionItem::json_table() {
  using R = AskUserQuestionItem;
  // Two keys, allowCustomInput and customInputHint, are spelled differently from their members.
  // to_json for an item repeats these spellings, so a key changed here has to change there too.
  static const json::Table<R> table{
      "AskUserQuestionItem",
      json::field("id", &R::id, json::text),
      json::field("prompt", &R::prompt, json::text),
      json::field("kind", &R::kind, json::text).defaulted(),
      json::field("required", &R::required, json::boolean).defaulted(),
      json::field("allowCustomInput", &R::allow_custom_input, json::boolean).defaulted(),
      json::field("customInputHint", &R::custom_input_hint, json::text).defaulted(),
      json::field("options", &R::options, json::records<AskUserQuestionOption>).defaulted()};
  return table;
}

const json::Table<AskUserQuestionInput>& AskUserQuestionInput::json_table() {
  using R = AskUserQuestionInput;
  // "options" at this level is a list of plain strings (json::texts), while the same key inside an
  // item holds objects (json::records). The table does not make "question" and "questions" exclude
  // each other, so an input with both fills both members.
  static const json::Table<R> table{
      "AskUserQuestionInput",
      json::field("title", &R::title, json::text).defaulted(),
      json::field("description", &R::description, json::text).defaulted(),
      json::field("question", &R::question, json::text).defaulted(),
      json::field("options", &R::options, json::texts).defaulted(),
      json::field("questions", &R::questions, json::records<AskUserQuestionItem>).defaulted()};
  return table;
}

nlohmann::ordered_json to_json(const AskUserQuestionOption& option) {
  // ordered_json keeps insertion order, so the order of these calls is the order of the keys in
  // the output.
  return json::object()
      .add("label", option.label)
      .add("value", option.value)
      .add_or_null("description", option.description)
      .add_or_null("recommended", option.recommended)
      .take();
}

nlohmann::ordered_json to_json(const AskUserQuestionItem& item) {
  // Starts as an explicit array because a default-constructed value is null: an item without
  // options must write [], not null.
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  for (const AskUserQuestionOption& o : item.options) options.push_back(to_json(o));
  // An unset `required` is written as null and a set false as false, so the two stay distinct in
  // the output.
  return json::object()
      .add("id", item.id)
      .add("prompt", item.prompt)
      .add_or_null("kind", item.kind)
      .add_or_null("required", item.required)
      .add_or_null("allowCustomInput", item.allow_custom_input)
      .add_or_null("customInputHint", item.custom_input_hint)
      .add("options", std::move(options))
      .take();
}

}  // namespace tools
