/*
 * Brings images under a byte limit and a side limit, and keeps them in a cache folder under the
 * SHA-256 of their content. The gate recognises the format from the leading bytes, decodes to a
 * plain bitmap, and either passes the original bytes through or shrinks the bitmap and re-encodes
 * it as JPEG. Raw RGBA pixels are first written as PNG, then take the same gate before being
 * stored. Storing does not run the gate itself, so a caller with bytes from elsewhere has to do so
 * first. Lookups go by hash, with the media type read off the file's extension, and loading
 * returns base64 text.
 */
#include "runtime/workspace/image_registry.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "runtime/config/config.h"
#include "support/base64.h"
#include "support/crypto.h"

// stb in this translation unit only, static, PNG and JPEG only: GIF and
// others must not decode.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#endif
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
// Must be defined before the include to take effect; stb refuses an image with a side longer than
// this.
#define STBI_MAX_DIMENSIONS 65536
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace runtime::image_registry {

using file_ops::IoErrorKind;

namespace {

// Tried in this order, so the first result that fits is also the best-looking one.
constexpr int kJpegQualities[] = {85, 70, 55, 40, 25};

// The returned value converts to an IoResult of whatever type the calling function returns.
std::unexpected<IoError> fail(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}

// ---- formats ----------------------------------------------------------------

enum class Format { png, jpeg, tiff, gif, webp, unknown };

// Looks at the leading bytes alone, so a known format here does not mean that the rest of the data
// decodes.
Format sniff(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.starts_with(magic); };
  if (starts("\x89PNG\r\n\x1a\n")) return Format::png;
  if (starts("\xFF\xD8\xFF")) return Format::jpeg;
  // The length is given because the marks contain a zero byte: a plain literal would end there,
  // leaving just "MM" to compare in the second case.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return Format::tiff;
  if (starts("GIF87a") || starts("GIF89a")) return Format::gif;
  // The size test keeps substr within the data. Bytes 4 to 7 hold the RIFF length, which varies
  // and is passed over.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return Format::webp;
  return Format::unknown;
}

std::string_view format_media_type(Format f) {
  switch (f) {
    case Format::png:
      return "image/png";
    case Format::jpeg:
      return "image/jpeg";
    case Format::tiff:
      return "image/tiff";
    case Format::gif:
      return "image/gif";
    case Format::webp:
      return "image/webp";
    case Format::unknown:
      break;
  }
  return "unrecognised data";
}

// An empty result means a type not known here. The gate then skips the comparison with the data,
// while `store` expects PNG.
std::optional<Format> declared_format(std::string_view media_type) {
  if (media_type == "image/png") return Format::png;
  if (media_type == "image/jpeg" || media_type == "image/jpg") return Format::jpeg;
  if (media_type == "image/tiff") return Format::tiff;
  if (media_type == "image/gif") return Format::gif;
  if (media_type == "image/webp") return Format::webp;
  return std::nullopt;
}

std::unexpected<IoError> mismatch(std::string_view media_type, Format actual) {
  return fail(IoErrorKind::invalid_data,
              fmt::format("media type {} does not match the image data ({})", media_type, format_media_type(actual)));
}

// ---- pixels -------------------------------------------------------------------

struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;  // 1 (grey) or 3 (RGB)
  // Rows from top to bottom, channels interleaved and no padding, so the size is width * height *
  // channels.
  std::vector<std::uint8_t> pixels;
};

IoResult<void> check_dimensions(std::uint64_t w, std::uint64_t h) {
  // The decoders pass sides of at most 32 bits, so the 64-bit product cannot wrap. They call this
  // before memory for the pixels is taken, so that a small file claiming huge sides costs nothing.
  if (w == 0 || h == 0 || w * h > kMaxDecodePixels) {
    return fail(IoErrorKind::invalid_data,
                fmt::format("image dimensions {}x{} are outside what can be decoded (at most {} pixels)", w, h,
                            kMaxDecodePixels));
  }
  return {};
}

