// Writing JSON values as text, and building field-order objects.
//
// Two value types, two key orders: nlohmann::json keeps object keys sorted by
// byte order, nlohmann::ordered_json keeps them in the order they were added
// (the field order a record's writer uses). Both dump the same way:
//   compact  no whitespace at all
//   pretty   two spaces per level, one member per line, ": " after keys,
//            "[]" and "{}" for empty containers
// Writing never fails: invalid UTF-8 in a string or key is written as
// U+FFFD (one per maximal invalid subpart) instead of raising, and a
// non-finite number is written as null.
//
// This header includes nlohmann/json.hpp; include it from .cpp files that
// write, not from widely included headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace json {

enum class Layout { compact, pretty };

std::string dump(const nlohmann::json& value, Layout layout = Layout::compact);
std::string dump(const nlohmann::ordered_json& value, Layout layout = Layout::compact);
// Appends to `out` (writers that build one buffer for a whole message).
void dump_to(std::string& out, const nlohmann::json& value, Layout layout = Layout::compact);
void dump_to(std::string& out, const nlohmann::ordered_json& value, Layout layout = Layout::compact);

// Terse field-order objects:
//   nlohmann::ordered_json block = json::object()
//       .add("type", "tool_use").add("id", id).add("name", name).add("input", input)
//       .add_if("thought_signature", signature)   // left out when none
//       .add_if_true("is_error", is_error)        // left out when false
//       .take();
class ObjectBuilder {
 public:
  ObjectBuilder() : value_(nlohmann::ordered_json::object()) {}

  template <class T>
  ObjectBuilder& add(std::string_view key, T&& value) & {
    value_[std::string(key)] = std::forward<T>(value);
    return *this;
  }
  template <class T>
  ObjectBuilder&& add(std::string_view key, T&& value) && {
    return std::move(add(key, std::forward<T>(value)));
  }

  // The member only when `value` holds one.
  template <class T>
  ObjectBuilder& add_if(std::string_view key, const std::optional<T>& value) & {
    if (value) value_[std::string(key)] = *value;
    return *this;
  }
  template <class T>
  ObjectBuilder&& add_if(std::string_view key, const std::optional<T>& value) && {
    return std::move(add_if(key, value));
  }

  // The member (as true) only when `flag` is set.
  ObjectBuilder& add_if_true(std::string_view key, bool flag) & {
    if (flag) value_[std::string(key)] = true;
    return *this;
  }
  ObjectBuilder&& add_if_true(std::string_view key, bool flag) && { return std::move(add_if_true(key, flag)); }

  // The member, or null when `value` holds none.
  template <class T>
  ObjectBuilder& add_or_null(std::string_view key, const std::optional<T>& value) & {
    if (value)
      value_[std::string(key)] = *value;
    else
      value_[std::string(key)] = nullptr;
    return *this;
  }
  template <class T>
  ObjectBuilder&& add_or_null(std::string_view key, const std::optional<T>& value) && {
    return std::move(add_or_null(key, value));
  }

  nlohmann::ordered_json take() { return std::move(value_); }

 private:
  nlohmann::ordered_json value_;
};

inline ObjectBuilder object() { return ObjectBuilder(); }

}  // namespace json
