// Builds the test pictures of test_pictures.h; a _test file so that only the
// test binary links it.
#include "player/test_pictures.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace kiv::player::testing {

namespace {

// libpng write callback: appends to the vector given as io pointer in png_set_write_fn.
void PngWrite(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

// Nothing to flush for an in-memory vector.
void PngFlush(png_structp) {}

// Big-endian, as PNG needs: 13 becomes 00 00 00 0d.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Writes length, type, data and a CRC over type and data only, not the length; type must have four
// characters.
void Chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  PutU32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

}  // namespace

// kind picks colour type, channels and depth. Samples are cast to 8 bits, so x = 300 gives red 44.
// At 16 bits each byte repeats the value, so x = 3 gives red 0x0303.
proto::Bytes MakePng(uint32_t width, uint32_t height, PngKind kind, bool interlaced) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  int type = PNG_COLOR_TYPE_RGBA, channels = 4, depth = 8;
  switch (kind) {
    case PngKind::RGBA: break;
    case PngKind::RGB: type = PNG_COLOR_TYPE_RGB, channels = 3; break;
    case PngKind::Grey: type = PNG_COLOR_TYPE_GRAY, channels = 1; break;
    case PngKind::GreyAlpha: type = PNG_COLOR_TYPE_GRAY_ALPHA, channels = 2; break;
    case PngKind::Palette: type = PNG_COLOR_TYPE_PALETTE, channels = 1; break;
    case PngKind::RGB16: type = PNG_COLOR_TYPE_RGB, channels = 3, depth = 16; break;
  }
  png_set_IHDR(png, info, width, height, depth, type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Palette entry i is (i, 0, 7), so palette pixel x has red x mod 256 and green 0, unlike RGB,
  // where green is y.
  std::vector<png_color> palette(256);
  if (kind == PngKind::Palette) {
    for (int i = 0; i < 256; ++i) palette[i] = png_color{static_cast<png_byte>(i), 0, 7};
    png_set_PLTE(png, info, palette.data(), 256);
  }
  png_write_info(png, info);
  const size_t bytesPerSample = depth / 8;
  std::vector<uint8_t> rows(static_cast<size_t>(width) * height * channels * bytesPerSample);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = rows.data() + (static_cast<size_t>(y) * width + x) * channels * bytesPerSample;
      const uint8_t rgba[4] = {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7, 200};
      const uint8_t grey[2] = {static_cast<uint8_t>(x), 200};
      for (int c = 0; c < channels; ++c) {
        // Grey kinds take x, then alpha 200; palette pixels store index x.
        const uint8_t v = (kind == PngKind::Grey || kind == PngKind::GreyAlpha) ? grey[c]
                          : kind == PngKind::Palette                            ? static_cast<uint8_t>(x)
                                                                                : rgba[c];
        for (size_t b = 0; b < bytesPerSample; ++b) p[c * bytesPerSample + b] = v;
      }
    }
  }
  // Row pointers into the one contiguous buffer, as png_write_image expects.
  std::vector<png_bytep> pointers(height);
  for (uint32_t y = 0; y < height; ++y) {
    pointers[y] = rows.data() + static_cast<size_t>(y) * width * channels * bytesPerSample;
  }
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return proto::Bytes::From(std::move(out));
}

