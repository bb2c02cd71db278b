// Input records of the shell, file, search and web tools.
//
// Every record is read from the tool call's JSON input by the shared record
// reader (json/record.h): json::from_value<ReadFileInput>(input) gives the
// record or the reader's exact error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/config/sandbox.h"
#include "runtime/workspace/bash_input.h"

namespace json {
template <class R>
class Table;
}  // namespace json

namespace tools {

// The reading error of a path (or glob_search pattern) holding NUL: no file
// name can, and the system would cut the path short at it.
inline constexpr std::string_view kNulInPath = "invalid path: it contains a NUL character";

// bash: the shell runner declares the record and its reading table.
using BashCommandInput = runtime::bash::BashCommandInput;

// read_file ("struct ReadFileInput", 3 elements).
struct ReadFileInput {
  std::string path;
  std::optional<std::size_t> offset;
  std::optional<std::size_t> limit;
  bool operator==(const ReadFileInput&) const = default;
  static const json::Table<ReadFileInput>& json_table();
};

// write_file ("struct WriteFileInput", 2 elements).
struct WriteFileInput {
  std::string path;
  std::string content;
  bool operator==(const WriteFileInput&) const = default;
  static const json::Table<WriteFileInput>& json_table();
};

// edit_file ("struct EditFileInput", 4 elements).
struct EditFileInput {
  std::string path;
  std::string old_string;
  std::string new_string;
  std::optional<bool> replace_all;
  bool operator==(const EditFileInput&) const = default;
  static const json::Table<EditFileInput>& json_table();
};

// glob_search ("struct GlobSearchInputValue", 2 elements).
struct GlobSearchInputValue {
  std::string pattern;
  std::optional<std::string> path;
  bool operator==(const GlobSearchInputValue&) const = default;
  static const json::Table<GlobSearchInputValue>& json_table();
};

// grep_search ("struct GrepSearchInput", 14 elements).
struct GrepSearchInput {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::string> glob;
  std::optional<std::string> output_mode;
  std::optional<std::size_t> before;   // "-B"
  std::optional<std::size_t> after;    // "-A"
  std::optional<std::size_t> context_short;  // "-C"
  std::optional<std::size_t> context;
  std::optional<bool> line_numbers;  // "-n"
  std::optional<bool> case_insensitive;  // "-i"
  std::optional<std::string> file_type;  // "type"
  std::optional<std::size_t> head_limit;
  std::optional<std::size_t> offset;
  std::optional<bool> multiline;
  bool operator==(const GrepSearchInput&) const = default;
  static const json::Table<GrepSearchInput>& json_table();
};

// WebFetch ("struct WebFetchInput", 2 elements). The url is not checked.
struct WebFetchInput {
  std::string url;
  std::string prompt;
  bool operator==(const WebFetchInput&) const = default;
  static const json::Table<WebFetchInput>& json_table();
};

// WebSearch ("struct WebSearchInput", 3 elements).
struct WebSearchInput {
  std::string query;
  std::optional<std::vector<std::string>> allowed_domains;
  std::optional<std::vector<std::string>> blocked_domains;
  bool operator==(const WebSearchInput&) const = default;
  static const json::Table<WebSearchInput>& json_table();
};

}  // namespace tools
