// libFuzzer target: arbitrary bytes through DecodePicture, as a viewer's
// first picture or slide comes. A crash, a sanitizer report, a picture that
// decodes outside the size limits or with the wrong number of bytes, or one
// input that runs past the -timeout of run.sh is a finding: the decoder's own
// bounds must end every decode in time.
//
// Run with KIV_FUZZ_SEEDS naming a folder, the target writes the pictures of
// the decoder's tests into it as seeds and exits, so the seeds follow the
// tests' picture factory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "player/picture.h"
#include "player/test_pictures.h"

namespace {

namespace pictures = kiv::player::testing;
using kiv::proto::Bytes;

std::map<std::string, Bytes> MakeSeeds() {
  const Bytes png = pictures::MakePng(20, 20);
  const Bytes photo = pictures::MakePhotoJpeg(64, 64);
  const Bytes progressive = pictures::MakeProgressiveJpeg(32, 16);
  const std::string text = std::string("Comment") + '\0' + "hello";
  const std::vector<uint8_t> comment(text.begin(), text.end());
  return {
      {"png_rgba", pictures::MakePng(9, 6)},
      {"png_rgba_interlaced", pictures::MakePng(9, 6, pictures::PngKind::RGBA, true)},
      {"png_grey", pictures::MakePng(9, 6, pictures::PngKind::Grey)},
      {"png_grey_alpha", pictures::MakePng(9, 6, pictures::PngKind::GreyAlpha, true)},
      {"png_palette", pictures::MakePng(9, 6, pictures::PngKind::Palette)},
      {"png_rgb16", pictures::MakePng(9, 6, pictures::PngKind::RGB16, true)},
      {"png_noisy", pictures::MakeNoisyPng(24, 24)},
      {"png_header_only", pictures::HeaderOnlyPng(8192, 4096)},
      {"png_comment", pictures::InsertChunk(png, "tEXt", comment)},
      {"png_spoilt_comment", pictures::InsertChunk(png, "tEXt", comment, true)},
      {"png_time_stamp", pictures::InsertChunk(png, "tIME", {7, 0xe2, 1})},
      {"png_no_end", png.Sub(0, png.size() - 12)},
      {"jpeg_rgb", pictures::MakeJpeg(16, 8)},
      {"jpeg_cmyk", pictures::MakeJpeg(16, 8, true)},
      {"jpeg_photo", photo},
      {"jpeg_photo_half", photo.Sub(0, photo.size() / 2)},
      {"jpeg_progressive", progressive},
      {"jpeg_progressive_cmyk", pictures::MakeProgressiveJpeg(16, 16, true)},
      {"jpeg_progressive_cut", progressive.Sub(0, progressive.size() - 10)},
      {"jpeg_scans", pictures::MakeScanBomb(64, 64, 8)},
      {"jpeg_scan_bomb", pictures::MakeScanBomb(64, 64, 400)},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("KIV_FUZZ_SEEDS");
  if (dir == nullptr) return 0;
  for (const auto& [name, bytes] : MakeSeeds()) {
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto image = kiv::player::DecodePicture(Bytes::Copy({data, size}));
  if (!image.ok()) return 0;
  const uint64_t width = image->Width, height = image->Height;
  if (width == 0 || height == 0 || width > kiv::player::kMaxPictureSide || height > kiv::player::kMaxPictureSide ||
      width * height > kiv::player::kMaxPicturePixels || image->RGBA.size() != width * height * 4) {
    __builtin_trap();
  }
  return 0;
}
