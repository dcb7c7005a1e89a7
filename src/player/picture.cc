#include "player/picture.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "base/signal.h"
#include "base/wait.h"

namespace kiv::player {

namespace {

const char kLimitText[] = "Use a PNG or JPEG within the picture size limit.";
const char kDecodeText[] = "The PNG or JPEG could not be decoded.";

// The largest ancillary chunk we keep in memory; pictures need none.
constexpr png_alloc_size_t kPngChunkMax = 1 << 20;

// A progressive JPEG may repeat a scan of a few bytes over the whole picture
// again and again, so the scans bound the work, both in number and in the
// 8x8 blocks they run over together: as many blocks as the largest picture
// has pixels, 64 scans over all of it. The usual progressions take 10 or so.
constexpr int kJpegScansMax = 300;
constexpr uint64_t kJpegScanBlocksMax = kMaxPicturePixels;
// What libjpeg may allocate: the coefficients of a progressive CMYK picture
// of the largest size (256 MiB) and its working rows.
constexpr long kJpegMemoryMax = 288L << 20;

// Whether the decode is to stop. A plain function, so the decoders below
// hold no C++ value across their jumps.
bool Stopped(const base::Context* scope) { return scope != nullptr && static_cast<bool>(scope->Err()); }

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
  // Every row is in, and the image data's check sums (the last chunk's CRC,
  // the Adler-32 of the compressed stream) have been verified.
  bool rowsRead;
};

// What the decode jumps back with: a failure, or the data's end after every
// row was read.
constexpr int kPngFailed = 1;
constexpr int kPngEndedAfterRows = 2;

// Data that ends before the last row is a truncated picture. Data that ends
// after it lacks only chunks the picture does not need, such as the end
// chunk, which carries nothing: the picture is whole.
void PngRead(png_structp png, png_bytep out, png_size_t count) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > src->size - src->at) {
    if (src->rowsRead) png_longjmp(png, kPngEndedAfterRows);
    png_error(png, "truncated");
  }
  std::memcpy(out, src->data + src->at, count);
  src->at += count;
}

// Errors end the decode, and benign errors are made errors (below): with the
// chunks skipped below, those left speak of corrupt image data (an Adler-32
// that fails, image data beyond the picture, palette indices beyond the
// palette) or of a tRNS that does not fit. No text goes to stderr.
[[noreturn]] void PngFail(png_structp png, png_const_charp) { png_longjmp(png, kPngFailed); }

// Warnings on reading only concern ancillary chunks, which the rows never
// depend on: a bad check sum (the chunk is then dropped, a tRNS with it, so
// the picture shows opaque), or one too large to keep. The decode goes on.
void PngQuiet(png_structp, png_const_charp) {}

// The ancillary chunks libpng knows and the picture does not need: skipped
// unread, so their faults (a colour profile libpng frowns on, a bad time
// stamp) cost nothing. Their check sums are still verified. tRNS is kept, as
// it gives the alpha.
const png_byte kPngUnused[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0"
                              "tEXt\0tIME\0zTXt";

uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Reads the PNG's size from its first chunk, which must be IHDR; with out
// set, decodes the whole picture as RGBA into out, and to its end chunk or
// the end of the data after the last row. Returns false on any decoding
// error, or once scope has ended.
bool PngDecode(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height, uint8_t* out,
               const base::Context* scope) {
  if (out == nullptr) {
    if (size < 33 || BigEndian32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) return false;
    *width = BigEndian32(data + 16);
    *height = BigEndian32(data + 20);
    return true;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngQuiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  PngSource src{data, size, 0, false};
  switch (setjmp(png_jmpbuf(png))) {
    case 0: break;
    case kPngEndedAfterRows: png_destroy_read_struct(&png, &info, nullptr); return true;
    default: png_destroy_read_struct(&png, &info, nullptr); return false;
  }
  png_set_user_limits(png, kMaxPictureSide, kMaxPictureSide);
  png_set_chunk_malloc_max(png, kPngChunkMax);
  png_set_chunk_cache_max(png, 128);
  png_set_benign_errors(png, 0);
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_WARN_DISCARD);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kPngUnused, static_cast<int>(sizeof kPngUnused / 5));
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
      for (uint32_t y = 0; y < *height; ++y) {
        if (Stopped(scope)) png_error(png, "stopped");
        png_read_row(png, out + y * stride, nullptr);
      }
    }
  }
  src.rowsRead = true;
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

