/*
 * Tests the encoder module against the native layer, with a fault plan that steers session
 * creation, hardware reports, encoder IDs, dropped frames and encode errors. Table tests call
 * candidates, rateControl and annexB directly. Fixture tests drive New and Encode and decode the
 * output with a test decoder, checking sizes, keyframe flags, PSNR and colours against the
 * sources. EncoderTest clears the plan before and after each test. RoundTrip runs each case once
 * per codec, and one test hands written streams to ffprobe in a child process.
 */
#include "encode/encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encode/fault_plan.h"
#include "encode/test_decoder.h"

namespace kiv::encode {
namespace {

using proto::Codec;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Passes a default FaultPlan to the lambda, so each test sets only the fields it needs, inline.
template <class Fill>
FaultPlan Plan(Fill fill) {
  FaultPlan plan;
  fill(plan);
  return plan;
}

// A test picture owned by the test.
class Picture {
 public:
  // Owns the buffer and releases it once on destruction; copying is deleted so it cannot be
  // released twice.
  explicit Picture(kiv_pixbuf* buffer) : buffer_(buffer) {}
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  ~Picture() { kiv_vt_release_buffer(buffer_); }
  kiv_pixbuf* get() const { return buffer_; }

 private:
  kiv_pixbuf* buffer_;
};

class EncoderTest : public ::testing::Test {
 protected:
  // Clearing in both places keeps a plan left by a failed assertion from reaching the next test.
  void SetUp() override { ClearFaultPlan(); }
  void TearDown() override { ClearFaultPlan(); }
};

// Any codec other than HEVC maps to the "h264" decoder.
const char* DecoderName(Codec codec) { return codec == Codec::HEVC ? "hevc" : "h264"; }

// The test relies on proto::String giving the same text that candidates accepts as a flag.
std::string FlagOf(Codec codec) { return proto::String(codec); }

TEST(Candidates, FlagAndViewerCodecs) {
  using Codecs = std::optional<std::vector<Codec>>;
  struct Case {
    Codecs viewer;
    std::string flag;
    std::vector<Codec> want;
    std::string error;
  };
  // HEVC stays first whatever the viewer's order, an uppercase flag is refused, and an empty
  // viewer list fails where nullopt does not.
  const Case cases[] = {
      {std::nullopt, "", {Codec::HEVC, Codec::H264}, ""},
      {std::nullopt, "hevc", {Codec::HEVC}, ""},
      {std::nullopt, "h264", {Codec::H264}, ""},
      {Codecs({Codec::H264, Codec::HEVC}), "", {Codec::HEVC, Codec::H264}, ""},
      {Codecs({Codec::H264}), "", {Codec::H264}, ""},
      {Codecs({Codec::H264}),
       "hevc",
       {},
       "no common codec: the macOS agent encodes HEVC or H.264 only"},
      {Codecs({Codec::AV1}), "", {}, "no common codec: the macOS agent encodes HEVC or H.264 only"},
      {Codecs(std::vector<Codec>{}),
       "",
       {},
       "no common codec: the macOS agent encodes HEVC or H.264 only"},
      {std::nullopt, "H264", {}, "codec H264 is not available on macOS (hevc|h264)"},
      {std::nullopt, "av1", {}, "codec av1 is not available on macOS (hevc|h264)"},
  };
  for (const Case& c : cases) {
    auto got = candidates(c.viewer, c.flag);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.flag << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.flag;
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(RateControl, Texts) {
  // The burst clause always comes before the hardware note, and low latency without a burst limit
  // adds no burst clause.
  EXPECT_EQ(rateControl(true, true, false, 7000),
            "VideoToolbox low-latency rate control, average 7000 kbps, 1 s limit 2x");
  EXPECT_EQ(rateControl(false, false, false, 7000),
            "VideoToolbox real-time average bitrate 7000 kbps, no burst limit (DataRateLimits not "
            "accepted)");
  EXPECT_EQ(
      rateControl(true, false, true, 7000),
      "VideoToolbox low-latency rate control, average 7000 kbps; hardware required at creation "
      "(encoder does not report it)");
  EXPECT_EQ(rateControl(false, true, true, 250),
            "VideoToolbox real-time average bitrate 250 kbps, 1 s limit 2x; hardware required at "
            "creation (encoder does not report it)");
}

TEST(AnnexB, Table) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    Bytes in;
    int n;
    Bytes want;
    std::string error;
  };
  // For {1,0xAA,3,0xBB} with n=1, the unit at offset 0 is fine, but offset 2 claims 3 bytes with 1
  // left. For {0,0,0,1,0xAA,0} with n=4, the next offset is 5, and 1 byte cannot hold a 4-byte
  // prefix.
  const Case cases[] = {
      {{0, 0, 0, 2, 0xAA, 0xBB}, 4, {0, 0, 0, 1, 0xAA, 0xBB}, ""},
      {{1, 0xAA, 2, 0xBB, 0xCC}, 1, {0, 0, 0, 1, 0xAA, 0, 0, 0, 1, 0xBB, 0xCC}, ""},
      {{0, 1, 0xAA, 0, 2, 0xBB, 0xCC}, 2, {0, 0, 0, 1, 0xAA, 0, 0, 0, 1, 0xBB, 0xCC}, ""},
      {{0, 0, 1, 0xAA}, 3, {0, 0, 0, 1, 0xAA}, ""},
      {{0, 0, 0, 5, 0xAA}, 4, {}, "invalid NAL unit size 5 at offset 0"},
      {{1, 0xAA, 3, 0xBB}, 1, {}, "invalid NAL unit size 3 at offset 2"},
      {{1, 0xAA, 0}, 1, {}, "invalid NAL unit size 0 at offset 2"},
      {{0, 0, 0}, 4, {}, "truncated NAL length"},
      {{0, 0, 0, 1, 0xAA, 0}, 4, {}, "truncated NAL length"},
      {{}, 4, {}, "empty access unit"},
      {{1, 0xAA}, 0, {}, "invalid NAL length size 0"},
      {{1, 0xAA}, 5, {}, "invalid NAL length size 5"},
  };
  for (const Case& c : cases) {
    auto got = annexB(c.in, c.n);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST_F(EncoderTest, NewRefusesSizesAndRates) {
  struct Case {
    uint32_t width, height, fps, bitrate;
    const char* error;
  };
  // Each case steps just past one bound: odd sides, 16386 above the maximum, zero sides, fps 0 and
  // 241, bitrate 0 and 1000001.
  const Case cases[] = {
      {1921, 1080, 60, 7000, "encode: invalid size"},
      {1920, 1081, 60, 7000, "encode: invalid size"},
      {16386, 1080, 60, 7000, "encode: invalid size"},
      {0, 1080, 60, 7000, "encode: invalid size"},
      {320, 0, 60, 7000, "encode: invalid size"},
      {320, 240, 0, 7000, "encode: invalid fps or bitrate"},
      {320, 240, 241, 7000, "encode: invalid fps or bitrate"},
      {320, 240, 60, 0, "encode: invalid fps or bitrate"},
      {320, 240, 60, 1000001, "encode: invalid fps or bitrate"},
  };
  for (const Case& c : cases) {
    auto encoder = New(std::nullopt, "", c.width, c.height, c.fps, c.bitrate);
    ASSERT_FALSE(encoder.ok()) << c.width << "x" << c.height;
    EXPECT_EQ(encoder.error().Text(), c.error);
  }
  // The flag error comes back from candidates unwrapped, without the "encode:" prefix.
  auto flag = New(std::nullopt, "H264", 320, 240, 60, 7000);
  ASSERT_FALSE(flag.ok());
  EXPECT_EQ(flag.error().Text(), "codec H264 is not available on macOS (hevc|h264)");
}

TEST_F(EncoderTest, OpensHEVCLowLatencyFirst) {
  // The viewer lists H.264 first, yet HEVC low latency opens, and its name is the encoder ID the
  // native layer reports.
  auto encoder = New(std::vector<Codec>{Codec::H264, Codec::HEVC}, "", 320, 240, 30, 2000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().Text();
  EXPECT_EQ(encoder->Codec, Codec::HEVC);
  EXPECT_EQ(encoder->Width, 320u);
  EXPECT_EQ(encoder->Height, 240u);
  EXPECT_TRUE(encoder->Hardware);
  EXPECT_EQ(encoder->Name, "libx265");
  EXPECT_EQ(encoder->RateControl,
            "VideoToolbox low-latency rate control, average 2000 kbps, 1 s limit 2x");
}

// The attempts run HEVC low latency, HEVC real time, H.264 low latency, H.264
// real time; a planned failure of the first ones lands on the next.
TEST_F(EncoderTest, FallsBackInOrder) {
  // Each fault targets one of the four attempts; the expected texts below show the step and status
  // each produces.
  const CreateFault hevcLow{2, true, CreateStep::kSessionCreate, -12908};
  const CreateFault hevcReal{2, false, CreateStep::kRequiredProperty, -12900};
  const CreateFault h264Low{3, true, CreateStep::kPrepare, -12911};
  const CreateFault h264Real{3, false, CreateStep::kSessionCreate, -12915};

  // With only the first attempt failing, HEVC opens in real-time mode, and the burst limit is
  // still reported.
  SetFaultPlan(Plan([&](FaultPlan& p) { p.failCreate = {hevcLow}; }));
  auto encoder = New(std::nullopt, "", 64, 64, 30, 1000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().Text();
  EXPECT_EQ(encoder->Codec, Codec::HEVC);
  EXPECT_EQ(encoder->RateControl, "VideoToolbox real-time average bitrate 1000 kbps, 1 s limit 2x");

  // With both HEVC attempts failing, H.264 opens with low latency.
  SetFaultPlan(Plan([&](FaultPlan& p) { p.failCreate = {hevcLow, hevcReal}; }));
  encoder = New(std::nullopt, "", 64, 64, 30, 1000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().Text();
  EXPECT_EQ(encoder->Codec, Codec::H264);
  EXPECT_EQ(encoder->Name, "libx264");
  EXPECT_THAT(encoder->RateControl, StartsWith("VideoToolbox low-latency"));

  SetFaultPlan(Plan([&](FaultPlan& p) { p.failCreate = {hevcLow, hevcReal, h264Low, h264Real}; }));
  encoder = New(std::nullopt, "", 64, 64, 30, 1000);
  ASSERT_FALSE(encoder.ok());
  // Every attempt's text appears, in attempt order, joined by "; " after the common prefix.
  EXPECT_EQ(encoder.error().Text(),
            "encode: no hardware encoder: "
            "hevc low-latency=true: VTCompressionSessionCreate (OSStatus -12908); "
            "hevc low-latency=false: required encoder property rejected (OSStatus -12900); "
            "h264 low-latency=true: VTCompressionSessionPrepareToEncodeFrames (OSStatus -12911); "
            "h264 low-latency=false: VTCompressionSessionCreate (OSStatus -12915)");
  // The plan's failCreate list is empty after the run, so each listed fault is used up by the
  // attempt it fails.
  EXPECT_TRUE(CurrentFaultPlan().failCreate.empty());
}

// x265 refuses pictures below 16x16 (x264 does not): the smallest frames fall
// back to H.264, or fail when only HEVC may be used.
TEST_F(EncoderTest, TinyPicturesFallBackToH264) {
  // No flag is given, so New itself falls past both HEVC attempts. The first frame is forced, so
  // it must be a keyframe.
  auto encoder = New(std::nullopt, "", 8, 8, 30, 500);
  ASSERT_TRUE(encoder.ok()) << encoder.error().Text();
  EXPECT_EQ(encoder->Codec, Codec::H264);
  Picture picture(kiv_vt_test_buffer(8, 8, 0));
  auto frame = encoder->Encode(picture.get(), 0, true);
  ASSERT_TRUE(frame.ok()) << frame.error().Text();
  EXPECT_TRUE(frame->Keyframe);

  auto hevc = New(std::nullopt, "hevc", 8, 8, 30, 500);
  ASSERT_FALSE(hevc.ok());
  // The status is matched only up to its sign, since it comes from the encoder rather than from a
  // planned fault.
  EXPECT_THAT(hevc.error().Text(),
              StartsWith("encode: no hardware encoder: hevc low-latency=true: "
                         "VTCompressionSessionPrepareToEncodeFrames (OSStatus -"));
  EXPECT_THAT(
      hevc.error().Text(),
      HasSubstr("; hevc low-latency=false: VTCompressionSessionPrepareToEncodeFrames (OSStatus -"));
}

TEST_F(EncoderTest, SoftwareSessionsAreRefused) {
  // The test expects the refused low-latency session to be followed by a successful real-time one.
  SetFaultPlan(Plan([](FaultPlan& p) { p.hardware = 0; }));
  auto encoder = New(std::nullopt, "hevc", 64, 64, 30, 1000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().Text();
  EXPECT_THAT(encoder->RateControl, StartsWith("VideoToolbox real-time")) << "the second attempt";

  SetFaultPlan(Plan([](FaultPlan& p) {
    p.hardware = 0;
    p.failCreate = {{2, false, CreateStep::kSessionCreate, -12908}};
  }));
  encoder = New(std::nullopt, "hevc", 64, 64, 30, 1000);
  ASSERT_FALSE(encoder.ok());
  EXPECT_EQ(encoder.error().Text(),
            "encode: no hardware encoder: hevc low-latency=true: VideoToolbox selected a software "
            "encoder; hevc low-latency=false: VTCompressionSessionCreate (OSStatus -12908)");
}

TEST_F(EncoderTest, UnreportedHardwareNameAndBurstLimit) {
  // An unreported hardware value is accepted, a hidden ID falls back to "VideoToolbox h264", and
  // refused data-rate limits remove the burst clause. Because low-latency H.264 is made to fail,
  // real time opens, and only real time adds the "no burst limit" clause.
  SetFaultPlan(Plan([](FaultPlan& p) {
    p.hardware = -1;
    p.hideEncoderID = true;
    p.rejectDataRateLimits = true;
    p.failCreate = {{3, true, CreateStep::kSessionCreate, -12908}};
  }));
  auto encoder = New(std::nullopt, "h264", 64, 64, 30, 1500);
  ASSERT_TRUE(encoder.ok()) << encoder.error().Text();
  EXPECT_TRUE(encoder->Hardware);
  EXPECT_EQ(encoder->Name, "VideoToolbox h264");
  EXPECT_EQ(encoder->RateControl,
            "VideoToolbox real-time average bitrate 1500 kbps, no burst limit (DataRateLimits not "
            "accepted); hardware required at creation (encoder does not report it)");
}

// A short sequence with keyframes forced at 0 and 5, decoded once from the
// start and once from frame 5 with a fresh decoder: each access unit gives
// exactly one picture at once, keyframe flags follow the forcing, and the
// pictures match the source. 35 dB luma PSNR is well below what 2 Mbit/s gives
// at 320x240 for this content and far above what a wrong picture scores.
class RoundTrip : public EncoderTest, public ::testing::WithParamInterface<Codec> {};

TEST_P(RoundTrip, DecodesFromEveryForcedKeyframe) {
  const Codec codec = GetParam();
  constexpr uint32_t kWidth = 320, kHeight = 240;
  auto encoder = New(std::nullopt, FlagOf(codec), kWidth, kHeight, 30, 2000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().Text();
  std::vector<EncodedFrame> frames;
  std::vector<testing::Picture> sources;
  for (int i = 0; i < 8; i++) {
    Picture picture(kiv_vt_test_buffer(kWidth, kHeight, i * 3));
    sources.push_back(testing::SourcePicture(picture.get()));
    // Timestamps step by 33333 µs, one frame at 30 fps, and keyframes are forced only at 0 and 5.
    auto frame = encoder->Encode(picture.get(), static_cast<uint64_t>(i) * 33333, i == 0 || i == 5);
    ASSERT_TRUE(frame.ok()) << frame.error().Text();
    EXPECT_EQ(frame->TimestampUs, static_cast<uint64_t>(i) * 33333);
    EXPECT_EQ(frame->Keyframe, i == 0 || i == 5) << "frame " << i;
    EXPECT_GT(frame->SubmitTime.count(), 0);
    // Five bytes is the smallest result: a 4-byte start code plus at least one byte of a unit.
    ASSERT_GE(frame->Data.size(), 5u);
    EXPECT_EQ(std::vector<uint8_t>(frame->Data.begin(), frame->Data.begin() + 4),
              (std::vector<uint8_t>{0, 0, 0, 1}));
    frames.push_back(std::move(*frame));
  }
  // The pass from 5 uses a fresh decoder, so frame 5 must decode without anything before it.
  for (size_t start : {size_t{0}, size_t{5}}) {
    testing::Decoder decoder(DecoderName(codec));
    ASSERT_TRUE(decoder.ok());
    for (size_t i = start; i < frames.size(); i++) {
      std::string error;
      std::vector<testing::Picture> pictures = decoder.Decode(frames[i].Data, &error);
      ASSERT_EQ(error, "") << "frame " << i << " from " << start;
      ASSERT_EQ(pictures.size(), 1u) << "frame " << i << " from " << start;
      EXPECT_EQ(pictures[0].width, static_cast<int>(kWidth));
      EXPECT_EQ(pictures[0].height, static_cast<int>(kHeight));
      EXPECT_GT(testing::PlanePSNR(pictures[0].y, sources[i].y), 35) << "frame " << i;
      EXPECT_GT(testing::PlanePSNR(pictures[0].u, sources[i].u), 35) << "frame " << i;
      // The stream is expected to signal BT.709 primaries with the SMPTE 170M matrix.
      EXPECT_EQ(pictures[0].primaries, AVCOL_PRI_BT709);
      EXPECT_EQ(pictures[0].colorspace, AVCOL_SPC_SMPTE170M);
    }
  }
}

// The same picture may be encoded again, as a resend with a forced keyframe.
// 66x50 is even but no multiple of the block size: the decoder gets exactly
// that size back.
TEST_P(RoundTrip, ResendsTheSameBufferAsKeyframe) {
  const Codec codec = GetParam();
  auto encoder = New(std::nullopt, FlagOf(codec), 66, 50, 30, 1000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().Text();
  Picture picture(kiv_vt_test_busy_buffer(66, 50, 1));
  testing::Decoder decoder(DecoderName(codec));
  // One buffer and one decoder are used across all three forced keyframes.
  for (int i = 0; i < 3; i++) {
    auto frame = encoder->Encode(picture.get(), static_cast<uint64_t>(i), true);
    ASSERT_TRUE(frame.ok()) << frame.error().Text();
    EXPECT_TRUE(frame->Keyframe);
    std::string error;
    std::vector<testing::Picture> pictures = decoder.Decode(frame->Data, &error);
    ASSERT_EQ(pictures.size(), 1u) << error;
    EXPECT_EQ(pictures[0].width, 66);
    EXPECT_EQ(pictures[0].height, 50);
  }
}

// Rate control follows the bitrate each session is opened with: a new
// bitrate is a new encoder, as x265 cannot change it in a running session.
TEST_P(RoundTrip, BitrateTakesANewEncoder) {
  const Codec codec = GetParam();
  // Opens a fresh encoder for each bitrate and sums six noise frames. It returns 0 when New fails,
  // so the checks below still report.
  auto bytesAt = [&](uint32_t kbps) {
    auto encoder = New(std::nullopt, FlagOf(codec), 160, 128, 30, kbps);
    EXPECT_TRUE(encoder.ok()) << encoder.error().Text();
    if (!encoder.ok()) return size_t{0};
    size_t total = 0;
    for (int i = 0; i < 6; i++) {
      Picture picture(kiv_vt_test_noise_buffer(160, 128, i));
      auto frame = encoder->Encode(picture.get(), static_cast<uint64_t>(i) * 33333, i == 0);
      EXPECT_TRUE(frame.ok()) << frame.error().Text();
      if (frame.ok()) total += frame->Data.size();
    }
    return total;
  };
  const size_t low = bytesAt(100);
  const size_t high = bytesAt(4000);
  EXPECT_GT(low, 0u);
  // The bitrates differ 40-fold; the high one must give more than three times the bytes.
  EXPECT_GT(high, 3 * low) << "low " << low << " high " << high;
}

// The data-rate limit holds a second of noise (the hardest content) at 100
// kbps to at most twice the average rate, 25000 bytes; without the limit
// x264 goes over it here.
TEST_P(RoundTrip, OneSecondStaysWithinTheDataRateLimit) {
  const Codec codec = GetParam();
  auto encoder = New(std::nullopt, FlagOf(codec), 160, 128, 30, 100);
  ASSERT_TRUE(encoder.ok()) << encoder.error().Text();
  size_t total = 0;
  // 30 frames at 30 fps is one second; 100 kbps for one second is 12500 bytes, and twice that is
  // the 25000 limit.
  for (int i = 0; i < 30; i++) {
    Picture picture(kiv_vt_test_noise_buffer(160, 128, i));
    auto frame = encoder->Encode(picture.get(), static_cast<uint64_t>(i) * 33333, i == 0);
    ASSERT_TRUE(frame.ok()) << frame.error().Text();
    total += frame->Data.size();
  }
  EXPECT_LE(total, 25000u);
}

// Coloured blocks come back in their colours when a decoder converts with the
// matrix the stream signals (BT.601 or BT.709): the signalled matrix is the
// one the samples were made with.
TEST_P(RoundTrip, ColoursSurviveTheSignalledMatrix) {
  const Codec codec = GetParam();
  constexpr int kSide = 64;
  Picture picture(kiv_pixbuf_create(kSide, kSide));
  // Four RGB colours fill a 2x2 grid of 32-pixel blocks; the index (y/32)*2 + x/32 picks the
  // block.
  const uint8_t colours[4][3] = {{200, 30, 40}, {30, 180, 60}, {40, 50, 210}, {220, 200, 30}};
  for (int y = 0; y < kSide; y++) {
    for (int x = 0; x < kSide; x++) {
      const uint8_t* rgb = colours[(y / 32) * 2 + x / 32];
      uint8_t* pixel =
          kiv_pixbuf_bytes(picture.get()) + y * kiv_pixbuf_stride(picture.get()) + x * 4;
      // The buffer holds each pixel as B, G, R, A, so the RGB triple is written in reverse.
      pixel[0] = rgb[2];
      pixel[1] = rgb[1];
      pixel[2] = rgb[0];
      pixel[3] = 255;
    }
  }
  auto encoder = New(std::nullopt, FlagOf(codec), kSide, kSide, 30, 4000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().Text();
  auto frame = encoder->Encode(picture.get(), 0, true);
  ASSERT_TRUE(frame.ok()) << frame.error().Text();
  testing::Decoder decoder(DecoderName(codec));
  std::string error;
  std::vector<testing::Picture> pictures = decoder.Decode(frame->Data, &error);
  ASSERT_EQ(pictures.size(), 1u) << error;
  const testing::Picture& decoded = pictures[0];
  ASSERT_TRUE(decoded.colorspace == AVCOL_SPC_SMPTE170M || decoded.colorspace == AVCOL_SPC_BT709);
  // H420ToARGB converts with BT.709 and I420ToARGB with BT.601, following the matrix the stream
  // signals.
  auto toARGB = decoded.colorspace == AVCOL_SPC_BT709 ? libyuv::H420ToARGB : libyuv::I420ToARGB;
  std::vector<uint8_t> argb(static_cast<size_t>(kSide) * kSide * 4);
  toARGB(decoded.y.data(), kSide, decoded.u.data(), kSide / 2, decoded.v.data(), kSide / 2,
         argb.data(), kSide * 4, kSide, kSide);
  for (int block = 0; block < 4; block++) {
    // Samples are taken at the block centres, 16 and 48, away from edges where blocks blend.
    const int x = (block % 2) * 32 + 16;
    const int y = (block / 2) * 32 + 16;
    const uint8_t* got = &argb[(static_cast<size_t>(y) * kSide + x) * 4];
    for (int channel = 0; channel < 3; channel++) {
      // ARGB output is stored B, G, R, A in memory, so channel c of the colour sits at got[2 - c];
      // each may differ by 6.
      EXPECT_NEAR(got[2 - channel], colours[block][channel], 6)
          << "block " << block << " channel " << channel;
    }
  }
}

// Test names get the codec's text as a suffix.
INSTANTIATE_TEST_SUITE_P(Codecs, RoundTrip, ::testing::Values(Codec::HEVC, Codec::H264),
                         [](const auto& param) { return proto::String(param.param); });

TEST_F(EncoderTest, FullHDFramesOfBothCodecs) {
  for (Codec codec : {Codec::HEVC, Codec::H264}) {
    auto encoder = New(std::nullopt, FlagOf(codec), 1920, 1080, 60, 7000);
    ASSERT_TRUE(encoder.ok()) << encoder.error().Text();
    Picture picture(kiv_vt_test_busy_buffer(1920, 1080, 0));
    testing::Decoder decoder(DecoderName(codec));
    for (int i = 0; i < 2; i++) {
      // 16667 µs is one frame at 60 fps; the second frame must decode as a non-keyframe on the
      // same decoder.
      auto frame = encoder->Encode(picture.get(), static_cast<uint64_t>(i) * 16667, i == 0);
      ASSERT_TRUE(frame.ok()) << frame.error().Text();
      EXPECT_EQ(frame->Keyframe, i == 0);
      std::string error;
      std::vector<testing::Picture> pictures = decoder.Decode(frame->Data, &error);
      ASSERT_EQ(pictures.size(), 1u) << error;
      EXPECT_EQ(pictures[0].width, 1920);
      EXPECT_EQ(pictures[0].height, 1080);
    }
  }
}

TEST_F(EncoderTest, DroppedFramesAndEncodeErrors) {
  auto encoder = New(std::nullopt, "h264", 64, 64, 30, 1000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().Text();
  Picture picture(kiv_vt_test_buffer(64, 64, 0));
  testing::Decoder decoder("h264");
  std::string error;
  auto frame = encoder->Encode(picture.get(), 0, true);
  ASSERT_TRUE(frame.ok());
  ASSERT_EQ(decoder.Decode(frame->Data, &error).size(), 1u);

  // The plan drops one frame, and the error must be ErrDropped itself with its fixed text.
  SetFaultPlan(Plan([](FaultPlan& p) { p.dropFrames = 1; }));
  frame = encoder->Encode(picture.get(), 1, false);
  ASSERT_FALSE(frame.ok());
  EXPECT_TRUE(frame.error().Is(ErrDropped()));
  EXPECT_EQ(frame.error().Text(), "encode: frame dropped by rate control");

  SetFaultPlan(Plan([](FaultPlan& p) {
    // A native output error becomes "encode: " plus the native text, and it is not ErrDropped.
    p.failEncode = EncodeFault{EncodeFaultKind::kOutputError, -12903};
  }));
  frame = encoder->Encode(picture.get(), 2, false);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().Text(), "encode: encoder output (OSStatus -12903)");
  EXPECT_FALSE(frame.error().Is(ErrDropped()));

  // After a drop and an error, the encoder still gives a non-keyframe that the same decoder reads,
  // so neither error changed it.
  frame = encoder->Encode(picture.get(), 3, false);
  ASSERT_TRUE(frame.ok()) << frame.error().Text();
  EXPECT_FALSE(frame->Keyframe);
  EXPECT_EQ(decoder.Decode(frame->Data, &error).size(), 1u);
  EXPECT_EQ(error, "");
}

TEST_F(EncoderTest, EncodeAfterClose) {
  auto encoder = New(std::nullopt, "", 64, 64, 30, 1000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().Text();
  // The second Close must do nothing.
  encoder->Close();
  encoder->Close();
  Picture picture(kiv_vt_test_buffer(64, 64, 0));
  auto frame = encoder->Encode(picture.get(), 0, true);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().Text(), "encode: closed");

  // Moving a closed encoder gives a closed one, whose Encode also fails.
  Encoder moved = std::move(*encoder);
  EXPECT_FALSE(moved.Encode(picture.get(), 0, true).ok());
}

// The stream as a file, read by ffprobe in a child process: an independent
// reader sees the codec, the size, BT.709 primaries and transfer and one
// packet per encoded frame.
TEST_F(EncoderTest, FfprobeReadsTheStream) {
  // Without ffprobe the test is skipped, unless CI is set in the environment, where it fails
  // instead.
  if (std::system("ffprobe -version > /dev/null 2>&1") != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "ffprobe unavailable";
    GTEST_SKIP() << "ffprobe unavailable";
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("kiv_encode_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (Codec codec : {Codec::HEVC, Codec::H264}) {
    const auto path = dir / ("stream." + proto::String(codec));
    {
      auto encoder = New(std::nullopt, FlagOf(codec), 192, 108, 30, 1000);
      ASSERT_TRUE(encoder.ok()) << encoder.error().Text();
      std::ofstream file(path, std::ios::binary);
      for (int i = 0; i < 4; i++) {
        Picture picture(kiv_vt_test_buffer(192, 108, i));
        auto frame = encoder->Encode(picture.get(), static_cast<uint64_t>(i), i == 0);
        ASSERT_TRUE(frame.ok()) << frame.error().Text();
        file.write(reinterpret_cast<const char*>(frame->Data.data()),
                   static_cast<std::streamsize>(frame->Data.size()));
      }
    }
    const std::string format = codec == Codec::HEVC ? "hevc" : "h264";
    // -f forces the raw elementary-stream format, and the default writer prints one key=value per
    // line.
    const std::string command =
        "ffprobe -v error -f " + format +
        " -count_packets -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,color_primaries,color_transfer,nb_read_packets "
        "-of default=noprint_wrappers=1 '" +
        path.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[256];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
    EXPECT_THAT(output, HasSubstr("codec_name=" + format + "\n"));
    EXPECT_THAT(output, HasSubstr("width=192\nheight=108\n"));
    EXPECT_THAT(output, HasSubstr("color_transfer=bt709\ncolor_primaries=bt709\n"));
    // Four encoded frames must read as four packets.
    EXPECT_THAT(output, HasSubstr("nb_read_packets=4\n"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiv::encode
