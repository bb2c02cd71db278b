// Base64 in the standard (+/) and URL-safe (-_) alphabets (RFC 4648).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support::base64 {

// Standard alphabet, with "=" padding.
std::string encode(std::string_view bytes);
// Standard alphabet; requires canonical padding. Nullopt on a character
// outside the alphabet, a bad length, misplaced padding or non-zero
// trailing bits.
std::optional<std::string> decode(std::string_view text);

// URL-safe alphabet without padding (JWT, PKCE).
std::string encode_url(std::string_view bytes);
// URL-safe alphabet with "=" padding.
std::string encode_url_padded(std::string_view bytes);
// URL-safe alphabet; padding is optional, but when present must be right.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace support::base64
