#include "player/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "player/test_pictures.h"

namespace kiv::player {
namespace {

using namespace std::chrono_literals;
using testing::PngKind;

const char kLimit[] = "Use a PNG or JPEG within the picture size limit.";
const char kUndecodable[] = "The PNG or JPEG could not be decoded.";

TEST(DecodePictureTest, EveryPngKindEndsAsRgba) {
  struct Case {
    PngKind kind;
    bool interlaced;
    uint8_t r, g, b, a;  // at (5, 3)
  };
  const Case cases[] = {
      {PngKind::RGBA, false, 5, 3, 7, 200},   {PngKind::RGBA, true, 5, 3, 7, 200},
      {PngKind::RGB, false, 5, 3, 7, 255},    {PngKind::Grey, false, 5, 5, 5, 255},
      {PngKind::GreyAlpha, true, 5, 5, 5, 200}, {PngKind::Palette, false, 5, 0, 7, 255},
      {PngKind::RGB16, true, 5, 3, 7, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto image = DecodePicture(testing::MakePng(9, 6, c.kind, c.interlaced));
    ASSERT_TRUE(image.ok()) << image.error().Text();
    ASSERT_EQ(image->Width, 9u);
    ASSERT_EQ(image->Height, 6u);
    ASSERT_EQ(image->RGBA.size(), 9u * 6 * 4);
    const uint8_t* p = image->RGBA.data() + (3 * 9 + 5) * 4;
    EXPECT_EQ(p[0], c.r);
    EXPECT_EQ(p[1], c.g);
    EXPECT_EQ(p[2], c.b);
    EXPECT_EQ(p[3], c.a);
  }
}

TEST(DecodePictureTest, JpegRgbAndCmyk) {
  for (bool cmyk : {false, true}) {
    auto image = DecodePicture(testing::MakeJpeg(16, 8, cmyk));
    ASSERT_TRUE(image.ok()) << image.error().Text();
    EXPECT_EQ(image->Width, 16u);
    EXPECT_EQ(image->Height, 8u);
    const uint8_t* p = image->RGBA.data() + (4 * 16 + 4) * 4;
    EXPECT_NEAR(p[0], 200, 4) << cmyk;
    EXPECT_NEAR(p[1], 100, 4) << cmyk;
    EXPECT_NEAR(p[2], 50, 4) << cmyk;
    EXPECT_EQ(p[3], 255);
  }
}

TEST(DecodePictureTest, SizeLimitsAreJudgedFromTheHeader) {
  struct Case {
    uint32_t width, height;
    std::string_view want;
  };
  // Only the header exists, so accepted sizes fail later, in decoding.
  const Case cases[] = {
      {8192, 4096, "The PNG or JPEG could not be decoded."},
      {8193, 1, kLimit},
      {5793, 5793, kLimit},  // 33,558,849 pixels
      {1, 8193, kLimit},
  };
  for (const auto& c : cases) {
    auto image = DecodePicture(testing::HeaderOnlyPng(c.width, c.height));
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().Text(), c.want) << c.width << "x" << c.height;
  }
}

TEST(DecodePictureTest, RefusesWhatIsNotAPicture) {
  const proto::Bytes full = testing::MakePng(20, 20);
  const proto::Bytes jpeg = testing::MakeJpeg(20, 20);
  struct Case {
    proto::Bytes data;
    std::string_view want;
  };
  const Case cases[] = {
      {proto::Bytes(), kLimit},
      {proto::Bytes::Copy(std::string_view("GIF89a....")), kLimit},
      {full.Sub(0, 20), kLimit},  // signature and half a header
      {full.Sub(0, full.size() - 30), "The PNG or JPEG could not be decoded."},
      {jpeg.Sub(0, 3), kLimit},
  };
  for (const auto& c : cases) {
    auto image = DecodePicture(c.data);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().Text(), c.want);
  }
}

TEST(DecodePictureTest, ScanBombsFailAndProgressivePicturesDecode) {
  struct Case {
    std::string name;
    proto::Bytes data;
    bool decodes;
  };
  const Case cases[] = {
      {"ten scans", testing::MakeScanBomb(64, 64, 8), true},
      {"2,000 scans of a small picture", testing::MakeScanBomb(64, 64, 1998), false},
      // Under the count of scans, but each runs over 33 million pixels.
      {"100 scans of the largest picture", testing::MakeScanBomb(8192, 4096, 98), false},
      // The coefficients of every scan held at once: 256 MiB.
      {"the largest progressive CMYK", testing::MakeProgressiveJpeg(8192, 4096, true), true},
  };
  for (const auto& c : cases) {
    auto image = DecodePicture(c.data);
    EXPECT_EQ(image.ok(), c.decodes) << c.name;
    if (!image.ok()) {
      EXPECT_EQ(image.error().Text(), kUndecodable) << c.name;
    }
  }
}

// bytes with count copies of fill put in at `at`.
proto::Bytes Inserted(const proto::Bytes& bytes, size_t at, size_t count, uint8_t fill) {
  std::vector<uint8_t> out(bytes.data(), bytes.data() + bytes.size());
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), count, fill);
  return proto::Bytes::From(std::move(out));
}