IoResult<Bitmap> decode_stb(std::string_view bytes) {
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  // stb takes the length as an int; a longer input is cut at INT32_MAX instead of wrapping to a
  // negative number.
  const int len = static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX));
  int w = 0, h = 0, comp = 0;
  // Reads just the header, so the dimensions can be checked before the full decode allocates for
  // them.
  if (!stbi_info_from_memory(data, len, &w, &h, &comp)) {
    return fail(IoErrorKind::invalid_data, fmt::format("failed to decode image: {}", stbi_failure_reason()));
  }
  if (auto ok = check_dimensions(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)); !ok) {
    return std::unexpected(ok.error());
  }
  // Grey with or without alpha (1 or 2 components) becomes one channel, everything else three. stb
  // converts to this count and still reports the file's own count in `comp`.
  const int want = (comp == 1 || comp == 2) ? 1 : 3;  // alpha dropped
  stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &comp, want);
  if (!px) return fail(IoErrorKind::invalid_data, fmt::format("failed to decode image: {}", stbi_failure_reason()));
  Bitmap bm{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), want, {}};
  // Copied into the vector so that stb's buffer can be freed here and the bitmap owns its memory.
  bm.pixels.assign(px, px + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(want));
  stbi_image_free(px);
  return bm;
}

// libtiff, opened on first use.
struct TiffApi {
  // The types come from the libtiff header through decltype, which does not evaluate the names;
  // the program therefore needs no link to the library, and the pointers are filled in by
  // tiff_api().
  decltype(&TIFFClientOpenExt) client_open = nullptr;
  decltype(&TIFFOpenOptionsAlloc) options_alloc = nullptr;
  decltype(&TIFFOpenOptionsFree) options_free = nullptr;
  decltype(&TIFFOpenOptionsSetErrorHandlerExtR) options_set_error_handler = nullptr;
  decltype(&TIFFOpenOptionsSetWarningHandlerExtR) options_set_warning_handler = nullptr;
  decltype(&TIFFGetField) get_field = nullptr;
  decltype(&TIFFReadRGBAImageOriented) read_rgba = nullptr;
  decltype(&TIFFClose) close = nullptr;
  decltype(&TIFFSetErrorHandler) set_error_handler = nullptr;
  decltype(&TIFFSetWarningHandler) set_warning_handler = nullptr;
  // Empty once loading has succeeded, in which case all the pointers above are set. It must be
  // checked before any of them is called.
  std::string load_error;
};

// The handle's own error handler writes into the decoding call's string
// (its user data); the process-wide handlers only keep libtiff from writing
// to the terminal.
int tiff_error_to_call(TIFF*, void* user_data, const char* module, const char* format, va_list ap) {
  // A longer message is cut to fit. Each message replaces the one before, so the caller sees the
  // last error reported.
  char buf[512];
  std::vsnprintf(buf, sizeof buf, format, ap);
  *static_cast<std::string*>(user_data) = module ? fmt::format("{}: {}", module, buf) : std::string(buf);
  // A nonzero result tells libtiff the message is dealt with, so it does not go on to the
  // process-wide handler.
  return 1;
}

int tiff_warning_ignored(TIFF*, void*, const char*, const char*, va_list) { return 1; }

void tiff_message_ignored(const char*, const char*, va_list) {}

const TiffApi& tiff_api() {
  static TiffApi api;
  static std::once_flag once;
  // Runs once for the process, even with several threads decoding. A failure is remembered too:
  // installing the library later has no effect until a restart.
  std::call_once(once, [] {
    void* lib = ::dlopen("libtiff.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      api.load_error = fmt::format("TIFF support is unavailable: {}", why ? why : "libtiff.so.6 not found");
      return;
    }
    // Looks up one function and casts it to the type of its slot. Just the first missing name is
    // kept for the message, though the remaining lookups still run.
    auto sym = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib, name));
      if (!slot && api.load_error.empty()) api.load_error = fmt::format("TIFF support is unavailable: no {}", name);
    };
    sym(api.client_open, "TIFFClientOpenExt");
    sym(api.options_alloc, "TIFFOpenOptionsAlloc");
    sym(api.options_free, "TIFFOpenOptionsFree");
    sym(api.options_set_error_handler, "TIFFOpenOptionsSetErrorHandlerExtR");
    sym(api.options_set_warning_handler, "TIFFOpenOptionsSetWarningHandlerExtR");
    sym(api.get_field, "TIFFGetField");
    sym(api.read_rgba, "TIFFReadRGBAImageOriented");
    sym(api.close, "TIFFClose");
    sym(api.set_error_handler, "TIFFSetErrorHandler");
    sym(api.set_warning_handler, "TIFFSetWarningHandler");
    // The handlers can be set only when every lookup succeeded, as these two pointers may be null
    // otherwise.
    if (api.load_error.empty()) {
      api.set_error_handler(tiff_message_ignored);
      api.set_warning_handler(tiff_message_ignored);
    }
  });
  return api;
}

