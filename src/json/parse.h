// Strict JSON text parsing into nlohmann values.
//
// Every JSON text velq reads (tool inputs, provider replies and stream events,
// session and settings files, MCP and ACP messages) goes through this parser
// or through the record reader of json/record.h, which shares its scanner.
// Errors carry the 1-based line and the column at which the reader stood when
// it noticed the failure (the column counts bytes; it is 0 when nothing of the
// line was consumed yet, as for an empty text). Texts of the errors:
//   "EOF while parsing a value", "EOF while parsing a list",
//   "EOF while parsing an object", "EOF while parsing a string",
//   "expected value", "expected ident", "expected `:`",
//   "expected `,` or `]`", "expected `,` or `}`", "key must be a string",
//   "trailing comma", "trailing characters", "invalid number",
//   "number out of range", "invalid escape", "invalid unicode code point",
//   "control character (\u0000-\u001F) found while parsing a string",
//   "lone leading surrogate in hex escape", "unexpected end of hex escape",
//   "recursion limit exceeded" (more than 127 nested arrays/objects),
//   "duplicate field `KEY`" (only with DuplicateKeys::reject).
//
// Numbers: an integer without fraction or exponent becomes an unsigned value
// when it is >= 0 and fits 64 bits, a signed one when it is negative and fits;
// anything else (a fraction, an exponent, a larger integer, and "-0") becomes
// a double. Strings must be valid UTF-8.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace json {

enum class DuplicateKeys {
  keep_last,  // a repeated key keeps its first place and its last value
  reject,     // a repeated key fails with "duplicate field `KEY`"
};

struct ParseError {
  std::string message;     // without position
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // bytes consumed on that line

  // message + " at line L column C"
  std::string text() const;
};

// The one JSON value of `text`; whitespace may surround it, anything else
// after it fails with "trailing characters". Object keys end up sorted by
// byte order (nlohmann::json) or in written order (nlohmann::ordered_json).
std::expected<nlohmann::json, ParseError> parse(std::string_view text,
                                                DuplicateKeys duplicates = DuplicateKeys::keep_last);
std::expected<nlohmann::ordered_json, ParseError> parse_ordered(
    std::string_view text, DuplicateKeys duplicates = DuplicateKeys::keep_last);

// Formats an error position the way every reader appends it:
// " at line L column C".
std::string position_suffix(std::size_t line, std::size_t column);

}  // namespace json
