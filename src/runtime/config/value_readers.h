// Typed readers for single settings values. Each takes an object, a key and
// a context text naming where the object sits; an absent key gives the
// "absent" value, and every failure is a ConfigError::Parse whose message
// begins with the context.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/config/config_error.h"
#include "runtime/session/json_value.h"

// Binds `var` to the value of a ConfigResult expression, or returns its
// error from the enclosing function.
#define VELQ_CONFIG_TRY(var, expr)                                   \
  auto var##_result = (expr);                                        \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

namespace runtime::config {

using JsonObject = runtime::json::JsonValue::Object;

// The member `key` of `object`, or null when absent.
const runtime::json::JsonValue* find_member(const JsonObject& object, std::string_view key);

template <typename T>
using ConfigResult = std::expected<T, ConfigError>;

// "{context}: field {key} must be a string".
ConfigResult<std::optional<std::string>> read_optional_string(const JsonObject& object,
                                                             std::string_view key,
                                                             std::string_view context);
// "{context}: missing string field {key}", also when the key is absent.
ConfigResult<std::string> read_required_string(const JsonObject& object, std::string_view key,
                                               std::string_view context);
// "{context}: field {key} must be a boolean".
ConfigResult<std::optional<bool>> read_optional_bool(const JsonObject& object,
                                                     std::string_view key,
                                                     std::string_view context);
// Absent gives an empty list.
ConfigResult<std::vector<std::string>> read_string_array(const JsonObject& object,
                                                         std::string_view key,
                                                         std::string_view context);
// Absent gives an empty map.
ConfigResult<std::map<std::string, std::string>> read_string_map(const JsonObject& object,
                                                                 std::string_view key,
                                                                 std::string_view context);
ConfigResult<std::optional<std::uint16_t>> read_optional_u16(const JsonObject& object,
                                                             std::string_view key,
                                                             std::string_view context);
ConfigResult<std::optional<std::uint32_t>> read_optional_u32(const JsonObject& object,
                                                             std::string_view key,
                                                             std::string_view context);
// Same messages as the 32-bit reader; only negative numbers are out of range.
ConfigResult<std::optional<std::uint64_t>> read_optional_u64(const JsonObject& object,
                                                             std::string_view key,
                                                             std::string_view context);
// The object under `key`, or null when absent; "{context}: expected JSON
// object" for any other value.
ConfigResult<const JsonObject*> read_object_section(const JsonObject& object,
                                                    std::string_view key,
                                                    std::string_view context);

// "{context}: expected JSON object" unless `value` is an object.
ConfigResult<const JsonObject*> expect_object(const runtime::json::JsonValue& value,
                                              std::string_view context);

}  // namespace runtime::config