// bytes with those at `at` replaced by with.
proto::Bytes Replaced(const proto::Bytes& bytes, size_t at, const std::vector<uint8_t>& with) {
  std::vector<uint8_t> out(bytes.data(), bytes.data() + bytes.size());
  std::copy(with.begin(), with.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  return proto::Bytes::From(std::move(out));
}

// The first segment of jpeg with the given marker.
testing::JpegSegment Segment(const proto::Bytes& jpeg, uint8_t marker) {
  for (const testing::JpegSegment& s : testing::JpegSegments(jpeg)) {
    if (s.marker == marker) return s;
  }
  ADD_FAILURE() << "no marker " << static_cast<int>(marker);
  return {};
}

// Pictures whose every row still comes from their data decode to the pixels
// of the clean picture they were made from; those with rows missing, cut
// short or with corrupt image data are undecodable.
TEST(DecodePictureTest, WholePicturesDecodeAndTruncatedOrCorruptOnesDoNot) {
  const proto::Bytes png = testing::MakePng(20, 20);
  const proto::Bytes interlaced = testing::MakePng(20, 20, PngKind::RGBA, true);
  const proto::Bytes photo = testing::MakePhotoJpeg(64, 64);
  const proto::Bytes progressive = testing::MakeProgressiveJpeg(64, 64);
  const std::string text = std::string("Comment") + '\0' + "hello";
  const std::vector<uint8_t> comment(text.begin(), text.end());
  const testing::PngChunk idat = testing::FindChunk(png, "IDAT");
  ASSERT_GT(idat.size, 8u);
  const testing::JpegSegment scan = Segment(photo, 0xda);
  const testing::JpegSegment app0 = Segment(photo, 0xe0);
  // Where the first scan of the progressive picture ends and the tables or
  // scan after it begin.
  const size_t firstScanEnd = Segment(progressive, 0xda).end;
  const size_t midScan = (scan.headerEnd + scan.end) / 2;
  std::vector<uint8_t> ones(32);
  for (size_t i = 0; i < ones.size(); i += 2) ones[i] = 0xff, ones[i + 1] = 0;
  struct Case {
    std::string name;
    proto::Bytes data;
    const proto::Bytes* whole;  // the clean picture, when data decodes
  };
  const Case cases[] = {
      // JPEG: rows missing, cut short or corrupt.
      {"JPEG cut in half", photo.Sub(0, photo.size() / 2), nullptr},
      {"progressive JPEG without its last bytes", progressive.Sub(0, progressive.size() - 10), nullptr},
      // Without its end marker a JPEG cannot tell its last scan from a cut.
      {"JPEG without its end marker", photo.Sub(0, photo.size() - 2), nullptr},
      // 0xff 0x00 is a data byte of all ones; sixteen ones make no Huffman
      // code.
      {"JPEG with corrupt entropy-coded data", Replaced(photo, midScan, ones), nullptr},
      // libjpeg would make the rows after the end up grey.
      {"JPEG whose scan ends too soon", Replaced(photo, midScan, {0xff, 0xd9}).Sub(0, midScan + 2), nullptr},
      // JPEG: every row from the data. More bytes than the entropy decoder
      // reads ahead of the last block, as some cameras and tools write.
      {"JPEG with bytes before its end", Inserted(photo, photo.size() - 2, 100, 0x12), &photo},
      {"progressive JPEG with bytes between two scans", Inserted(progressive, firstScanEnd, 100, 0x12),
       &progressive},
      // The major version follows the marker, the length and "JFIF\0".
      {"JPEG of an unknown JFIF revision", Replaced(photo, app0.at + 9, {2}), &photo},
      // Some encoders write zeros for the scan parameters a sequential
      // picture has no use for.
      {"JPEG with zero scan parameters", Replaced(photo, scan.headerEnd - 3, {0, 0, 0}), &photo},
      // PNG: rows missing, cut short or corrupt.
      {"PNG cut in its image data", png.Sub(0, idat.data + idat.size / 2), nullptr},
      {"PNG cut in its image data's check sum", png.Sub(0, png.size() - 13), nullptr},
      {"interlaced PNG without its last pass", interlaced.Sub(0, interlaced.size() - 30), nullptr},
      {"PNG with a bad check sum on its image data", testing::SpoilCrc(png, "IDAT"), nullptr},
      // The first deflate block's type 3, which does not exist.
      {"PNG with corrupt compressed data", testing::PatchChunk(png, "IDAT", 2, 0x07), nullptr},
      {"PNG whose image data fails its Adler-32",
       testing::PatchChunk(png, "IDAT", idat.size - 1, png.data()[idat.data + idat.size - 1] ^ 0x5a), nullptr},
      // PNG: every row from the data.
      {"PNG without its end chunk", png.Sub(0, png.size() - 12), &png},
      {"PNG with a spoilt comment", testing::InsertChunk(png, "tEXt", comment, true), &png},
      {"PNG with a comment", testing::InsertChunk(png, "tEXt", comment), &png},
      // A time stamp of the wrong length is only worth a warning, and the
      // picture needs none.
      {"PNG with a broken time stamp", testing::InsertChunk(png, "tIME", {7, 0xe2, 1}), &png},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = DecodePicture(c.data);
    if (c.whole == nullptr) {
      EXPECT_FALSE(image.ok());
      if (!image.ok()) {
        EXPECT_EQ(image.error().Text(), kUndecodable);
      }
      continue;
    }
    auto want = DecodePicture(*c.whole);
    ASSERT_TRUE(want.ok());
    EXPECT_TRUE(image.ok()) << image.error().Text();
    if (!image.ok()) continue;
    EXPECT_EQ(image->Width, want->Width);
    EXPECT_EQ(image->Height, want->Height);
    EXPECT_TRUE(image->RGBA == want->RGBA);
  }
}

TEST(DecodePictureTest, AnEndedScopeStopsTheDecode) {
  auto [scope, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  for (const proto::Bytes& data : {testing::MakePng(64, 64), testing::MakeJpeg(64, 64)}) {
    ASSERT_TRUE(DecodePicture(data).ok());
    auto image = DecodePicture(data, scope);
    ASSERT_FALSE(image.ok());
    EXPECT_TRUE(image.error().Is(base::ErrCanceled()));
  }
}

TEST(WaitVisibleTest, AtOnceLastErrorAtSixSecondsOrTheScopesEnd) {
  base::FakeClock clock;
  // Visible at the first look: no wait.
  EXPECT_FALSE(WaitVisible(base::Context::Background(), clock, [] { return Visibility{true, {}}; }));

  // Never visible: the last error at 6 s.
  std::atomic<int> calls{0};
  base::Error got;
  std::thread waiting([&] {
    got = WaitVisible(base::Context::Background(), clock, [&] {
      const int n = ++calls;
      return Visibility{false, base::Error(n == 1 ? "asleep" : "offline")};
    });
  });
  // One tick at a time, each answered by a look, up to the deadline.
  for (int i = 1; i < 120; ++i) {
    clock.WaitForTimers(2);
    while (calls.load() < i) std::this_thread::yield();
    clock.Advance(50ms);
  }
  while (calls.load() < 120) std::this_thread::yield();
  clock.Advance(50ms);
  waiting.join();
  EXPECT_EQ(got.Text(), "offline");
  EXPECT_EQ(calls.load(), 120);

  // No error ever given: the fixed text.
  std::thread silent([&] {
    got = WaitVisible(base::Context::Background(), clock, [] { return Visibility{}; });
  });
  clock.WaitForTimers(2);
  clock.Advance(6s);
  silent.join();
  EXPECT_EQ(got.Text(), "The display could not be woken or is unavailable.");

  // The scope ends first.
  auto [scope, cancel] = base::WithCancel(base::Context::Background());
  std::thread cancelled([&, scope = scope] { got = WaitVisible(scope, clock, [] { return Visibility{}; }); });
  clock.WaitForTimers(2);
  cancel();
  cancelled.join();
  EXPECT_TRUE(got.Is(base::ErrCanceled()));
}

}  // namespace
}  // namespace kiv::player