struct MemFile {
  // A view, not a copy: the image bytes must stay alive until the TIFF handle is closed.
  std::string_view data;
  toff_t pos = 0;
};

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  // The position may lie beyond the end after a seek. Returning 0 there also keeps the subtraction
  // below from wrapping.
  if (n <= 0 || f->pos >= f->data.size()) return 0;
  // A short read at the end is normal: with 100 bytes, position 90 and 1024 requested, 10 are
  // copied.
  const auto count = std::min<toff_t>(static_cast<toff_t>(n), f->data.size() - f->pos);
  std::memcpy(buf, f->data.data() + f->pos, count);
  f->pos += count;
  return static_cast<tmsize_t>(count);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  // toff_t is unsigned, so a negative offset arrives as a huge number and the addition wraps back:
  // -4 from the end of 100 bytes gives 96. The range is not checked here but in mem_read.
  toff_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->data.size() : 0;
  f->pos = base + off;
  return f->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
// Zero tells libtiff that mapping is not available, so it reads through mem_read and mem_seek.
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

IoResult<Bitmap> decode_tiff(std::string_view bytes) {
  const TiffApi& api = tiff_api();
  if (!api.load_error.empty()) return fail(IoErrorKind::other, api.load_error);
  // `file` and `error` are handed to libtiff by address, so both must outlive the handle; each
  // path below closes it before they go out of scope.
  MemFile file{bytes, 0};
  std::string error;
  TIFFOpenOptions* options = api.options_alloc();
  if (!options) return fail(IoErrorKind::other, "failed to decode image: out of memory");
  api.options_set_error_handler(options, tiff_error_to_call, &error);
  api.options_set_warning_handler(options, tiff_warning_ignored, nullptr);
  TIFF* tif = api.client_open("image", "rm", &file, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                              mem_unmap, options);
  // The handle keeps its own copy of the handlers: the options can go now.
  api.options_free(options);
  if (!tif) return fail(IoErrorKind::invalid_data, fmt::format("failed to decode image: {}", error));
  // A missing tag leaves its variable as it is, so absent sides stay 0 and are refused by
  // check_dimensions.
  std::uint32_t w = 0, h = 0;
  std::uint16_t samples = 3;
  api.get_field(tif, TIFFTAG_IMAGEWIDTH, &w);
  api.get_field(tif, TIFFTAG_IMAGELENGTH, &h);
  api.get_field(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  if (auto ok = check_dimensions(w, h); !ok) {
    api.close(tif);
    return std::unexpected(ok.error());
  }
  // One 32-bit value per pixel, allocated after the size check has bounded it.
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  // The top-left orientation puts the first row at the top, as Bitmap expects. The final 1 makes
  // libtiff stop at the first error, so a damaged file fails instead of giving a partly filled
  // picture.
  const int ok = api.read_rgba(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1);
  // Closed before the result is looked at, so success and failure release the handle alike.
  // `error` is a local string and stays readable.
  api.close(tif);
  if (!ok) return fail(IoErrorKind::invalid_data, fmt::format("failed to decode image: {}", error));
  Bitmap bm{w, h, samples <= 2 ? 1 : 3, {}};
  bm.pixels.resize(raster.size() * static_cast<std::size_t>(bm.channels));
  for (std::size_t i = 0; i < raster.size(); ++i) {
    const std::uint32_t p = raster[i];
    if (bm.channels == 1) {
      bm.pixels[i] = static_cast<std::uint8_t>(TIFFGetR(p));
    } else {
      bm.pixels[i * 3] = static_cast<std::uint8_t>(TIFFGetR(p));
      bm.pixels[i * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(p));
      bm.pixels[i * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(p));
    }
  }
  return bm;
}

IoResult<Bitmap> decode(std::string_view bytes) {
  switch (sniff(bytes)) {
    case Format::png:
    case Format::jpeg:
      return decode_stb(bytes);
    case Format::tiff:
      return decode_tiff(bytes);
    case Format::gif:
    case Format::webp:
    case Format::unknown:
      break;
  }
  // GIF and WebP are recognised by `sniff` yet end up here as well, so the gate refuses them even
  // when they are small.
  return fail(IoErrorKind::invalid_data, "failed to decode image: the format is not supported (PNG, JPEG or TIFF)");
}

// Separable Lanczos filter, radius 3, for shrinking.
double lanczos3(double x) {
  x = std::fabs(x);
  // The formula below would be 0/0 at the centre, where its limit is 1.
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  // This is sin(px)/px times sin(px/3)/(px/3), merged into one fraction. It is 0 at distances 1
  // and 2 (apart from rounding) and negative between them, which keeps edges sharp.
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

struct Contribution {
  // weights[k] belongs to source pixel first + k, so a run of neighbouring pixels needs no index
  // list.
  std::size_t first = 0;
  std::vector<double> weights;
};

std::vector<Contribution> contributions(std::uint32_t src, std::uint32_t dst) {
  const double scale = static_cast<double>(src) / dst;
  // When shrinking, the filter widens with the ratio so that every source pixel has a say and fine
  // detail does not alias. From 4000 to 2000 the scale is 2 and the reach 6: output pixel 10 has
  // its centre at 21 and draws on source pixels 15 to 26.
  const double filter_scale = std::max(1.0, scale);
  const double support = 3.0 * filter_scale;
  std::vector<Contribution> out(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    // Pixel centres lie at half positions, which keeps the picture from shifting. For output pixel
    // 0 at scale 2 the centre is 1.0, and the range -5 to 7 is cut to 0 to 7 at the border.
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(src, std::ceil(center + support)));
    Contribution& c = out[i];
    c.first = static_cast<std::size_t>(lo);
    double sum = 0;
    for (std::int64_t j = lo; j < hi; ++j) {
      const double w = lanczos3((static_cast<double>(j) + 0.5 - center) / filter_scale);
      c.weights.push_back(w);
      sum += w;
    }
    // Scaled to add up to 1, so that a flat area keeps its value, also at the borders where part
    // of the filter is cut off.
    if (sum != 0) {
      for (double& w : c.weights) w /= sum;
    }
  }
  return out;
}

// The filter's negative weights can push a sum outside the byte range near hard edges; without the
// clamp 260 would wrap round to 4.
std::uint8_t clamp_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

Bitmap resize(const Bitmap& in, std::uint32_t w, std::uint32_t h) {
  const int ch = in.channels;
  // Horizontal pass into an 8-bit intermediate, then vertical.
  const auto hc = contributions(in.width, w);
  // The new width but still the old height: going from 4000x3000 to 2000x1500, this holds
  // 2000x3000 pixels.
  std::vector<std::uint8_t> mid(static_cast<std::size_t>(w) * in.height * static_cast<std::size_t>(ch));
  for (std::uint32_t y = 0; y < in.height; ++y) {
    const std::uint8_t* row = in.pixels.data() + static_cast<std::size_t>(y) * in.width * ch;
    std::uint8_t* out = mid.data() + static_cast<std::size_t>(y) * w * ch;
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < ch; ++c) {
        double acc = 0;
        for (std::size_t k = 0; k < hc[x].weights.size(); ++k) acc += hc[x].weights[k] * row[(hc[x].first + k) * ch + c];
        out[static_cast<std::size_t>(x) * ch + c] = clamp_byte(acc);
      }
    }
  }
  const auto vc = contributions(in.height, h);
  Bitmap res{w, h, ch, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * static_cast<std::size_t>(ch))};
  const std::size_t stride = static_cast<std::size_t>(w) * ch;
  // The vertical pass adds up whole rows, weighted, rather than going down column by column, so
  // memory is read in order. The sums stay in double until the row is complete and are rounded
  // once.
  std::vector<double> acc(stride);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (std::size_t k = 0; k < vc[y].weights.size(); ++k) {
      const double wgt = vc[y].weights[k];
      const std::uint8_t* src = mid.data() + (vc[y].first + k) * stride;
      for (std::size_t i = 0; i < stride; ++i) acc[i] += wgt * src[i];
    }
    std::uint8_t* dst = res.pixels.data() + y * stride;
    for (std::size_t i = 0; i < stride; ++i) dst[i] = clamp_byte(acc[i]);
  }
  return res;
}

