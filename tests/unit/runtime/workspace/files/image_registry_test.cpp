/*
 * Checks the image registry's on-disk store and the size and type checks that images go through.
 * Bitmaps are generated in memory, and small PNGs come from the registry's own encoder, so no
 * sample files are needed. Those bytes are then stored, looked up by hash, damaged or mislabelled,
 * and the result or the kind of error is compared. Headers are also patched or built by hand where
 * a test needs dimensions or a format that the encoder path doesn't supply.
 */
#include "runtime/workspace/image_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "support/base64.h"
#include "support/crypto.h"
#include "../../../test_support/temp_dir.h"

namespace {

using namespace runtime::image_registry;
using runtime::file_ops::IoErrorKind;
using velq_test::TempDir;

// Builds w x h pixels of four bytes each. The first factor is widened to size_t so that the
// product isn't computed in 32 bits. The noisy form uses a fixed seed, so a run can be repeated
// exactly.
std::string rgba(std::uint32_t w, std::uint32_t h, bool noisy = false) {
  std::string px(static_cast<std::size_t>(w) * h * 4, '\0');
  std::mt19937 rng(7);
  // Without noise, each fourth byte is an opaque alpha of 255 and the others follow i % 251: byte
  // 3 is 255, byte 4 is 4 and byte 252 is 1.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<char>(noisy ? rng() : (i % 4 == 3 ? 255 : i % 251));
  return px;
}

// A real PNG made through the registry's own encoder path.
std::string png_of(std::uint32_t w, std::uint32_t h) {
  // The directory lives only as long as this call, so the file is read into the returned string
  // before it goes.
  TempDir dir;
  auto reg = ImageRegistry::open_on_disk(dir.path());
  auto img = reg->register_rgba(w, h, rgba(w, h));
  return dir.read(img->path.filename().string());
}

// Masks off the file type and keeps the permission bits. If stat fails the zeroed struct gives
// mode 0, which makes the comparisons with 0700 and 0600 fail.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The file name is the SHA-256 of the raw bytes plus an extension, so storing the same image twice
// gives an equal result. Loading returns base64 text, not the raw bytes that were stored.
TEST(ImageRegistry, StoreIsContentAddressedAndOwnerOnly) {
  TempDir dir;
  auto reg = ImageRegistry::open_on_disk(dir.path() / "image_cache");
  ASSERT_TRUE(reg);
  EXPECT_EQ(mode_of(dir.path() / "image_cache"), 0700u);
  const std::string png = png_of(2, 2);
  auto a = reg->store(png, "image/png");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->hash, support::crypto::sha256_hex(png));
  EXPECT_EQ(a->path, dir.path() / "image_cache" / (a->hash + ".png"));
  EXPECT_EQ(mode_of(a->path), 0600u);
  auto b = reg->store(png, "image/png");
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);

  auto loaded = reg->load(a->hash);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->bytes, support::base64::encode(png));
  EXPECT_EQ(loaded->media_type, "image/png");
}

TEST(ImageRegistry, ExtensionsAndLookupOrder) {
  TempDir dir;
  auto reg = ImageRegistry::open_on_disk(dir.path());
  // Just the leading signature is genuine. Storing succeeds all the same, so it doesn't need an
  // image that decodes.
  const std::string jpeg = "\xFF\xD8\xFF\xE0 pretend";
  auto j = reg->store(jpeg, "image/jpeg");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->path.extension(), ".jpg");
  auto found = reg->find_by_hash(j->hash);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, "image/jpeg");

  auto gif = reg->store("GIF89a....", "image/gif");
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->path.extension(), ".gif");

  // With both a .png and a .jpg for one hash, the .png wins.
  const std::string hash(64, 'a');
  // Neither file's content hashes to this name, so the lookup goes by name and extension alone.
  dir.write(hash + ".jpg", "j");
  dir.write(hash + ".png", "p");
  auto both = reg->find_by_hash(hash);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->second, "image/png");
}

