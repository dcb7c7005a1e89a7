#include "player/picture.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include "base/signal.h"
#include "base/wait.h"

namespace kiv::player {

namespace {

const char kLimitText[] = "Use a PNG or JPEG within the picture size limit.";
const char kDecodeText[] = "The PNG or JPEG could not be decoded.";

// The largest ancillary chunk we keep in memory; pictures need none.
constexpr png_alloc_size_t kPngChunkMax = 1 << 20;

bool WithinLimits(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
         width * height <= kMaxPicturePixels;
}

// The decoders report errors by longjmp. Every function that calls setjmp
// below holds only plain C values, so no destructor is ever skipped; the
// pixel memory is owned by the caller and handed in as a raw pointer.

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t at;
};

void PngRead(png_structp png, png_bytep out, png_size_t count) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > src->size - src->at) png_error(png, "truncated");
  std::memcpy(out, src->data + src->at, count);
  src->at += count;
}

void PngQuiet(png_structp, png_const_charp) {}

uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Reads the PNG's size from its first chunk, which must be IHDR; with out
// set, decodes the whole picture as RGBA into out. Returns false on any
// decoding error.
bool PngDecode(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height, uint8_t* out) {
  if (out == nullptr) {
    if (size < 33 || BigEndian32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) return false;
    *width = BigEndian32(data + 16);
    *height = BigEndian32(data + 20);
    return true;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, PngQuiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  PngSource src{data, size, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_user_limits(png, kMaxPictureSide, kMaxPictureSide);
  png_set_chunk_malloc_max(png, kPngChunkMax);
  png_set_chunk_cache_max(png, 128);
  png_set_read_fn(png, &src, PngRead);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != *width || png_get_image_height(png, info) != *height) {
    png_error(png, "size changed");
  }
  {
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t stride = static_cast<size_t>(*width) * 4;
    if (png_get_rowbytes(png, info) != stride) png_error(png, "unexpected row size");
    for (int pass = 0; pass < passes; ++pass) {
      for (uint32_t y = 0; y < *height; ++y) png_read_row(png, out + y * stride, nullptr);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void JpegExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void JpegQuiet(j_common_ptr, int) {}

// Converts one row of CMYK as libjpeg gives it (Adobe pictures store the
// inks inverted) to RGBA in place: the row holds width * 4 bytes either way.
void CmykToRgba(uint8_t* row, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x) {
    uint8_t* p = row + x * 4;
    unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) {
      c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    }
    p[0] = static_cast<uint8_t>(c * k / 255);
    p[1] = static_cast<uint8_t>(m * k / 255);
    p[2] = static_cast<uint8_t>(y * k / 255);
    p[3] = 0xff;
  }
}

bool JpegDecode(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height, uint8_t* out) {
  jpeg_decompress_struct cinfo{};
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegExit;
  err.mgr.emit_message = JpegQuiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (out != nullptr && (cinfo.image_width != *width || cinfo.image_height != *height)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  *width = cinfo.image_width;
  *height = cinfo.image_height;
  if (out != nullptr) {
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    const size_t stride = static_cast<size_t>(*width) * 4;
    if (cinfo.output_width != *width || cinfo.output_height != *height || cinfo.output_components != 4) {
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = out + cinfo.output_scanline * stride;
      jpeg_read_scanlines(&cinfo, &row, 1);
      if (cmyk) CmykToRgba(row, *width, cinfo.saw_Adobe_marker);
    }
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

using DecodeFn = bool (*)(const uint8_t*, size_t, uint32_t*, uint32_t*, uint8_t*);

DecodeFn FormatOf(const proto::Bytes& data) {
  static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (data.size() >= sizeof kPng && std::memcmp(data.data(), kPng, sizeof kPng) == 0) return PngDecode;
  if (data.size() >= 3 && data.data()[0] == 0xff && data.data()[1] == 0xd8 && data.data()[2] == 0xff) {
    return JpegDecode;
  }
  return nullptr;
}

}  // namespace

base::Result<Image> DecodePicture(const proto::Bytes& data, [[maybe_unused]] const base::Context& scope) {
  const DecodeFn decode = FormatOf(data);
  Image image;
  if (decode == nullptr || !decode(data.data(), data.size(), &image.Width, &image.Height, nullptr) ||
      !WithinLimits(image.Width, image.Height)) {
    return base::Error(kLimitText);
  }
  image.RGBA.resize(static_cast<size_t>(image.Width) * image.Height * 4);
  uint32_t width = image.Width, height = image.Height;
  if (!decode(data.data(), data.size(), &width, &height, image.RGBA.data()) || width != image.Width ||
      height != image.Height) return base::Error(kDecodeText);
  return image;
}

base::Error WaitVisible(const base::Context& scope, base::Clock& clock,
                        const std::function<Visibility()>& visible) {
  base::Until deadline = base::After(clock, std::chrono::seconds(6));
  base::Ticker tick(clock, std::chrono::milliseconds(50));
  base::Error last;
  for (;;) {
    if (base::Error err = scope.Err()) return err;
    Visibility v = visible();
    if (v.Visible) return base::Error();
    if (v.Err) last = v.Err;
    switch (base::Wait(scope.Done(), deadline, tick)) {
      case 0: return scope.Err();
      case 1: return last ? last : base::Error("The display could not be woken or is unavailable.");
      default: break;
    }
  }
}

}  // namespace kiv::player
