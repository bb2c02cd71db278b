/*
 * Checks hashing, randomness, Base64 and UUIDs from the outside, mostly by comparing results with
 * fixed strings. The hash tests cover both the one-shot functions and the incremental object. The
 * Base64 tests run each sample through both alphabets in both directions, then list the input the
 * decoders must refuse. Random values can only be tested for length, shape and not repeating.
 */
#include "support/base64.h"
#include "support/crypto.h"
#include "support/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace support {
namespace {

TEST(Sha256, MatchesKnownVectors) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1'000'000, 'a');
  EXPECT_EQ(crypto::sha256_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  const auto raw = crypto::sha256("abc");
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
}

// Fed in pieces, and a copy taken midway going on with the rest, the digest
// is the one of the whole text (pieces that end inside and on a 64-byte block).
TEST(Sha256, PiecesAndACopyTakenMidwayGiveTheWholeDigest) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  // 63 stops one byte short of a block, 64 fills it exactly, and 129 is two blocks plus one byte;
  // 0 and 300 leave one side of the cut empty.
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{129}, text.size()}) {
    crypto::Sha256 head;
    head.update(std::string_view(text).substr(0, cut));
    crypto::Sha256 copy = head;
    copy.update(std::string_view(text).substr(cut));
    EXPECT_EQ(copy.digest(), crypto::sha256(text)) << cut;
    EXPECT_EQ(head.digest(), crypto::sha256(text.substr(0, cut))) << cut;  // untouched by the copy
  }
}

TEST(Random, ProducesRequestedLengthAndVaries) {
  EXPECT_EQ(crypto::random_bytes(0), "");
  EXPECT_EQ(crypto::random_bytes(33).size(), 33u);
  EXPECT_NE(crypto::random_bytes(32), crypto::random_bytes(32));
  EXPECT_NE(crypto::random_u64(), crypto::random_u64());
}

TEST(Base64, EncodesRfc4648Vectors) {
  struct Case {
    std::string in;
    const char* standard;
    const char* url;
  };
  // The last row reaches the two characters where the alphabets differ: fb ff fe splits into the
  // six-bit values 62, 63, 63, 62, giving "+//+" or "-__-".
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64::encode(c.in), c.standard);
    EXPECT_EQ(base64::encode_url(c.in), c.url);
    EXPECT_EQ(base64::decode(c.standard), c.in) << c.standard;
    EXPECT_EQ(base64::decode_url(c.url), c.in) << c.url;
  }
  EXPECT_EQ(base64::encode_url_padded("\xfb\xff"), "-_8=");
  EXPECT_EQ(base64::decode_url("-_8="), "\xfb\xff");
}

TEST(Base64, RejectsMalformedInput) {
  // "Zh==" has the right length, but h is 33, binary 100001, and its low four bits belong to no
  // byte, so they must be zero as in g, 32.
  for (const char* bad : {"Zg", "Zg=", "Z", "Zm9v=", "Zm=v", "Zh==", "Zm9v!A==", "-_8=", "Zg==Zg==", "====", " Zg=="}) {
    EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
  }
  // Padding may be left out here, but if present it must be exact. "Z" and "Zm9vY" end in a lone
  // character, whose six bits cannot fill a byte.
  for (const char* bad : {"Z", "Zg=", "+/8", "Zh", "Zg===", "Zm9vY"}) {
    EXPECT_FALSE(base64::decode_url(bad).has_value()) << bad;
  }
}

TEST(Uuid, IsVersion4Rfc4122AndUnique) {
  // The fixed 4 is the version, and [89ab] is a digit whose top two bits are 10, the variant.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid::uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace support
