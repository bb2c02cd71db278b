/*
 * Decodes, checks, trims, splits, quotes and measures text held as UTF-8 bytes. Nearly every loop
 * leans on decode_utf8, which gives either a scalar or the length of a malformed piece, so a
 * caller can always step forward by that length. Case and letter class beyond ASCII come from one
 * shared locale object, the only state kept here. Column widths come from two sorted range tables,
 * and wrap_at_spaces builds on those widths. Functions that return views point into the caller's
 * bytes and live no longer than they do.
 */
#include "support/text.h"

#include <algorithm>
#include <bit>

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstring>

#include "support/text_cells.h"

namespace support::text {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// On a failure the length covers only the bytes that still formed a good start, so the offending
// byte is looked at afresh by the next call. E2 82 41 fails with length 2, and 41 then decodes as
// 'A'. Length 0 comes back for empty input only, which is what lets the loops below advance
// without a check of their own.
Utf8Decoded decode_utf8(std::string_view bytes) {
  if (bytes.empty()) return {std::nullopt, 0};
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {static_cast<char32_t>(b0), 1};

  // Length and the allowed range of the second byte per lead byte
  // (Unicode Table 3-7); this is what excludes overlongs and surrogates.
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    value = b0 & 0x0F;
    // E0 followed by less than A0 would spell a value under 0x800, which fits in two bytes. ED
    // followed by more than 9F would reach the surrogates: ED A0 80 would give 0xD800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    value = b0 & 0x07;
    // The same narrowing for four bytes: F0 needs at least 90 to reach 0x10000, and F4 90 80 80
    // would give 0x110000, past the last scalar.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {std::nullopt, 1};  // stray continuation byte, C0, C1, F5..FF
  }

  std::size_t i = 1;
  for (; i < need; ++i) {
    // Input that ends inside a sequence fails with all the remaining bytes as its length. The
    // result looks the same as for a malformed piece, so a caller with chunked input must join the
    // chunks first.
    if (i >= bytes.size()) return {std::nullopt, i};
    const auto b = static_cast<unsigned char>(bytes[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {std::nullopt, i};
    // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need};
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past 0x10FFFF have no valid encoding; replacing them here means whatever
  // is appended is well-formed UTF-8.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // The lead byte takes the bits above the low six: 0xE9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(char32_t scalar) {
  std::string out;
  append_utf8(out, scalar);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Most text is ASCII: eight bytes at a time while no high bit is set,
    // then straight to the first byte that has one.
    if (i + 8 <= bytes.size()) {
      // Copied rather than read through a cast pointer, since the bytes may sit at any alignment.
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      const std::uint64_t high = word & 0x8080808080808080ULL;
      if (high == 0) {
        i += 8;
        continue;
      }
      // In little-endian order the first byte in memory is the lowest in the word, so the trailing
      // zero count leads to it: a first high bit in the third byte gives 23, and 23 / 8 skips two
      // bytes. On other machines i stays put and the test below steps over the ASCII bytes singly.
      if constexpr (std::endian::native == std::endian::little) i += static_cast<std::size_t>(std::countr_zero(high) / 8);
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    // Here i stands on a byte with its high bit set, at the start of a sequence, because every
    // step so far skipped whole scalars.
    const Utf8Decoded d = decode_utf8(bytes.substr(i));
    if (!d.scalar) return false;
    i += d.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  // A first guess only: the output grows past it when a replacement is longer than the bytes it
  // stands for.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Utf8Decoded d = decode_utf8(bytes.substr(i));
    if (d.scalar) {
      out.append(bytes.substr(i, d.length));
    } else {
      // One replacement for each malformed piece, not for each byte: E2 82 41 becomes one
      // replacement and then 'A'.
      append_utf8(out, kReplacementChar);
    }
    i += d.length;
  }
  return out;
}

// A malformed piece counts as one character, the same rule as in char_count, so the two agree on
// any input. The offset never falls inside a valid sequence, and a limit beyond the text gives its
// size. For C3 A9 61 62 and a limit of 2 the result is 3.
std::size_t byte_offset_of_char(std::string_view utf8, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < utf8.size(); ++n) {
    i += static_cast<unsigned char>(utf8[i]) < 0x80 ? 1 : decode_utf8(utf8.substr(i)).length;
  }
  return i;
}

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    i += static_cast<unsigned char>(utf8[i]) < 0x80 ? 1 : decode_utf8(utf8.substr(i)).length;
    ++n;
  }
  return n;
}