TEST(ImageRegistry, LookupRefusals) {
  TempDir dir;
  auto reg = ImageRegistry::open_on_disk(dir.path());
  const std::string absent(64, 'b');
  auto missing = reg->load(absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
  EXPECT_EQ(missing.error().message, "image not found for hash " + absent);
  // These are a path, 64 characters that aren't hex digits, a hash one character short, and an
  // empty string. A malformed hash is invalid_input, while a well-formed but absent one is
  // not_found.
  for (const std::string& bad : {std::string("../../etc/passwd"), std::string(64, 'G'), std::string(63, 'a'), std::string()}) {
    SCOPED_TRACE(bad);
    auto r = reg->find_by_hash(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_input);
  }
}

TEST(ImageRegistry, DeclaredTypeMustMatchBytes) {
  TempDir dir;
  auto reg = ImageRegistry::open_on_disk(dir.path());
  const std::string png = png_of(1, 1);
  // The last pair shows that bytes of no known image type are refused too, even under a generic
  // media type.
  for (const auto& [bytes, type] : std::vector<std::pair<std::string, std::string>>{
           {png, "image/jpeg"}, {"GIF89a..", "image/png"}, {"not an image", "application/octet-stream"}}) {
    SCOPED_TRACE(type);
    auto r = reg->store(bytes, type);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
    EXPECT_TRUE(r.error().message.starts_with("media type " + type + " does not match")) << r.error().message;
  }
  auto gated = maybe_downsample_raw(png, "image/jpeg");
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().kind, IoErrorKind::invalid_data);
}

TEST(RegisterRgba, BufferSizeCheck) {
  TempDir dir;
  auto reg = ImageRegistry::open_on_disk(dir.path());
  // 100 x 100 pixels need 40000 bytes. One byte fewer is refused and leaves the directory empty,
  // while one byte more is accepted.
  auto short_buf = reg->register_rgba(100, 100, std::string(39999, '\0'));
  ASSERT_FALSE(short_buf);
  EXPECT_EQ(short_buf.error().message, "RGBA buffer size does not match dimensions");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_TRUE(reg->register_rgba(100, 100, std::string(40000, '\0')));
  EXPECT_TRUE(reg->register_rgba(100, 100, std::string(40001, '\0')));
  // Four bytes for each of these pixels exceeds 64 bits, so the size computation must report a
  // mismatch instead of wrapping round.
  auto overflow = reg->register_rgba(UINT32_MAX, UINT32_MAX, "");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "RGBA buffer size does not match dimensions");
}

TEST(RegisterRgba, WideBitmapIsScaledToJpeg) {
  TempDir dir;
  auto reg = ImageRegistry::open_on_disk(dir.path());
  // One pixel too wide is enough to trigger scaling. The height becomes 100 x 8000 / 8001, about
  // 99.99, which must round to 100.
  auto img = reg->register_rgba(8001, 100, rgba(8001, 100));
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(img->media_type, "image/jpeg");
  EXPECT_EQ(img->path.extension(), ".jpg");
  const std::string stored = dir.read(img->path.filename().string());
  int w = 0, h = 0;
  // The JPEG's frame header carries the size: 8000 wide, height in proportion.
  const auto sof = stored.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // After the two marker bytes come a two-byte length and one precision byte, so the height starts
  // at offset 5 and the width at 7, high byte first. The unsigned casts stop bytes above 127 from
  // turning negative.
  h = (static_cast<unsigned char>(stored[sof + 5]) << 8) | static_cast<unsigned char>(stored[sof + 6]);
  w = (static_cast<unsigned char>(stored[sof + 7]) << 8) | static_cast<unsigned char>(stored[sof + 8]);
  EXPECT_EQ(w, 8000);
  EXPECT_EQ(h, 100);
}

TEST(MaybeDownsample, SmallImagesPassUnchanged) {
  const std::string png = png_of(3, 2);
  auto out = maybe_downsample_raw(png, "image/png");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->bytes, png);
  EXPECT_EQ(out->media_type, "image/png");

  const std::string b64 = support::base64::encode(png);
  // Takes base64 and gives base64 back, and a small image must return as the identical text.
  auto pre = preflight_base64(b64, "image/png");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->bytes, b64);
}

