#pragma once

// Text helpers the slash commands share, built on
// support's UTF-8 text module.

#include <string>
#include <string_view>
#include <vector>

namespace commands::detail {

// The pieces of `text` between runs of Unicode white space; never empty ones.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The characters of `text`; an invalid UTF-8 subpart counts as one U+FFFD.
std::u32string decode_chars(std::string_view text);

// A report line: the label padded to 17 columns after two blanks, then the value.
std::string report_row(std::string_view label, std::string_view value);

}  // namespace commands::detail
