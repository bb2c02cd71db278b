// Checks one settings file against the table of known keys before it is
// merged: unknown keys (with a spelling suggestion), values of the wrong kind
// and deprecated keys, each with the line of the key when it can be found.
// Validation never fails and prints nothing; the loader decides what to do.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/session/json_value.h"

namespace runtime::config_validate {

enum class FieldKind { String, Bool, Object, StringArray, Number };

// "a string", "a boolean", "an object", "an array of strings", "a number".
std::string_view label(FieldKind kind);

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
};

struct UnknownKey {
  std::optional<std::string> suggestion;
  bool operator==(const UnknownKey&) const = default;
};
struct WrongType {
  std::string expected;
  std::string got;
  bool operator==(const WrongType&) const = default;
};
struct Deprecated {
  std::string replacement;
  bool operator==(const Deprecated&) const = default;
};
using DiagnosticKind = std::variant<UnknownKey, WrongType, Deprecated>;

struct ConfigDiagnostic {
  std::string path;   // the file's path as displayed
  std::string field;  // "key" or "section.key"
  std::optional<std::size_t> line;
  DiagnosticKind kind;

  // The text printed as a warning or returned as the load error.
  std::string display() const;
  bool operator==(const ConfigDiagnostic&) const = default;
};

struct ValidationResult {
  std::vector<ConfigDiagnostic> errors;    // unknown keys and wrong types
  std::vector<ConfigDiagnostic> warnings;  // deprecated keys
};

// The tables of known keys, in the order that breaks suggestion ties.
std::span<const FieldSpec> top_level_fields();
// The table of one checked section ("hooks", "permissions", "plugins",
// "sandbox", "oauth"); empty for any other key.
std::span<const FieldSpec> section_fields(std::string_view section);

ValidationResult validate_config_file(const runtime::json::JsonValue::Object& root,
                                      std::string_view source, const std::filesystem::path& path);

// Checks one object; `prefix` is empty at the top level, else the section
// key. The warnings of the result are always empty.
ValidationResult validate_object_keys(const runtime::json::JsonValue::Object& object,
                                      std::span<const FieldSpec> table, std::string_view prefix,
                                      std::string_view source, std::string_view path);

// The 1-based line of the first `"key"` in the text that is followed, after
// white space, by a colon. A plain text search, not a JSON walk.
std::optional<std::size_t> find_key_line(std::string_view source, std::string_view key);

// Levenshtein distance over Unicode scalar values (invalid UTF-8 bytes count
// as one character each).
std::size_t simple_edit_distance(std::string_view a, std::string_view b);

// The closest known key within distance 3 after ASCII lower-casing; ties go
// to the earlier row.
std::optional<std::string> suggest_field(std::string_view key, std::span<const FieldSpec> table);

// The message for a file whose extension is "toml" in any case, else nothing.
std::optional<std::string> check_unsupported_format(const std::filesystem::path& path);

}  // namespace runtime::config_validate
