/*
 * Describes, for the file, search and web tools, how a call's JSON input becomes a typed record.
 * Each json_table() pairs JSON keys with member pointers and a reader for the value, and the
 * shared record reader works from that table. Members naming a path, and the glob pattern, go
 * through one local reader that refuses NUL; the other strings use the plain text reader. Each
 * table is a function-local static, built on the first call and handed out by reference
 * afterwards.
 */
#include "tools/workspace_inputs.h"

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace tools {

namespace {

// A path: a string without NUL, which no file name can hold.
std::expected<std::string, std::string> path_from_value(const nlohmann::json& value) {
  // Must come first: get_ref below throws on a value that is not a string, while this path returns
  // the error as text.
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  const auto& text = value.get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string(kNulInPath));
  return text;
}

// Wraps the check as a field reader, so it serves required strings and optional ones alike.
constexpr auto path_value = json::converted(&path_from_value);

}  // namespace

const json::Table<ReadFileInput>& ReadFileInput::json_table() {
  using R = ReadFileInput;
  // Nothing here marks offset and limit as optional; only their std::optional member types set
  // them apart from path.
  static const json::Table<R> table{"ReadFileInput", json::field("path", &R::path, path_value),
                                    json::field("offset", &R::offset, json::usize),
                                    json::field("limit", &R::limit, json::usize)};
  return table;
}

const json::Table<WriteFileInput>& WriteFileInput::json_table() {
  using R = WriteFileInput;
  static const json::Table<R> table{"WriteFileInput", json::field("path", &R::path, path_value),
                                    json::field("content", &R::content, json::text)};
  return table;
}

const json::Table<EditFileInput>& EditFileInput::json_table() {
  using R = EditFileInput;
  // Only path gets the NUL check; old_string and new_string are file text, not names.
  static const json::Table<R> table{"EditFileInput", json::field("path", &R::path, path_value),
                                    json::field("old_string", &R::old_string, json::text),
                                    json::field("new_string", &R::new_string, json::text),
                                    json::field("replace_all", &R::replace_all, json::boolean)};
  return table;
}

const json::Table<GlobSearchInputValue>& GlobSearchInputValue::json_table() {
  using R = GlobSearchInputValue;
  // The pattern is read as a path too, so a NUL in it fails with the same error.
  static const json::Table<R> table{"GlobSearchInputValue", json::field("pattern", &R::pattern, path_value),
                                    json::field("path", &R::path, path_value)};
  return table;
}

const json::Table<GrepSearchInput>& GrepSearchInput::json_table() {
  using R = GrepSearchInput;
  // The keys are the names callers send, so "-B" fills before and "type" fills file_type. "-C" and
  // "context" land in separate members, and no precedence between them is settled here.
  static const json::Table<R> table{"GrepSearchInput",
                                    json::field("pattern", &R::pattern, json::text),
                                    json::field("path", &R::path, path_value),
                                    json::field("glob", &R::glob, json::text),
                                    json::field("output_mode", &R::output_mode, json::text),
                                    json::field("-B", &R::before, json::usize),
                                    json::field("-A", &R::after, json::usize),
                                    json::field("-C", &R::context_short, json::usize),
                                    json::field("context", &R::context, json::usize),
                                    json::field("-n", &R::line_numbers, json::boolean),
                                    json::field("-i", &R::case_insensitive, json::boolean),
                                    json::field("type", &R::file_type, json::text),
                                    json::field("head_limit", &R::head_limit, json::usize),
                                    json::field("offset", &R::offset, json::usize),
                                    json::field("multiline", &R::multiline, json::boolean)};
  return table;
}

const json::Table<WebFetchInput>& WebFetchInput::json_table() {
  using R = WebFetchInput;
  static const json::Table<R> table{"WebFetchInput", json::field("url", &R::url, json::text),
                                    json::field("prompt", &R::prompt, json::text)};
  return table;
}

const json::Table<WebSearchInput>& WebSearchInput::json_table() {
  using R = WebSearchInput;
  // Since the lists are optional vectors, the record can tell an absent list from an empty one.
  static const json::Table<R> table{"WebSearchInput", json::field("query", &R::query, json::text),
                                    json::field("allowed_domains", &R::allowed_domains, json::texts),
                                    json::field("blocked_domains", &R::blocked_domains, json::texts)};
  return table;
}

}  // namespace tools
