/*
 * Runs one scanner over the text for both object flavours, sorted and written order, and hands
 * back either the finished value or the scanner's recorded error.
 */
#include "json/parse.h"

#include <nlohmann/json.hpp>

#include "json/scanner.h"

namespace json {

namespace {

template <class J>
std::expected<J, ParseError> parse_as(std::string_view text, DuplicateKeys duplicates) {
  detail::Scanner s(text);
  J value;
  // end() is asked only after a value was read; a failure of either call is taken from the same
  // scanner error.
  if (!s.value(&value, duplicates) || !s.end()) return std::unexpected(s.error());
  return value;
}

}  // namespace

std::string position_suffix(std::size_t line, std::size_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ParseError::text() const { return message + position_suffix(line, column); }

std::expected<nlohmann::json, ParseError> parse(std::string_view text, DuplicateKeys duplicates) {
  return parse_as<nlohmann::json>(text, duplicates);
}

std::expected<nlohmann::ordered_json, ParseError> parse_ordered(std::string_view text,
                                                                DuplicateKeys duplicates) {
  return parse_as<nlohmann::ordered_json>(text, duplicates);
}

}  // namespace json