// stb hands over the encoded data in pieces, so this must append rather than assign.
void append_bytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

IoResult<std::string> encode_jpeg(const Bitmap& bm, int quality) {
  std::string out;
  if (!stbi_write_jpg_to_func(append_bytes, &out, static_cast<int>(bm.width), static_cast<int>(bm.height), bm.channels,
                              bm.pixels.data(), quality)) {
    return fail(IoErrorKind::other, "JPEG encoding failed");
  }
  return out;
}

IoResult<std::string> encode_png_rgba(std::uint32_t w, std::uint32_t h, std::string_view rgba) {
  if (w == 0 || h == 0) return fail(IoErrorKind::other, "PNG encoding failed: the image has no pixels");
  // The row length, w * 4, is passed as an int, which limits the width to 536870911. The pixel
  // buffer's size is not checked here; register_rgba does that beforehand.
  if (w > INT32_MAX / 4 || h > INT32_MAX) return fail(IoErrorKind::other, "PNG encoding failed: image too wide");
  std::string out;
  if (!stbi_write_png_to_func(append_bytes, &out, static_cast<int>(w), static_cast<int>(h), 4, rgba.data(),
                              static_cast<int>(w * 4))) {
    return fail(IoErrorKind::other, "PNG encoding failed");
  }
  return out;
}

