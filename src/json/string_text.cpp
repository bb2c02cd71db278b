#include "json/string_text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "json/write.h"
#include "support/text.h"

namespace json {

void append_string(std::string& out, std::string_view text) {
  static_assert(std::endian::native == std::endian::little, "the word scan takes the first byte as the lowest");
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  static constexpr char kHex[] = "0123456789abcdef";
  // The high bit of the first byte of `w` below 0x20, a quote or a
  // backslash is set (later bits may be set wrongly; only the first counts).
  auto escape_mask = [](std::uint64_t w) {
    auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    return ((w - kOnes * 0x20) & ~w & kHigh) | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\'));
  };
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t o = out.size();
  out.resize(o + text.size() + 2);
  out[o++] = '"';
  auto escape = [&](unsigned char c) {
    // Two or six bytes for one: room for them and for the rest unescaped,
    // grown by a part of this text's length (never of the whole buffer, which
    // a writer of a long body appends many strings to).
    const auto rest = static_cast<std::size_t>(end - p);
    const std::size_t need = o + 6 + rest + 1;
    if (out.size() < need) out.resize(need + text.size() / 8 + 32);
    out[o++] = '\\';
    switch (c) {
      case '"': out[o++] = '"'; break;
      case '\\': out[o++] = '\\'; break;
      case '\b': out[o++] = 'b'; break;
      case '\t': out[o++] = 't'; break;
      case '\n': out[o++] = 'n'; break;
      case '\f': out[o++] = 'f'; break;
      case '\r': out[o++] = 'r'; break;
      default:
        out[o++] = 'u';
        out[o++] = '0';
        out[o++] = '0';
        out[o++] = kHex[c >> 4];
        out[o++] = kHex[c & 0xF];
    }
  };
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t m = escape_mask(w);
    const std::size_t plain = m == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(m) / 8);
    std::memcpy(out.data() + o, p, plain);
    o += plain;
    p += plain;
    if (m != 0) escape(static_cast<unsigned char>(*p++));
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p++);
    if (c >= 0x20 && c != '"' && c != '\\') {
      out[o++] = static_cast<char>(c);
    } else {
      escape(c);
    }
  }
  out[o++] = '"';
  out.resize(o);
}

void append_any_string(std::string& out, std::string_view text) {
  if (support::text::is_valid_utf8(text)) {
    append_string(out, text);
  } else {
    // Rare: the dump's own replacement, so the bytes cannot drift from it.
    dump_to(out, nlohmann::json(std::string(text)));
  }
}

}  // namespace json