[[noreturn]] void JpegExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void JpegQuiet(j_common_ptr, int) {}
// Whether a warning leaves every row decoded from the data: bytes passed over
// before a marker (some cameras and tools write them before the end), a JFIF
// revision libjpeg does not know, and scan parameters a sequential picture
// has no use for (some encoders write zeros there).
bool JpegHarmless(int code) {
  return code == JWRN_EXTRANEOUS_DATA || code == JWRN_JFIF_MAJOR || code == JWRN_NOT_SEQUENTIAL;
}
// Level -1 is a warning. Every other one means corrupt data or a premature
// end, whose missing rows libjpeg would make up grey.
void JpegStrict(j_common_ptr cinfo, int level) {
  if (level < 0 && !JpegHarmless(cinfo->err->msg_code)) JpegExit(cinfo);
}

// Called by libjpeg before each row of input it takes in and each band of
// rows it puts out.
struct JpegProgress {
  jpeg_progress_mgr mgr;
  const base::Context* scope;
  int scan;
  uint64_t blocks;
};

void JpegMonitor(j_common_ptr common) {
  auto* progress = reinterpret_cast<JpegProgress*>(common->progress);
  if (Stopped(progress->scope)) JpegExit(common);
  auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
  if (cinfo->input_scan_number == progress->scan) return;
  progress->scan = cinfo->input_scan_number;
  for (int i = 0; i < cinfo->comps_in_scan; ++i) {
    const jpeg_component_info* comp = cinfo->cur_comp_info[i];
    progress->blocks += static_cast<uint64_t>(comp->width_in_blocks) * comp->height_in_blocks;
  }
  if (progress->scan > kJpegScansMax || progress->blocks > kJpegScanBlocksMax) JpegExit(common);
}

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

// Reads the JPEG's header; with out set, decodes the whole picture as RGBA
// into out. While decoding, warnings of missing or corrupt data are errors
// and the monitor bounds the scans and watches scope.
bool JpegDecode(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height, uint8_t* out,
                const base::Context* scope) {
  jpeg_decompress_struct cinfo{};
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegExit;
  err.mgr.emit_message = out == nullptr ? JpegQuiet : JpegStrict;
  JpegProgress progress{};
  progress.mgr.progress_monitor = JpegMonitor;
  progress.scope = scope;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kJpegMemoryMax;
  if (out != nullptr) cinfo.progress = &progress.mgr;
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

using DecodeFn = bool (*)(const uint8_t*, size_t, uint32_t*, uint32_t*, uint8_t*, const base::Context*);

DecodeFn FormatOf(const proto::Bytes& data) {
  static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (data.size() >= sizeof kPng && std::memcmp(data.data(), kPng, sizeof kPng) == 0) return PngDecode;
  if (data.size() >= 3 && data.data()[0] == 0xff && data.data()[1] == 0xd8 && data.data()[2] == 0xff) {
    return JpegDecode;
  }
  return nullptr;
}

}  // namespace

base::Result<Image> DecodePicture(const proto::Bytes& data, const base::Context& scope) {
  const DecodeFn decode = FormatOf(data);
  Image image;
  if (decode == nullptr || !decode(data.data(), data.size(), &image.Width, &image.Height, nullptr, nullptr) ||
      !WithinLimits(image.Width, image.Height)) {
    return base::Error(kLimitText);
  }
  image.RGBA.resize(static_cast<size_t>(image.Width) * image.Height * 4);
  uint32_t width = image.Width, height = image.Height;
  if (!decode(data.data(), data.size(), &width, &height, image.RGBA.data(), &scope) || width != image.Width ||
      height != image.Height) {
    if (base::Error err = scope.Err()) return err;
    return base::Error(kDecodeText);
  }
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