// Uppercase digits are refused too, so a hash has one spelling and leads to one file name.
bool is_hash(std::string_view hash) {
  return hash.size() == 64 &&
         std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string_view extension_for(std::string_view media_type) {
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/webp") return "webp";
  return "png";
}

}  // namespace

// ---- the gate ---------------------------------------------------------------------

IoResult<BytesAndType> maybe_downsample_raw(std::string_view bytes, std::string_view media_type) {
  const Format actual = sniff(bytes);
  // Comparing with the data stops a wrong label from travelling on with the bytes. A type not
  // known here is let through, and the data alone then decides.
  if (auto declared = declared_format(media_type); declared && *declared != actual) return mismatch(media_type, actual);
  // Decoding happens even if the input looks small enough, since the pixel sides are needed and
  // undecodable data has to be refused instead of passed on.
  auto bitmap = decode(bytes);
  if (!bitmap) return std::unexpected(bitmap.error());
  // Within both limits the original bytes go back unchanged, without loss from re-encoding.
  if (bytes.size() <= kMaxImageBytes && bitmap->width <= kMaxImageSide && bitmap->height <= kMaxImageSide) {
    return BytesAndType{std::string(bytes), std::string(media_type)};
  }
  if (bitmap->width > kMaxImageSide || bitmap->height > kMaxImageSide) {
    // One factor for both sides, the smaller, keeps the proportions: at twice the limit in width
    // and exactly the limit in height, both are halved.
    const double scale = std::min(static_cast<double>(kMaxImageSide) / bitmap->width,
                                  static_cast<double>(kMaxImageSide) / bitmap->height);
    auto side = [&](std::uint32_t v) {
      // The lower bound matters for thin strips: height 1 at a scale of 0.25 rounds to 0, which
      // would leave an image without rows.
      return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(v * scale)), 1, kMaxImageSide);
    };
    *bitmap = resize(*bitmap, side(bitmap->width), side(bitmap->height));
  }
  std::uint64_t last_size = 0;
  // Each attempt encodes the same bitmap, so losses do not add up from one to the next. An image
  // over the byte limit alone comes here in its full dimensions, and the sides are not reduced
  // further if all qualities fail.
  for (const int quality : kJpegQualities) {
    auto jpeg = encode_jpeg(*bitmap, quality);
    if (!jpeg) return std::unexpected(jpeg.error());
    last_size = jpeg->size();
    if (jpeg->size() <= kMaxImageBytes) return BytesAndType{std::move(*jpeg), "image/jpeg"};
  }
  // Carries the sizes as a separate value, which is how is_image_too_large recognises this failure
  // without reading the message.
  IoError err{IoErrorKind::other,
              fmt::format("image still {} bytes after max compression (cap {} bytes)", last_size, kMaxImageBytes),
              ImageTooLargeError{last_size, kMaxImageBytes}};
  return std::unexpected(std::move(err));
}

IoResult<BytesAndType> preflight_base64(std::string_view data, std::string_view media_type) {
  auto bytes = support::base64::decode(data);
  if (!bytes) {
    return fail(IoErrorKind::invalid_data,
                "base64 decode failed: invalid base64 text (a character outside the alphabet, a bad length or "
                "misplaced padding)");
  }
  auto gated = maybe_downsample_raw(*bytes, media_type);
  if (!gated) return std::unexpected(gated.error());
  // The limit was applied to the raw bytes; the base64 text returned is about a third longer. The
  // media type may differ from the one passed in, so callers must take it from the result.
  return BytesAndType{support::base64::encode(gated->bytes), std::move(gated->media_type)};
}

bool is_image_too_large(const IoError& error) { return error.too_large.has_value(); }

// ---- the registry -----------------------------------------------------------------

ImageRegistry::ImageRegistry(std::filesystem::path cache_dir, fs_backend::SharedFsBackend fs)
    : cache_dir_(std::move(cache_dir)), fs_(std::move(fs)) {}

