#include "support/text.h"

#include <algorithm>

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstring>

namespace support::text {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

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
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {std::nullopt, 1};  // stray continuation byte, C0, C1, F5..FF
  }

  std::size_t i = 1;
  for (; i < need; ++i) {
    if (i >= bytes.size()) return {std::nullopt, i};
    const auto b = static_cast<unsigned char>(bytes[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {std::nullopt, i};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need};
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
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
    // Most text is ASCII: eight bytes at a time while no high bit is set.
    if (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Decoded d = decode_utf8(bytes.substr(i));
    if (!d.scalar) return false;
    i += d.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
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
      append_utf8(out, kReplacementChar);
    }
    i += d.length;
  }
  return out;
}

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
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start_unicode_ws(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Decoded d = decode_utf8(s.substr(i));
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
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    const Utf8Decoded d = decode_utf8(s.substr(start, end - start));
    if (!d.scalar || d.length != end - start || !is_unicode_whitespace(*d.scalar)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode_ws(std::string_view s) {
  return trim_end_unicode_ws(trim_start_unicode_ws(s));
}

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
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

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

std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn cr) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    const bool drop = cr == CarriageReturn::drop || (cr == CarriageReturn::drop_in_crlf && nl != std::string_view::npos);
    if (drop && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool is_unicode_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  const locale_t locale = utf8_ctype_locale();
  return locale != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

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
            out.append(text.substr(0, d.length));
          }
      }
    }
    text.remove_prefix(d.length);
  }
  return out + "\"";
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace support::text