// A fixed seed makes every call with the same size give the same bytes; rows are written one at a
// time.
proto::Bytes MakeNoisyPng(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  uint32_t state = 2463534242u;
  for (uint32_t y = 0; y < height; ++y) {
    for (auto& b : row) {
      // xorshift32 step with shifts 13, 17 and 5.
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      b = static_cast<uint8_t>(state);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return proto::Bytes::From(std::move(out));
}

// IHDR data after the two sizes: depth 8, colour type 6 (RGBA), then compression, filter and
// interlace 0.
proto::Bytes HeaderOnlyPng(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr;
  PutU32(ihdr, width);
  PutU32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  Chunk(out, "IHDR", ihdr);
  Chunk(out, "IEND", {});
  return proto::Bytes::From(std::move(out));
}

namespace {

// A JPEG at quality of 1 (grey), 3 (RGB) or 4 (Adobe CMYK) channels, each
// row filled by fill(y, row); tune sets what else the picture needs before
// compressing starts.
proto::Bytes EncodeJpeg(uint32_t width, uint32_t height, int channels, int quality,
                        const std::function<void(uint32_t, uint8_t*)>& fill,
                        const std::function<void(jpeg_compress_struct&)>& tune = nullptr) {
  // The standard error manager ends the process on a libjpeg error. jpeg_mem_dest allocates the
  // buffer, which is copied and then freed.
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = channels;
  cinfo.in_color_space = channels == 4 ? JCS_CMYK : channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  // With four channels the file is stored as CMYK, not converted by the defaults.
  if (channels == 4) jpeg_set_colorspace(&cinfo, JCS_CMYK);
  cinfo.write_Adobe_marker = TRUE;
  jpeg_set_quality(&cinfo, quality, TRUE);
  // tune runs after quality is set, so it can override scans or other defaults.
  if (tune) tune(cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * cinfo.input_components);
  while (cinfo.next_scanline < height) {
    fill(cinfo.next_scanline, row.data());
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return proto::Bytes::From(std::move(out));
}

// Fills rows with the flat colour of MakeJpeg.
std::function<void(uint32_t, uint8_t*)> FlatColour(uint32_t width, bool cmyk) {
  // Same colour for every row, so the row index is ignored.
  return [width, cmyk](uint32_t, uint8_t* row) {
    // RGB (200, 100, 50); CMYK with Adobe's inverted inks for the same
    // colour through C*K/255: (200, 100, 50) with K full.
    static const uint8_t rgb[3] = {200, 100, 50};
    static const uint8_t inks[4] = {200, 100, 50, 255};
    const size_t bytes = cmyk ? 4 : 3;
    for (uint32_t x = 0; x < width; ++x) std::memcpy(row + x * bytes, cmyk ? inks : rgb, bytes);
  };
}

// Where the segment at `at` of a JPEG ends: after its length, and for a scan
// after its entropy-coded data, up to the next marker that is no restart.
size_t SegmentEnd(const std::vector<uint8_t>& jpeg, size_t at) {
  // The length field counts its own two bytes; the 2 adds the marker. Example: FF C4 00 1F ends 33
  // bytes after at. In a scan, FF 00 is a stuffed byte and FF D0 to FF D7 are restarts, so the
  // scan ends at the next other marker or at the end of data.
  const uint8_t marker = jpeg[at + 1];
  at += 2 + (static_cast<size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3]);
  if (marker != 0xda) return at;
  while (at + 1 < jpeg.size() &&
         !(jpeg[at] == 0xff && jpeg[at + 1] != 0 && (jpeg[at + 1] < 0xd0 || jpeg[at + 1] > 0xd7))) {
    ++at;
  }
  return at;
}

}  // namespace

proto::Bytes MakeJpeg(uint32_t width, uint32_t height, bool cmyk) {
  return EncodeJpeg(width, height, cmyk ? 4 : 3, 95, FlatColour(width, cmyk));
}

proto::Bytes MakeProgressiveJpeg(uint32_t width, uint32_t height, bool cmyk) {
  return EncodeJpeg(width, height, cmyk ? 4 : 3, 95, FlatColour(width, cmyk),
                    [](jpeg_compress_struct& cinfo) { jpeg_simple_progression(&cinfo); });
}

proto::Bytes MakeScanBomb(uint32_t width, uint32_t height, uint32_t repeats) {
  // DC first, then every AC coefficient at once: a first scan at full
  // precision, which the decoder accepts again and again.
  static const jpeg_scan_info kScans[] = {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}};
  // A grey picture of flat 128 encoded as exactly the two scans above.
  const proto::Bytes two = EncodeJpeg(
      width, height, 1, 75, [width](uint32_t, uint8_t* row) { std::memset(row, 128, width); },
      [](jpeg_compress_struct& cinfo) {
        cinfo.scan_info = kScans;
        cinfo.num_scans = 2;
      });
  const std::vector<uint8_t> jpeg(two.data(), two.data() + two.size());
  // The last scan with the tables written just before it: from the end of
  // the first scan to the end of image.
  size_t at = 2, firstScanEnd = 0;
  // Walks segments from after start of image until end of image; firstScanEnd is where the DC scan
  // ends.
  while (jpeg[at + 1] != 0xd9) {
    const size_t end = SegmentEnd(jpeg, at);
    if (jpeg[at + 1] == 0xda && firstScanEnd == 0) firstScanEnd = end;
    at = end;
  }
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
  // Each copy holds the bytes from the end of the first scan to end of image: any tables before
  // the second scan plus the scan itself. repeats 0 gives back the two-scan picture.
  for (uint32_t i = 0; i < repeats; ++i) {
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(firstScanEnd),
               jpeg.begin() + static_cast<std::ptrdiff_t>(at));
  }
  out.insert(out.end(), {0xff, 0xd9});
  return proto::Bytes::From(std::move(out));
}

