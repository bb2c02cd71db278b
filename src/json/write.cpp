/*
 * Serialises both JSON types through one template that appends to a buffer; the string-returning
 * overloads hand it an empty one.
 */
#include "json/write.h"

#include <nlohmann/json.hpp>

namespace json {

namespace {

// An indent of -1 selects the single-line form, and the false argument (ensure_ascii) keeps
// non-ASCII text as UTF-8 instead of escaping it.
template <class J>
void dump_as(std::string& out, const J& value, Layout layout) {
  // replace: invalid UTF-8 becomes U+FFFD instead of a type_error.
  out += value.dump(layout == Layout::pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string dump(const nlohmann::json& value, Layout layout) {
  std::string out;
  dump_as(out, value, layout);
  return out;
}

std::string dump(const nlohmann::ordered_json& value, Layout layout) {
  std::string out;
  dump_as(out, value, layout);
  return out;
}

void dump_to(std::string& out, const nlohmann::json& value, Layout layout) { dump_as(out, value, layout); }

void dump_to(std::string& out, const nlohmann::ordered_json& value, Layout layout) {
  dump_as(out, value, layout);
}

}  // namespace json
