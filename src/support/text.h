// UTF-8 and ASCII text helpers shared by every component.
//
// Strings are byte strings that are expected to hold UTF-8. Functions that
// walk scalars treat an invalid sequence the way the lossy decoder does: each
// maximal invalid subpart counts as one unit and is never split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One decoding step at the front of `bytes`.
struct Utf8Decoded {
  // The scalar, or nullopt when the front is an invalid (maximal) subpart.
  std::optional<char32_t> scalar;
  // Bytes consumed: the scalar's length, or the invalid subpart's length.
  // Zero only for empty input.
  std::size_t length = 0;
};

// Decodes the first scalar of `bytes`. Overlong forms, surrogates and values
// above U+10FFFF are invalid.
Utf8Decoded decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of `scalar`; a surrogate or a value above U+10FFFF
// is written as U+FFFD.
void append_utf8(std::string& out, char32_t scalar);
std::string encode_utf8(char32_t scalar);

bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 with every invalid sequence replaced by U+FFFD, one replacement
// per maximal invalid subpart (the WHATWG / Unicode recommended practice).
std::string to_utf8_lossy(std::string_view bytes);

// Number of Unicode scalars (an invalid subpart counts as one).
std::size_t char_count(std::string_view utf8);

// The first `max_chars` scalars of `utf8`, never cutting inside one.
std::string truncate_chars(std::string_view utf8, std::size_t max_chars);

// Byte offset just past the first `max_chars` scalars (or the size).
std::size_t byte_offset_of_char(std::string_view utf8, std::size_t max_chars);

// Text as a quoted literal in the debugging form of error values: quotes,
// backslashes and control characters escaped (\n, \r, \t, \0, else
// \u{1b}), each byte of an invalid UTF-8 sequence as \xNN.
std::string debug_quote(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Trim White_Space characters; the result views the argument.
std::string_view trim_unicode_ws(std::string_view s);
std::string_view trim_start_unicode_ws(std::string_view s);
std::string_view trim_end_unicode_ws(std::string_view s);

char to_ascii_lower(char c);
char to_ascii_upper(char c);
// Only A-Z / a-z change; every other byte (UTF-8 included) stays.
std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// Unicode lower case, scalar by scalar (simple case mapping of the C library's
// UTF-8 locale); invalid UTF-8 becomes U+FFFD. ASCII-only when that locale is
// missing.
std::string to_unicode_lower(std::string_view utf8);

// The byte offsets of the scalar boundaries before and after `pos` (clamped
// to the text); an invalid subpart counts as one scalar going forward.
std::size_t prev_scalar_boundary(std::string_view text, std::size_t pos);
std::size_t next_scalar_boundary(std::string_view text, std::size_t pos);

// What becomes of a "\r" at the end of a line.
enum class CarriageReturn {
  drop,          // removed, also from a last line without a line feed
  drop_in_crlf,  // removed only where "\r\n" ends the line
  keep,          // stays part of the line
};
// The lines of `text`, split at "\n": a final line feed starts no line and
// the empty text has none. Views into `text`.
std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn cr = CarriageReturn::drop);
// The parts (strings, views or C strings) with `separator` between them.
template <class Parts = std::initializer_list<std::string_view>>
std::string join(const Parts& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += separator;
    out += part;
    first = false;
  }
  return out;
}

// A letter or digit of any script, by the C library's UTF-8 locale
// (ASCII-only when that locale is missing).
bool is_unicode_alphanumeric(char32_t c);
bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);

// An unsigned decimal number: ASCII digits with an optional leading "+",
// nothing else, within 64 bits. Nothing for any other text.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view s);

}  // namespace support::text
