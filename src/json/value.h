// An arbitrary JSON value (nlohmann::json, object keys in ascending byte
// order) held by pointer, so that records and headers holding one need only
// json_fwd. Copies are deep; a default or moved-from value is null.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace json {

class Value {
 public:
  Value();
  Value(const nlohmann::json& v);  // NOLINT: implicit by design
  Value(nlohmann::json&& v);       // NOLINT
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  // An empty object.
  static Value object();

  const nlohmann::json& get() const;
  nlohmann::json& get();
  // Compact JSON text of the value.
  std::string dump() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::unique_ptr<nlohmann::json> v_;  // null only when moved from: reads as null
};

}  // namespace json