// The offset is 8 signature bytes plus IHDR's 12 bytes of length, type and CRC plus its 13 data
// bytes: 33. badCrc flips bits in the last CRC byte.
proto::Bytes InsertChunk(const proto::Bytes& png, const std::string& type, const std::vector<uint8_t>& data,
                         bool badCrc) {
  // The signature and IHDR (13 bytes of data) come first in every PNG.
  constexpr size_t kAfterIhdr = 8 + 12 + 13;
  std::vector<uint8_t> out(png.data(), png.data() + kAfterIhdr);
  Chunk(out, type.c_str(), data);
  if (badCrc) out.back() ^= 0x5a;
  out.insert(out.end(), png.data() + kAfterIhdr, png.data() + png.size());
  return proto::Bytes::From(std::move(out));
}

// state is captured by reference, so the grain sequence runs on across rows; grain 0 to 15 comes
// from the top bits. Example: x = 32 with grain 5 gives red 7.
proto::Bytes MakePhotoJpeg(uint32_t width, uint32_t height) {
  uint32_t state = 12345;
  return EncodeJpeg(width, height, 3, 90, [&](uint32_t y, uint8_t* row) {
    for (uint32_t x = 0; x < width; ++x) {
      state = state * 1103515245 + 12345;
      const uint32_t grain = (state >> 24) & 15;
      row[x * 3] = static_cast<uint8_t>((x / 16 + grain) & 255);
      row[x * 3 + 1] = static_cast<uint8_t>((y / 9 + grain) & 255);
      row[x * 3 + 2] = static_cast<uint8_t>(((x + y) / 24) & 255);
    }
  });
}

// Starts at 2 to skip start of image. End of image is pushed with headerEnd and end at at + 2, and
// stops the walk; for other non-scan segments headerEnd equals end.
std::vector<JpegSegment> JpegSegments(const proto::Bytes& data) {
  const std::vector<uint8_t> jpeg(data.data(), data.data() + data.size());
  std::vector<JpegSegment> segments;
  for (size_t at = 2; at + 1 < jpeg.size();) {
    JpegSegment s{jpeg[at + 1], at, at + 2, at + 2};
    if (s.marker == 0xd9) {
      segments.push_back(s);
      break;
    }
    s.headerEnd = at + 2 + (static_cast<size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3]);
    s.end = SegmentEnd(jpeg, at);
    segments.push_back(s);
    at = s.end;
  }
  return segments;
}

// Skips the 8-byte signature; each chunk spans 12 bytes plus its data. Example: IHDR at 8 gives
// {16, 13}.
PngChunk FindChunk(const proto::Bytes& png, const std::string& type) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint8_t* p = png.data() + at;
    const size_t size = static_cast<size_t>(p[0]) << 24 | static_cast<size_t>(p[1]) << 16 |
                        static_cast<size_t>(p[2]) << 8 | p[3];
    if (std::memcmp(p + 4, type.data(), 4) == 0) return {at + 8, size};
    at += 12 + size;
  }
  return {};
}

// at counts from the start of the chunk's data. The CRC covers the 4 type bytes before the data
// plus the data.
proto::Bytes PatchChunk(const proto::Bytes& png, const std::string& type, size_t at, uint8_t value) {
  const PngChunk chunk = FindChunk(png, type);
  std::vector<uint8_t> out(png.data(), png.data() + png.size());
  out[chunk.data + at] = value;
  const uint32_t crc = static_cast<uint32_t>(crc32(0, out.data() + chunk.data - 4, static_cast<uInt>(chunk.size + 4)));
  for (int i = 0; i < 4; ++i) out[chunk.data + chunk.size + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return proto::Bytes::From(std::move(out));
}

proto::Bytes SpoilCrc(const proto::Bytes& png, const std::string& type) {
  const PngChunk chunk = FindChunk(png, type);
  std::vector<uint8_t> out(png.data(), png.data() + png.size());
  // Flips bits in the last CRC byte, leaving the data intact.
  out[chunk.data + chunk.size + 3] ^= 0x5a;
  return proto::Bytes::From(std::move(out));
}

}  // namespace kiv::player::testing
