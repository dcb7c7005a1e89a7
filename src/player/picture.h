#ifndef KIV_PLAYER_PICTURE_H_
#define KIV_PLAYER_PICTURE_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "proto/bytes.h"

namespace kiv::player {

// A decoded picture: 8-bit RGBA, rows top first, no padding.
struct Image {
  uint32_t Width = 0;
  uint32_t Height = 0;
  std::vector<uint8_t> RGBA;
};

// The largest side and area of a picture a viewer may send.
inline constexpr uint32_t kMaxPictureSide = 8192;
inline constexpr uint64_t kMaxPicturePixels = 33'554'432;

// Decodes a PNG or JPEG from a viewer. The header is read and judged against
// the limits before any pixel memory exists; palette, grey, 16-bit,
// interlaced and CMYK pictures all come out as RGBA. The decoders' work and
// memory are bounded; a picture with rows missing, cut short or with corrupt
// image data is undecodable, while one whose every row comes from its data
// decodes (bytes before a JPEG marker, a PNG without its end chunk or with a
// spoilt ancillary chunk); a decode still running when scope ends stops with
// the scope's error.
base::Result<Image> DecodePicture(const proto::Bytes& data,
                                  const base::Context& scope = base::Context::Background());

// Whether the display can show the picture now, or why not.
struct Visibility {
  bool Visible = false;
  base::Error Err;
};

// Polls visible every 50 ms until it says yes (none), the scope ends (its
// error) or 6 s pass: then the last error visible gave, or a text saying the
// display could not be woken.
base::Error WaitVisible(const base::Context& scope, base::Clock& clock,
                        const std::function<Visibility()>& visible);

}  // namespace kiv::player

#endif  // KIV_PLAYER_PICTURE_H_