std::string truncate_chars(std::string_view utf8, std::size_t max_chars) {
  return std::string(utf8.substr(0, byte_offset_of_char(utf8, max_chars)));
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops at U+200A, so the zero width space U+200B is not whitespace here and the
      // trims leave it in place.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start_unicode_ws(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Decoded d = decode_utf8(s.substr(i));
    // Malformed bytes end the trim and are kept, so trimming never hides bad input.
    if (!d.scalar || !is_unicode_whitespace(*d.scalar)) break;
    i += d.length;
  }
  return s.substr(i);
}

std::string_view trim_end_unicode_ws(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last scalar (at most three
    // continuation bytes), then check that it decodes to exactly the tail.
    std::size_t start = end - 1;
    // The bound keeps the tail at four bytes, the longest sequence there is, even over a long run
    // of continuation bytes.
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    const Utf8Decoded d = decode_utf8(s.substr(start, end - start));
    // The length test catches a stray byte behind a complete character. For 20 80 the step back
    // lands on the space, which decodes with length 1 out of 2, so nothing is trimmed.
    if (!d.scalar || d.length != end - start || !is_unicode_whitespace(*d.scalar)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode_ws(std::string_view s) {
  return trim_end_unicode_ws(trim_start_unicode_ws(s));
}

// Works on single bytes without a locale. Bytes of multi-byte sequences are all 0x80 or above and
// pass unchanged, so the string versions below keep UTF-8 intact and the length the same.
char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char to_ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_ascii_upper(c);
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so unequal sizes settle it. Letters beyond ASCII must
  // match byte for byte.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && eq_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

namespace {

// One locale object for the process; glibc's C.UTF-8 carries the Unicode
// case and class tables.
locale_t utf8_ctype_locale() {
  // Created on first use, which the language makes safe between threads, and kept until the
  // process ends. newlocale gives 0 when the locale is not installed; both users test for that.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

// Steps over continuation bytes without decoding, so for 61 C3 A9 position 3 leads to 1. A run of
// stray continuation bytes is crossed in one go, whereas next_scalar_boundary stops after each
// malformed piece.
std::size_t prev_scalar_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0) return 0;
  pos = std::min(pos, text.size()) - 1;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

std::size_t next_scalar_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  return pos + std::max<std::size_t>(1, decode_utf8(text.substr(pos)).length);
}

// A newline ends a line rather than starting another: "a\n\nb\n" gives "a", "" and "b", and empty
// text gives no lines at all.
std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn cr) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The modes differ on a last line without a newline: with "a\r", drop removes the CR while
    // drop_in_crlf keeps it. At most one CR goes per line.
    const bool drop = cr == CarriageReturn::drop || (cr == CarriageReturn::drop_in_crlf && nl != std::string_view::npos);
    if (drop && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool is_unicode_alphanumeric(char32_t c) {
  // Setting bit 0x20 maps capitals onto small letters, and the neighbours stay outside the range:
  // '@' becomes 0x60 and '[' becomes 0x7B.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  const locale_t locale = utf8_ctype_locale();
  // Without the locale no character beyond ASCII counts as alphanumeric.
  return locale != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

// Maps one scalar to one scalar, so lowercasings that need several characters or depend on context
// are not made. Malformed pieces come out as U+FFFD, and without the locale letters beyond ASCII
// stay as they are. The result may differ from the input in byte length, so offsets into one must
// not be used on the other.
std::string to_unicode_lower(std::string_view utf8) {
  const locale_t utf8_locale = utf8_ctype_locale();
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    Utf8Decoded decoded = decode_utf8(utf8.substr(pos));
    std::size_t len = decoded.length ? decoded.length : 1;
    char32_t c = decoded.scalar.value_or(U'\uFFFD');
    if (c < 0x80) {
      out += to_ascii_lower(static_cast<char>(c));
    } else {
      if (utf8_locale != static_cast<locale_t>(0)) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale));
      append_utf8(out, c);
    }
    pos += len;
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out = "\"";
  while (!text.empty()) {
    const Utf8Decoded d = decode_utf8(text);
    if (!d.scalar) {
      // Each byte of a malformed piece is shown by itself, with two uppercase digits, so the exact
      // input can be read back from the quoted text.
      for (std::size_t i = 0; i < d.length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        out += "\\x";
        out += kHexUpper[b >> 4];
        out += kHexUpper[b & 15];
      }
    } else {
      switch (const char32_t c = *d.scalar) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\u{";
            if (c >= 0x10) out += kHex[c >> 4];
            out += kHex[c & 15];
            out += '}';
          } else {
            // Characters beyond ASCII are copied as they stand, so the result is still UTF-8 and
            // not plain ASCII.
            out.append(text.substr(0, d.length));
          }
      }
    }
    text.remove_prefix(d.length);
  }
  return out + "\"";
}

// Accepts one leading plus and any number of leading zeros. A lone "+", a minus sign, blanks or
// any other character give nothing, never a partly read number.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would otherwise wrap unnoticed. With n at
    // 1844674407370955161, a digit of 5 just reaches UINT64_MAX, while for 6 the bound drops to
    // 1844674407370955160 and the text is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

namespace {

// Both ends are included. The tables must stay sorted by first and free of overlaps within
// themselves, as in_table relies on a binary search.
struct Range {
  char32_t first;
  char32_t last;
};

// Combining marks (Mn, Me), format characters and the Hangul medial and final
// jamo: no column of their own.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0600, 0x0605}, {0x0610, 0x061A}, {0x061C, 0x061C}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DD}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x070F, 0x070F}, {0x0711, 0x0711},
    {0x0730, 0x074A}, {0x07A6, 0x07B0}, {0x07EB, 0x07F3}, {0x07FD, 0x07FD}, {0x0816, 0x0819}, {0x081B, 0x0823},
    {0x0825, 0x0827}, {0x0829, 0x082D}, {0x0859, 0x085B}, {0x0890, 0x0891}, {0x0898, 0x089F}, {0x08CA, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0962, 0x0963},
    {0x0981, 0x0981}, {0x09BC, 0x09BC}, {0x09C1, 0x09C4}, {0x09CD, 0x09CD}, {0x09E2, 0x09E3}, {0x09FE, 0x09FE},
    {0x0A01, 0x0A02}, {0x0A3C, 0x0A3C}, {0x0A41, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D}, {0x0A51, 0x0A51},
    {0x0A70, 0x0A71}, {0x0A75, 0x0A75}, {0x0A81, 0x0A82}, {0x0ABC, 0x0ABC}, {0x0AC1, 0x0AC5}, {0x0AC7, 0x0AC8},
    {0x0ACD, 0x0ACD}, {0x0AE2, 0x0AE3}, {0x0AFA, 0x0AFF}, {0x0B01, 0x0B01}, {0x0B3C, 0x0B3C}, {0x0B3F, 0x0B3F},
    {0x0B41, 0x0B44}, {0x0B4D, 0x0B4D}, {0x0B55, 0x0B56}, {0x0B62, 0x0B63}, {0x0B82, 0x0B82}, {0x0BC0, 0x0BC0},
    {0x0BCD, 0x0BCD}, {0x0C00, 0x0C00}, {0x0C04, 0x0C04}, {0x0C3C, 0x0C3C}, {0x0C3E, 0x0C40}, {0x0C46, 0x0C48},
    {0x0C4A, 0x0C4D}, {0x0C55, 0x0C56}, {0x0C62, 0x0C63}, {0x0C81, 0x0C81}, {0x0CBC, 0x0CBC}, {0x0CBF, 0x0CBF},
    {0x0CC6, 0x0CC6}, {0x0CCC, 0x0CCD}, {0x0CE2, 0x0CE3}, {0x0D00, 0x0D01}, {0x0D3B, 0x0D3C}, {0x0D41, 0x0D44},
    {0x0D4D, 0x0D4D}, {0x0D62, 0x0D63}, {0x0D81, 0x0D81}, {0x0DCA, 0x0DCA}, {0x0DD2, 0x0DD4}, {0x0DD6, 0x0DD6},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECE},
    {0x0F18, 0x0F19}, {0x0F35, 0x0F35}, {0x0F37, 0x0F37}, {0x0F39, 0x0F39}, {0x0F71, 0x0F7E}, {0x0F80, 0x0F84},
    {0x0F86, 0x0F87}, {0x0F8D, 0x0F97}, {0x0F99, 0x0FBC}, {0x0FC6, 0x0FC6}, {0x102D, 0x1030}, {0x1032, 0x1037},
    {0x1039, 0x103A}, {0x103D, 0x103E}, {0x1058, 0x1059}, {0x105E, 0x1060}, {0x1071, 0x1074}, {0x1082, 0x1082},
    {0x1085, 0x1086}, {0x108D, 0x108D}, {0x109D, 0x109D}, {0x1160, 0x11FF}, {0x135D, 0x135F}, {0x1712, 0x1714},
    {0x1732, 0x1733}, {0x1752, 0x1753}, {0x1772, 0x1773}, {0x17B4, 0x17B5}, {0x17B7, 0x17BD}, {0x17C6, 0x17C6},
    {0x17C9, 0x17D3}, {0x17DD, 0x17DD}, {0x180B, 0x180F}, {0x1885, 0x1886}, {0x18A9, 0x18A9}, {0x1920, 0x1922},
    {0x1927, 0x1928}, {0x1932, 0x1932}, {0x1939, 0x193B}, {0x1A17, 0x1A18}, {0x1A1B, 0x1A1B}, {0x1A56, 0x1A56},
    {0x1A58, 0x1A5E}, {0x1A60, 0x1A60}, {0x1A62, 0x1A62}, {0x1A65, 0x1A6C}, {0x1A73, 0x1A7C}, {0x1A7F, 0x1A7F},
    {0x1AB0, 0x1ACE}, {0x1B00, 0x1B03}, {0x1B34, 0x1B34}, {0x1B36, 0x1B3A}, {0x1B3C, 0x1B3C}, {0x1B42, 0x1B42},
    {0x1B6B, 0x1B73}, {0x1B80, 0x1B81}, {0x1BA2, 0x1BA5}, {0x1BA8, 0x1BA9}, {0x1BAB, 0x1BAD}, {0x1BE6, 0x1BE6},
    {0x1BE8, 0x1BE9}, {0x1BED, 0x1BED}, {0x1BEF, 0x1BF1}, {0x1C2C, 0x1C33}, {0x1C36, 0x1C37}, {0x1CD0, 0x1CD2},
    {0x1CD4, 0x1CE0}, {0x1CE2, 0x1CE8}, {0x1CED, 0x1CED}, {0x1CF4, 0x1CF4}, {0x1CF8, 0x1CF9}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F}, {0x20D0, 0x20F0}, {0x2CEF, 0x2CF1},
    {0x2D7F, 0x2D7F}, {0x2DE0, 0x2DFF}, {0x302A, 0x302D}, {0x3099, 0x309A}, {0xA66F, 0xA672}, {0xA674, 0xA67D},
    {0xA69E, 0xA69F}, {0xA6F0, 0xA6F1}, {0xA802, 0xA802}, {0xA806, 0xA806}, {0xA80B, 0xA80B}, {0xA825, 0xA826},
    {0xA82C, 0xA82C}, {0xA8C4, 0xA8C5}, {0xA8E0, 0xA8F1}, {0xA8FF, 0xA8FF}, {0xA926, 0xA92D}, {0xA947, 0xA951},
    {0xA980, 0xA982}, {0xA9B3, 0xA9B3}, {0xA9B6, 0xA9B9}, {0xA9BC, 0xA9BD}, {0xA9E5, 0xA9E5}, {0xAA29, 0xAA2E},
    {0xAA31, 0xAA32}, {0xAA35, 0xAA36}, {0xAA43, 0xAA43}, {0xAA4C, 0xAA4C}, {0xAA7C, 0xAA7C}, {0xAAB0, 0xAAB0},
    {0xAAB2, 0xAAB4}, {0xAAB7, 0xAAB8}, {0xAABE, 0xAABF}, {0xAAC1, 0xAAC1}, {0xAAEC, 0xAAED}, {0xAAF6, 0xAAF6},
    {0xABE5, 0xABE5}, {0xABE8, 0xABE8}, {0xABED, 0xABED}, {0xD7B0, 0xD7FF}, {0xFB1E, 0xFB1E}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x101FD, 0x101FD}, {0x110BD, 0x110BD},
    {0x1D167, 0x1D169}, {0x1D173, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1F3FB, 0x1F3FF},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian Width W and F.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFB},   {0x3000, 0x303E},
    {0x3041, 0x3096},   {0x3099, 0x30FF},   {0x3105, 0x312F},   {0x3131, 0x318E},   {0x3190, 0x31E3},
    {0x31F0, 0x321E},   {0x3220, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA48C},   {0xA490, 0xA4C6},
    {0xA960, 0xA97C},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE52},
    {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},   {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFFE},
    {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152}, {0x1B155, 0x1B155}, {0x1B164, 0x1B167},
    {0x1B170, 0x1B2FB}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
    {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
    {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF},
    {0x1FA70, 0x1FA7C}, {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD}, {0x1FABF, 0x1FAC5}, {0x1FACE, 0x1FADB},
    {0x1FAE0, 0x1FAE8}, {0x1FAF0, 0x1FAF8}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool in_table(const Range (&table)[N], char32_t c) {
  const Range* end = table + N;
  // Finds the first range that starts after c; only the one before it can hold c. In kWide, 0x231C
  // leads to the range at 0x2329, and the range before ends at 0x231B, so the answer is no. When c
  // precedes the whole table there is no earlier range to look at.
  const Range* it = std::upper_bound(table, end, c, [](char32_t v, const Range& r) { return v < r.first; });
  return it != table && c <= (it - 1)->last;
}

}  // namespace

