// How much room text takes on a terminal: cells by the East Asian Width
// rule, and plain text wrapped at spaces to a number of cells. Kept apart
// from support/text.h, which nearly everything includes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace support::text {

// Terminal cells of a scalar by the East Asian Width rule: 2 for wide and
// fullwidth characters (CJK, most emoji), 0 for combining marks, format and
// control characters, 1 for the rest.
std::size_t cell_width(char32_t c);
// The cells of a text, scalar by scalar (an invalid subpart takes one).
// Escape sequences are not recognised: strip them first.
std::size_t cell_width(std::string_view utf8);

// Plain text (no escape sequences, no line feeds) cut into lines of at most
// `cells` cells: at spaces where it can be (the spaces at a cut are
// dropped), inside a word only where the word alone is wider. The empty
// text is one empty line.
std::vector<std::string> wrap_at_spaces(std::string_view text, std::size_t cells);

}  // namespace support::text
