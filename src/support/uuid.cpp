/*
 * Turns 16 random bytes into UUID text after forcing the top four bits of byte 6 and the top two
 * of byte 8: 0xF3 becomes 0x43 and 0xB3.
 */
#include "support/uuid.h"

#include "support/crypto.h"

namespace support::uuid {

std::string uuid_v4() {
  std::string b = crypto::random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = crypto::to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace support::uuid