std::size_t cell_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  // kZeroWidth starts at 0x300 and kWide later still, so Latin text skips both searches.
  if (c < 0x300) return 1;
  // This table must come first, because the two overlap: U+3099 and the skin tones at U+1F3FB lie
  // inside wide ranges too, yet take no column after their base character.
  if (in_table(kZeroWidth, c)) return 0;
  return in_table(kWide, c) ? 2 : 1;
}

std::size_t cell_width(std::string_view utf8) {
  std::size_t width = 0;
  while (!utf8.empty()) {
    auto d = decode_utf8(utf8);
    // A malformed piece counts as one cell, matching the single replacement to_utf8_lossy writes
    // for it.
    width += d.scalar ? cell_width(*d.scalar) : 1;
    utf8.remove_prefix(d.length);
  }
  return width;
}

// Fills each line greedily with whole words and keeps the spaces between words that share a line.
// "aa  bb ccc" at 6 cells gives "aa  bb" and "ccc": the space at the break is dropped. Only ' '
// separates words, so tabs and newlines travel inside them.
std::vector<std::string> wrap_at_spaces(std::string_view text, std::size_t cells) {
  if (cells == 0) cells = 1;
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_cells = 0;
  auto push = [&] {
    lines.push_back(std::move(line));
    // A moved-from string has no promised content, so it is cleared before it is filled again.
    line.clear();
    line_cells = 0;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t space_end = text.find_first_not_of(' ', pos);
    if (space_end == std::string_view::npos) space_end = text.size();
    std::size_t spaces = space_end - pos;
    std::size_t word_end = text.find(' ', space_end);
    if (word_end == std::string_view::npos) word_end = text.size();
    std::string_view word = text.substr(space_end, word_end - space_end);
    std::size_t word_cells = cell_width(word);
    pos = word_end;
    if (word.empty()) break;  // trailing spaces
    // An empty line never breaks here, so spaces at the very start of the text are kept as
    // indentation.
    if (!line.empty() && line_cells + spaces + word_cells > cells) {
      push();
    } else {
      line.append(spaces, ' ');
      line_cells += spaces;
    }
    if (line_cells + word_cells <= cells) {
      line += word;
      line_cells += word_cells;
      continue;
    }
    // Reached when the word does not fit even after the break above. It is cut between scalars,
    // and its last part stays open in line, so the next word can follow it.
    for (std::size_t i = 0; i < word.size();) {
      auto d = decode_utf8(word.substr(i));
      std::size_t w = d.scalar ? cell_width(*d.scalar) : 1;
      // A character wider than the whole line, such as a two-cell one at 1 cell, is placed alone
      // and overruns; without the emptiness test an empty line would come before it. Zero-width
      // marks add nothing and so stay with their base.
      if (line_cells + w > cells && !line.empty()) push();
      line += word.substr(i, d.length);
      line_cells += w;
      i += d.length;
    }
  }
  // Empty text, or text of spaces alone, yields one empty line, so the result always has at least
  // one entry.
  if (!line.empty() || lines.empty()) push();
  return lines;
}

}  // namespace support::text
