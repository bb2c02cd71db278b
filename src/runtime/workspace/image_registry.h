// The content-addressed image cache and the size gate every image passes
// before it is stored or sent to a model.
//
// Cache files are "<sha256 hex>.<ext>" in the image_cache folder of the
// configuration home (folder 0700, files 0600). The gate decodes PNG, JPEG
// and TIFF (libtiff is opened on first use, so start-up never loads it);
// GIF and WebP are stored by media type but cannot be decoded. Dimensions
// are read from the header and absurd ones refused before any pixel is
// decoded, and a declared media type must agree with the bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/session/fs_backend.h"
#include "runtime/workspace/file_ops.h"

namespace runtime::image_registry {

using file_ops::ImageTooLargeError;
using file_ops::IoError;
using file_ops::IoResult;

inline constexpr std::uint64_t kMaxImageBytes = 5242880;
inline constexpr std::uint32_t kMaxImageSide = 8000;
// Images above this many pixels are refused before decoding.
inline constexpr std::uint64_t kMaxDecodePixels = 100'000'000;
inline constexpr std::string_view kCacheFolder = "image_cache";

struct RegisteredImage {
  std::string hash;  // 64 lowercase hexadecimal digits
  std::string media_type;
  std::filesystem::path path;
  bool operator==(const RegisteredImage&) const = default;
};

struct BytesAndType {
  std::string bytes;
  std::string media_type;
  bool operator==(const BytesAndType&) const = default;
};

class ImageRegistry {
 public:
  // A registry over `cache_dir` as it is (nothing created, no permission
  // changes): for tests and embedders with their own backend.
  ImageRegistry(std::filesystem::path cache_dir, fs_backend::SharedFsBackend fs);

  // The configuration home's image_cache folder over the standard backend,
  // created when missing and kept owner-only.
  static IoResult<ImageRegistry> default_cache();
  // The same for any folder on disk.
  static IoResult<ImageRegistry> open_on_disk(const std::filesystem::path& cache_dir);

  const std::filesystem::path& cache_dir() const { return cache_dir_; }

  // Writes "<hash>.<ext>" once (ext from the media type: jpg, gif, webp,
  // else png); the bytes must be of that format.
  IoResult<RegisteredImage> store(std::string_view bytes, std::string_view media_type) const;
  // Tries png, jpg, jpeg, gif, webp in that order. `hash` must be 64
  // lowercase hexadecimal digits.
  IoResult<std::pair<std::filesystem::path, std::string>> find_by_hash(std::string_view hash) const;
  // The file as base64 text and its media type.
  IoResult<BytesAndType> load(std::string_view hash) const;
  // An RGBA bitmap (8 bits a sample, row by row) as PNG, through the gate.
  IoResult<RegisteredImage> register_rgba(std::uint32_t width, std::uint32_t height, std::string_view rgba) const;

 private:
  std::filesystem::path cache_dir_;
  fs_backend::SharedFsBackend fs_;
  bool owner_only_ = false;  // chmod cache files to 0600 (on-disk registries)
};

// At most kMaxImageBytes and kMaxImageSide pixels a side: unchanged.
// Otherwise decoded, scaled (Lanczos, radius 3) to fit 8000 x 8000, and
// re-encoded as JPEG at quality 85, 70, 55, 40, 25 until it fits; still too
// big carries an ImageTooLargeError.
IoResult<BytesAndType> maybe_downsample_raw(std::string_view bytes, std::string_view media_type);

// The gate for base64 text; returns base64 text.
IoResult<BytesAndType> preflight_base64(std::string_view data, std::string_view media_type);

bool is_image_too_large(const IoError& error);

}  // namespace runtime::image_registry
