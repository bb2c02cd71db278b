/*
 * Turns bytes into base64 text and back, in the standard and the URL alphabet. The public
 * functions only choose the alphabet and the padding rule; encode_with and decode_with do the
 * work, the latter through a lookup table built once per alphabet. Decoding is strict: a character
 * outside the alphabet, white space included, gives nullopt and no partial result.
 */
#include "support/base64.h"

#include <array>
#include <cstdint>

namespace support::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole quads: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Without the casts a byte from 0x80 up could be sign-extended and overwrite its neighbours'
    // bits.
    const std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    // One leftover byte makes two characters, two make three, with the unused low bits zero: "M"
    // (0x4D) becomes "TQ", then "==" when padded.
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::array<std::int8_t, 256> make_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  // 0 is a valid value, that of 'A', so -1 marks characters outside the alphabet.
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

std::optional<std::string> decode_with(std::string_view in, const std::array<std::int8_t, 256>& table,
                                       bool padding_required) {
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') {
    // At most two are counted; a third '=' stays in the body and fails the table lookup.
    pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
    if (in.size() % 4 != 0) return std::nullopt;  // padding only completes a quad
  }
  const std::string_view body = in.substr(0, in.size() - pad);
  const std::size_t tail = body.size() % 4;
  // A single leftover character carries 6 bits, too few for a byte.
  if (tail == 1) return std::nullopt;
  if (padding_required && in.size() % 4 != 0) return std::nullopt;
  if (pad > 0 && pad != 4 - tail) return std::nullopt;

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Older bits may shift out at the top: at most 12 low bits are still unread here.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so every text decodes from one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStandard, true); }
std::string encode_url(std::string_view bytes) { return encode_with(bytes, kUrl, false); }
std::string encode_url_padded(std::string_view bytes) { return encode_with(bytes, kUrl, true); }

std::optional<std::string> decode(std::string_view text) {
  static const auto table = make_table(kStandard);
  return decode_with(text, table, true);
}

std::optional<std::string> decode_url(std::string_view text) {
  static const auto table = make_table(kUrl);
  // Padding may be left out here, but when present it must still complete a quad.
  return decode_with(text, table, false);
}

}  // namespace support::base64
