// velq's own small JSON value, used for session files and settings files.
//
// Narrower than general JSON on purpose: numbers are signed 64-bit integers
// only, object keys are kept sorted (byte-wise), and rendering is always
// compact. Records for providers, MCP servers and ACP peers use src/json.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace runtime::json {

// Display form is `message` alone; `debug_string` gives the structure form.
struct JsonError {
  std::string message;

  bool operator==(const JsonError&) const = default;
};

// `JsonError { message: "..." }` with the message in debug quoting.
std::string debug_string(const JsonError& error);

// Arrays and objects nest at most this deep; deeper input is rejected with
// kNestingTooDeepMessage instead of exhausting the stack.
inline constexpr std::size_t kMaxNestingDepth = 512;
inline constexpr std::string_view kNestingTooDeepMessage = "nesting too deep";

class JsonValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  // Integers that always fit a signed 64-bit value; callers holding a
  // uint64_t must range-check it themselves.
  template <std::integral T>
    requires(!std::same_as<T, bool> && (std::is_signed_v<T> || sizeof(T) < 8))
  JsonValue(T n) : v_(static_cast<std::int64_t>(n)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(Array a) : v_(std::move(a)) {}
  JsonValue(Object o) : v_(std::move(o)) {}

  // Parses exactly one value, optionally surrounded by whitespace.
  static std::expected<JsonValue, JsonError> parse(std::string_view text);

  // Compact JSON text: no whitespace, object keys in ascending order.
  std::string render() const;
  void render_to(std::string& out) const;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Typed access: a pointer to the payload, or null for another variant.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* as_number() const { return std::get_if<std::int64_t>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  std::string* as_string() { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  // The member `key` of an object; null when absent or not an object.
  const JsonValue* get(std::string_view key) const;
  JsonValue* get(std::string_view key);

  bool operator==(const JsonValue&) const = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::string, Array, Object> v_;
};

// The quoted, escaped form of one string (for string values and keys).
std::string render_string(std::string_view text);
void render_string_to(std::string& out, std::string_view text);

// The parser's working state. `position` is a byte offset into the UTF-8
// input; every step advances it and returns a value or the first error.
class Parser {
 public:
  explicit Parser(std::string_view input) : input_(input) {}

  std::expected<JsonValue, JsonError> parse_value();
  std::expected<std::string, JsonError> parse_string();
  std::expected<JsonValue, JsonError> parse_literal(std::string_view word, JsonValue result);

  void skip_whitespace();
  bool at_end() const { return pos_ >= input_.size(); }
  std::size_t position() const { return pos_; }

 private:
  std::expected<JsonValue, JsonError> parse_number();
  std::expected<JsonValue, JsonError> parse_array();
  std::expected<JsonValue, JsonError> parse_object();
  JsonError expected_error(char expected) const;

  std::string_view input_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace runtime::json