TEST(MaybeDownsample, LargeNoisyImageIsReencodedAsJpeg) {
  // 1300 x 1300 of noise: a PNG above 5 MiB, and a JPEG that fits.
  TempDir dir;
  auto reg = ImageRegistry::open_on_disk(dir.path());
  // The noise is 1300 x 1300 x 4 = 6,760,000 bytes that barely compress, against 5,242,880 in 5
  // MiB. The random alpha counts: three channels alone would be 5,070,000.
  auto img = reg->register_rgba(1300, 1300, rgba(1300, 1300, true));
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(img->media_type, "image/jpeg");
  EXPECT_LE(std::filesystem::file_size(img->path), kMaxImageBytes);
}

TEST(MaybeDownsample, Refusals) {
  auto gif = maybe_downsample_raw("GIF89a\x01\x00\x01\x00", "image/gif");
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().kind, IoErrorKind::invalid_data);
  // The refusal must not be classed as too large, so a caller can tell the two cases apart.
  EXPECT_FALSE(is_image_too_large(gif.error()));

  auto corrupt = maybe_downsample_raw("\x89PNG\r\n\x1a\n garbage", "image/png");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, IoErrorKind::invalid_data);

  auto b64 = preflight_base64("not base64!", "image/png");
  ASSERT_FALSE(b64);
  EXPECT_TRUE(b64.error().message.starts_with("base64 decode failed: "));

  // A header claiming 12000 x 9000 (over the pixel cap) is refused before
  // any pixel is decoded.
  std::string png = png_of(1, 1);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // A PNG has an 8-byte signature, then a 4-byte chunk length and the 4-byte name IHDR, so the
  // width is at offset 16 and the height at 20, both big-endian. The chunk's checksum is left as
  // it was.
  put32(16, 12000);
  put32(20, 9000);
  auto huge = maybe_downsample_raw(png, "image/png");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message.starts_with("image dimensions 12000x9000")) << huge.error().message;
}

TEST(MaybeDownsample, TiffDecodesThroughTheLazilyLoadedLibrary) {
  // An uncompressed 2 x 1 RGB baseline TIFF, little-endian.
  std::string t("II*\0\x08\0\0\0", 8);
  auto u16 = [&](std::uint16_t v) { t.push_back(static_cast<char>(v)), t.push_back(static_cast<char>(v >> 8)); };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>(v >> (8 * i)));
  };
  const std::uint16_t entries = 9;
  // 8 + 2 + 9 x 12 + 4 = 122 is where the array begins, and its three 16-bit values bring the
  // pixel data to 128. Adding an entry means changing the count, which moves both offsets.
  const std::uint32_t data_at = 8 + 2 + entries * 12 + 4 + 6;  // after IFD and the BitsPerSample array
  u16(entries);
  // Writes one 12-byte directory entry. A 16-bit value can go through u32 because in little-endian
  // order it occupies the first bytes of the field. The calls below keep the tags in ascending
  // order, as TIFF requires.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    u16(tag), u16(type), u32(count), u32(value);
  };
  entry(256, 3, 1, 2);                   // width
  entry(257, 3, 1, 1);                   // height
  // Three 16-bit values don't fit in the 4-byte field, so it holds their offset, 122.
  entry(258, 3, 3, 8 + 2 + entries * 12 + 4);  // bits per sample -> array
  entry(259, 3, 1, 1);                   // no compression
  entry(262, 3, 1, 2);                   // RGB
  entry(273, 4, 1, data_at);             // strip offset
  entry(277, 3, 1, 3);                   // samples per pixel
  entry(278, 3, 1, 1);                   // rows per strip
  entry(279, 4, 1, 6);                   // strip byte count
  u32(0);
  u16(8), u16(8), u16(8);
  // The explicit length is needed because the pixels, one red and one green, contain zero bytes.
  t += std::string("\xff\x00\x00\x00\xff\x00", 6);
  auto out = maybe_downsample_raw(t, "image/tiff");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->bytes, t);  // small: passed through unchanged
  // Twenty bytes keep the header but end inside the first directory entry, which would run to byte
  // 22.
  auto broken = maybe_downsample_raw(t.substr(0, 20), "image/tiff");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, IoErrorKind::invalid_data);
  // libtiff's own text reaches the message through the handle's handler.
  EXPECT_GT(broken.error().message.size(), std::string_view("failed to decode image: ").size()) << broken.error().message;
}

}  // namespace
