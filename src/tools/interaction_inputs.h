// Input records of the REPL, PowerShell and AskUserQuestion tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace json {
template <class R>
class Table;
}  // namespace json

namespace tools {

// REPL ("struct ReplInput", 3 elements).
struct ReplInput {
  std::string code;
  std::string language;
  std::optional<std::uint64_t> timeout_ms;  // absent: the handler's default
  bool operator==(const ReplInput&) const = default;
  static const json::Table<ReplInput>& json_table();
};

// PowerShell ("struct PowerShellInput", 4 elements).
struct PowerShellInput {
  std::string command;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> description;
  std::optional<bool> run_in_background;
  bool operator==(const PowerShellInput&) const = default;
  static const json::Table<PowerShellInput>& json_table();
};

// One answer choice ("struct AskUserQuestionOption", 4 elements, 2 needed).
struct AskUserQuestionOption {
  std::string label;
  std::string value;
  std::optional<std::string> description;
  std::optional<bool> recommended;
  bool operator==(const AskUserQuestionOption&) const = default;
  static const json::Table<AskUserQuestionOption>& json_table();
};

// One question of the structured form ("struct AskUserQuestionItem",
// 7 elements, 2 needed). `kind` is kept as sent.
struct AskUserQuestionItem {
  std::string id;
  std::string prompt;
  std::optional<std::string> kind;
  std::optional<bool> required;
  std::optional<bool> allow_custom_input;    // "allowCustomInput"
  std::optional<std::string> custom_input_hint;  // "customInputHint"
  std::vector<AskUserQuestionOption> options;    // missing key: empty; null fails
  bool operator==(const AskUserQuestionItem&) const = default;
  static const json::Table<AskUserQuestionItem>& json_table();
};

// AskUserQuestion ("struct AskUserQuestionInput", 5 elements, none needed):
// the structured form (title, description, questions) and the legacy form
// (question with plain-text options) side by side; the handler chooses.
struct AskUserQuestionInput {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> question;
  std::optional<std::vector<std::string>> options;
  std::vector<AskUserQuestionItem> questions;  // missing key: empty; null fails
  bool operator==(const AskUserQuestionInput&) const = default;
  static const json::Table<AskUserQuestionInput>& json_table();
};

// The written forms: every key in field order, absent values as null.
nlohmann::ordered_json to_json(const AskUserQuestionOption& option);
nlohmann::ordered_json to_json(const AskUserQuestionItem& item);

}  // namespace tools
