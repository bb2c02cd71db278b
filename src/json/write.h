// Writing JSON values as text.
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
// Field-order objects are built with json/object_builder.h.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace json {

enum class Layout { compact, pretty };

std::string dump(const nlohmann::json& value, Layout layout = Layout::compact);
std::string dump(const nlohmann::ordered_json& value, Layout layout = Layout::compact);
// Appends to `out` (writers that build one buffer for a whole message).
void dump_to(std::string& out, const nlohmann::json& value, Layout layout = Layout::compact);
void dump_to(std::string& out, const nlohmann::ordered_json& value, Layout layout = Layout::compact);

}  // namespace json
