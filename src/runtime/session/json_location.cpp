#include "runtime/session/json_location.h"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/session/json_value.h"

namespace runtime::json {

std::size_t json_error_offset(std::string_view text) {
  // The same reader, run again: only a failed load pays for it.
  Parser parser(text);
  if (parser.parse_value()) parser.skip_whitespace();
  return std::min(parser.position(), text.size());
}

std::string line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;  // a continuation byte belongs to the character before it
    }
  }
  return fmt::format("{}:{}", line, column);
}

std::string json_error_location(std::string_view text) { return line_column(text, json_error_offset(text)); }

}  // namespace runtime::json
