#ifndef KIV_PLAYER_TEST_PICTURES_H_
#define KIV_PLAYER_TEST_PICTURES_H_

// Tests only: small PNG and JPEG files made in memory.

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

}  // namespace kiv::player::testing

#endif  // KIV_PLAYER_TEST_PICTURES_H_
