/*
 * Owns one JSON tree on the heap and reads it through get(), so copying, comparing and dumping
 * also work after a move has emptied the pointer.
 */
#include "json/value.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "json/write.h"

namespace json {

Value::Value() : v_(std::make_unique<nlohmann::json>()) {}
Value::Value(const nlohmann::json& v) : v_(std::make_unique<nlohmann::json>(v)) {}
Value::Value(nlohmann::json&& v) : v_(std::make_unique<nlohmann::json>(std::move(v))) {}
Value::Value(const Value& other) : v_(std::make_unique<nlohmann::json>(other.get())) {}
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) {
  // The new tree is complete before the old one is released, so a throwing copy leaves this value
  // unchanged.
  if (this != &other) v_ = std::make_unique<nlohmann::json>(other.get());
  return *this;
}
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

Value Value::object() { return Value(nlohmann::json::object()); }

const nlohmann::json& Value::get() const {
  static const nlohmann::json kNull;
  return v_ ? *v_ : kNull;
}
nlohmann::json& Value::get() {
  // Writers need a tree of their own; the shared null above must stay untouched.
  if (!v_) v_ = std::make_unique<nlohmann::json>();
  return *v_;
}
std::string Value::dump() const { return ::json::dump(get()); }
bool operator==(const Value& a, const Value& b) { return a.get() == b.get(); }

}  // namespace json
