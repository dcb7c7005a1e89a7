#ifndef KIV_PLAYER_TEST_PICTURES_H_
#define KIV_PLAYER_TEST_PICTURES_H_

// Tests only: small PNG and JPEG files made in memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/bytes.h"

namespace kiv::player::testing {

enum class PngKind { RGBA, RGB, Grey, GreyAlpha, Palette, RGB16 };

// A width x height PNG whose pixel (x, y) has red x, green y and blue 7;
// alpha 200 where the kind has alpha. interlaced writes Adam7.
proto::Bytes MakePng(uint32_t width, uint32_t height, PngKind kind = PngKind::RGBA, bool interlaced = false);

// A width x height RGB PNG of pseudo-random pixels, which compresses badly:
// a picture that takes several chunks.
proto::Bytes MakeNoisyPng(uint32_t width, uint32_t height);

// A PNG holding only its signature, an IHDR chunk of the given size and IEND:
// enough for the header check, no pixel data.
proto::Bytes HeaderOnlyPng(uint32_t width, uint32_t height);

// A baseline JPEG of one flat colour; cmyk writes four-channel Adobe CMYK.
proto::Bytes MakeJpeg(uint32_t width, uint32_t height, bool cmyk = false);

// A progressive JPEG of one flat colour in the encoder's usual scans;
// cmyk writes four-channel Adobe CMYK.
proto::Bytes MakeProgressiveJpeg(uint32_t width, uint32_t height, bool cmyk = false);

// A grey progressive JPEG whose last scan, every coefficient but DC of the
// whole picture at full precision, comes again repeats times. Each repeat is
// a valid scan of a few dozen bytes that the decoder must run over the whole
// picture.
proto::Bytes MakeScanBomb(uint32_t width, uint32_t height, uint32_t repeats);

// png with a chunk of type and data put right after its IHDR; badCrc spoils
// the chunk's check sum.
proto::Bytes InsertChunk(const proto::Bytes& png, const std::string& type, const std::vector<uint8_t>& data,
                         bool badCrc = false);

// A JPEG at quality 90 of smooth gradients with fine grain, closer to a
// photograph than a flat colour.
proto::Bytes MakePhotoJpeg(uint32_t width, uint32_t height);

// One segment of a JPEG: its marker (0xda for a scan), where its 0xff is,
// where its header ends (for a scan, where the entropy-coded data begins)
// and where the segment ends, for a scan after its entropy-coded data.
struct JpegSegment {
  uint8_t marker = 0;
  size_t at = 0;
  size_t headerEnd = 0;
  size_t end = 0;
};

// The segments of jpeg in order, from the one after its start of image up to
// its end of image, which is the last.
std::vector<JpegSegment> JpegSegments(const proto::Bytes& jpeg);

// Where the data of png's first chunk of the given type starts, and how long
// it is; {0, 0} when png has none.
struct PngChunk {
  size_t data = 0;
  size_t size = 0;
};
PngChunk FindChunk(const proto::Bytes& png, const std::string& type);

// png with the byte at `at`, inside the data of its first chunk of the given
// type, set to value and the chunk's check sum made right again.
proto::Bytes PatchChunk(const proto::Bytes& png, const std::string& type, size_t at, uint8_t value);

// png with the check sum of its first chunk of the given type spoilt.
proto::Bytes SpoilCrc(const proto::Bytes& png, const std::string& type);

}  // namespace kiv::player::testing

#endif  // KIV_PLAYER_TEST_PICTURES_H_