IoResult<ImageRegistry> ImageRegistry::open_on_disk(const std::filesystem::path& cache_dir) {
  auto fs = std::make_shared<const fs_backend::StdFsBackend>();
  if (auto r = fs->create_dir_all(cache_dir.native()); !r) return std::unexpected(file_ops::io_error_from(r.error()));
  // Pasted screenshots can hold anything: only the owner may look.
  if (::chmod(cache_dir.c_str(), 0700) != 0) {
    return std::unexpected(file_ops::io_error_from(std::error_code(errno, std::generic_category())));
  }
  ImageRegistry registry(cache_dir, std::move(fs));
  // Makes `store` restrict each new file too. A registry built directly through the constructor is
  // not given this setting here.
  registry.owner_only_ = true;
  return registry;
}

IoResult<ImageRegistry> ImageRegistry::default_cache() {
  return open_on_disk(runtime::config::default_config_home() / kCacheFolder);
}

IoResult<RegisteredImage> ImageRegistry::store(std::string_view bytes, std::string_view media_type) const {
  // The file name's extension must tell the truth about the bytes.
  const Format actual = sniff(bytes);
  // With an unknown media type the bytes have to be PNG, or the call fails.
  const Format expected = declared_format(media_type).value_or(Format::png);
  if (expected != actual) return mismatch(media_type, actual);
  const std::string hash = support::crypto::sha256_hex(bytes);
  const std::filesystem::path path = cache_dir_ / fmt::format("{}.{}", hash, extension_for(media_type));
  // The name is derived from the content, so an existing file is taken to hold the same bytes and
  // storing an image twice writes it once.
  if (!fs_->exists(path.native())) {
    // Written whole under a temporary name: a crash never leaves a torn
    // entry that later stores would take for the image.
    if (auto w = fs_->write_atomic(path.native(), bytes); !w) return std::unexpected(file_ops::io_error_from(w.error()));
    // The result is ignored on purpose: the folder's 0700 mode already keeps other users out, and
    // the image itself has been written.
    if (owner_only_) (void)::chmod(path.c_str(), 0600);
  }
  return RegisteredImage{hash, std::string(media_type), path};
}

IoResult<std::pair<std::filesystem::path, std::string>> ImageRegistry::find_by_hash(std::string_view hash) const {
  // The hash becomes part of a path: nothing but hex digits may pass.
  if (!is_hash(hash)) {
    return fail(IoErrorKind::invalid_input,
                fmt::format("invalid image hash {:?}: expected 64 lowercase hexadecimal digits", std::string(hash)));
  }
  // Tried in this order, and the first existing file wins. The type is taken from the extension;
  // the file is not opened.
  static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"}};
  for (const auto& [ext, type] : kExtensions) {
    std::filesystem::path path = cache_dir_ / fmt::format("{}.{}", hash, ext);
    if (fs_->exists(path.native())) return std::pair{std::move(path), std::string(type)};
  }
  return fail(IoErrorKind::not_found, fmt::format("image not found for hash {}", hash));
}

IoResult<BytesAndType> ImageRegistry::load(std::string_view hash) const {
  auto found = find_by_hash(hash);
  if (!found) return std::unexpected(found.error());
  auto bytes = fs_->read(found->first.native());
  if (!bytes) return std::unexpected(file_ops::io_error_from(bytes.error()));
  // The `bytes` field holds base64 text here, not raw image data, and the file is returned as
  // stored, with no size check.
  return BytesAndType{support::base64::encode(*bytes), std::move(found->second)};
}

IoResult<RegisteredImage> ImageRegistry::register_rgba(std::uint32_t width, std::uint32_t height,
                                                       std::string_view rgba) const {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;  // cannot overflow 64 bits
  // The first test keeps pixels * 4 from overflowing in the second. A 2x2 image needs 16 bytes; a
  // longer buffer is accepted and the surplus ignored.
  if (pixels > UINT64_MAX / 4 || rgba.size() < pixels * 4) {
    return fail(IoErrorKind::invalid_data, "RGBA buffer size does not match dimensions");
  }
  auto png = encode_png_rgba(width, height, rgba);
  if (!png) return std::unexpected(png.error());
  auto gated = maybe_downsample_raw(*png, "image/png");
  if (!gated) return std::unexpected(gated.error());
  // Stores what the gate returned, with its type: a large picture may have become a JPEG, and the
  // hash is that of the final bytes, not of the RGBA input.
  return store(gated->bytes, gated->media_type);
}

}  // namespace runtime::image_registry
