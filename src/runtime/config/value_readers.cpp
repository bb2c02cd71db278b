/*
 * Turns single members of a parsed JSON settings object into typed C++ values, or into a parse
 * error that begins with the caller's context. The optional, array, map and section readers follow
 * one path: look the key up, hand back the empty result when it is absent, and otherwise insist on
 * the expected type. The integer readers share one range check and differ in their upper bound and
 * wording. No state is kept between calls, and strings are copied out, while the object readers
 * return pointers into the caller's JSON tree.
 */
#include "runtime/config/value_readers.h"

#include <fmt/format.h>

#include <limits>

namespace runtime::config {

using runtime::json::JsonValue;

// The pointer refers into `object`, so it must not outlive it. Null means the key is not there at
// all; a key present with a JSON null still gives a pointer, and the typed readers then treat it
// as a wrong type rather than as absent.
const JsonValue* find_member(const JsonObject& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

namespace {

// Builds "{context}: field {key} {what}", so `what` has to read on as a predicate, such as "must
// be a string".
ConfigError field_error(std::string_view context, std::string_view key, std::string_view what) {
  return ConfigError::parse(fmt::format("{}: field {} {}", context, key, what));
}

// Reads a number into [0, max]; `wrong_kind` is the text for a non-number.
ConfigResult<std::optional<std::uint64_t>> read_unsigned(const JsonObject& object,
                                                         std::string_view key,
                                                         std::string_view context,
                                                         std::uint64_t max,
                                                         std::string_view wrong_kind) {
  const JsonValue* value = find_member(object, key);
  if (value == nullptr) return std::nullopt;
  const std::int64_t* number = value->as_number();
  if (number == nullptr) return std::unexpected(field_error(context, key, wrong_kind));
  // The sign is tested before the cast because -1 cast to 64 bits is 18446744073709551615. That
  // equals the bound the 64-bit reader passes, so the second test alone would let it through.
  if (*number < 0 || static_cast<std::uint64_t>(*number) > max) {
    return std::unexpected(field_error(context, key, "is out of range"));
  }
  return static_cast<std::uint64_t>(*number);
}

}  // namespace

ConfigResult<std::optional<std::string>> read_optional_string(const JsonObject& object,
                                                             std::string_view key,
                                                             std::string_view context) {
  const JsonValue* value = find_member(object, key);
  if (value == nullptr) return std::nullopt;
  const std::string* text = value->as_string();
  if (text == nullptr) return std::unexpected(field_error(context, key, "must be a string"));
  return *text;
}

// Absence is an error here, unlike in the optional readers. An empty string counts as present and
// is returned as it is.
ConfigResult<std::string> read_required_string(const JsonObject& object, std::string_view key,
                                               std::string_view context) {
  const JsonValue* value = find_member(object, key);
  if (value == nullptr) {
    return std::unexpected(ConfigError::parse(fmt::format("{}: missing string field {}", context, key)));
  }
  // Present but of another type: say so, not that it is missing.
  const std::string* text = value->as_string();
  if (text == nullptr) return std::unexpected(field_error(context, key, "must be a string"));
  return *text;
}

ConfigResult<std::optional<bool>> read_optional_bool(const JsonObject& object,
                                                     std::string_view key,
                                                     std::string_view context) {
  const JsonValue* value = find_member(object, key);
  if (value == nullptr) return std::nullopt;
  const bool* flag = value->as_bool();
  if (flag == nullptr) return std::unexpected(field_error(context, key, "must be a boolean"));
  return *flag;
}

// One element that is not a string fails the whole list; the strings gathered before it are
// dropped with `out`. Order and duplicates are kept.
ConfigResult<std::vector<std::string>> read_string_array(const JsonObject& object,
                                                         std::string_view key,
                                                         std::string_view context) {
  std::vector<std::string> out;
  const JsonValue* value = find_member(object, key);
  if (value == nullptr) return out;
  const JsonValue::Array* array = value->as_array();
  if (array == nullptr) return std::unexpected(field_error(context, key, "must be an array"));
  out.reserve(array->size());
  for (const JsonValue& element : *array) {
    const std::string* text = element.as_string();
    if (text == nullptr) {
      return std::unexpected(field_error(context, key, "must contain only strings"));
    }
    out.push_back(*text);
  }
  return out;
}

ConfigResult<std::map<std::string, std::string>> read_string_map(const JsonObject& object,
                                                                 std::string_view key,
                                                                 std::string_view context) {
  std::map<std::string, std::string> out;
  const JsonValue* value = find_member(object, key);
  if (value == nullptr) return out;
  const JsonObject* members = value->as_object();
  if (members == nullptr) return std::unexpected(field_error(context, key, "must be an object"));
  for (const auto& [name, member] : *members) {
    const std::string* text = member.as_string();
    // The message names the map's key, not the member inside it that has the wrong type.
    if (text == nullptr) {
      return std::unexpected(field_error(context, key, "must contain only string values"));
    }
    out.emplace(name, *text);
  }
  return out;
}

ConfigResult<std::optional<std::uint16_t>> read_optional_u16(const JsonObject& object,
                                                             std::string_view key,
                                                             std::string_view context) {
  // `value` is an optional inside an expected, hence two tests: the first for a failed read, the
  // second for an absent key. A stored 0 passes both and is returned as 0. The bound makes the
  // narrowing cast lossless: 65535 is accepted, 65536 is out of range.
  auto value = read_unsigned(object, key, context, std::numeric_limits<std::uint16_t>::max(),
                             "must be an integer");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  return static_cast<std::uint16_t>(**value);
}

ConfigResult<std::optional<std::uint32_t>> read_optional_u32(const JsonObject& object,
                                                             std::string_view key,
                                                             std::string_view context) {
  auto value = read_unsigned(object, key, context, std::numeric_limits<std::uint32_t>::max(),
                             "must be a non-negative integer");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  return static_cast<std::uint32_t>(**value);
}

ConfigResult<std::optional<std::uint64_t>> read_optional_u64(const JsonObject& object,
                                                             std::string_view key,
                                                             std::string_view context) {
  return read_unsigned(object, key, context, std::numeric_limits<std::uint64_t>::max(),
                       "must be a non-negative integer");
}

ConfigResult<const JsonObject*> expect_object(const JsonValue& value, std::string_view context) {
  const JsonObject* object = value.as_object();
  if (object == nullptr) {
    return std::unexpected(ConfigError::parse(fmt::format("{}: expected JSON object", context)));
  }
  return object;
}

// The error text comes from `expect_object` and carries only `context`, not `key`, so the caller
// should name the section in the context it passes.
ConfigResult<const JsonObject*> read_object_section(const JsonObject& object,
                                                    std::string_view key,
                                                    std::string_view context) {
  const JsonValue* value = find_member(object, key);
  // An absent section is a success holding a null pointer, so callers must test the pointer as
  // well as the result before they dereference it.
  if (value == nullptr) return static_cast<const JsonObject*>(nullptr);
  return expect_object(*value, context);
}

}  // namespace runtime::config
