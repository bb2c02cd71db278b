// Building field-order objects (nlohmann::ordered_json) member by member.
//
// This header includes nlohmann/json.hpp; include it from .cpp files that
// build objects, not from other headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace json {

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
