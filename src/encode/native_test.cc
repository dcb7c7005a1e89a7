#include "encode/native.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of heap bytes in use; GCC ships no header
// that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "encode/fault_plan.h"
#include "encode/test_decoder.h"

namespace kiv::encode {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int32_t kHEVC = 2;
constexpr int32_t kH264 = 3;

// A plan made by a function that fills it in.
template <class Fill>
FaultPlan Plan(Fill fill) {
  FaultPlan plan;
  fill(plan);
  return plan;
}

// One native encoder for the tests, destroyed at the end.
class NativeTest : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override { ClearFaultPlan(); }
  void TearDown() override {
    kiv_vt_destroy(vt_);
    ClearFaultPlan();
  }

  int Create(int32_t codec, int32_t width, int32_t height, int32_t lowLatency = 1) {
    kiv_vt_destroy(vt_);
    vt_ = nullptr;
    std::memset(err_, 'x', sizeof err_);
    return kiv_vt_create(codec, width, height, 30, 1000, lowLatency, &vt_, &info_, err_,
                         sizeof err_);
  }

  // One encoded frame, or the native result and text.
  struct Output {
    int result = 0;
    std::vector<uint8_t> bytes;
    int32_t keyframe = -1;
    int32_t nalLengthSize = 0;
    std::string err;
  };

  Output Encode(kiv_pixbuf* buffer, bool force) {
    Output output;
    uint8_t* out = nullptr;
    uint64_t outLen = 0;
    char err[512] = {};
    output.result = kiv_vt_encode(vt_, buffer, frames_++ * 33333, force, &out, &outLen,
                                  &output.keyframe, &output.nalLengthSize, err, sizeof err);
    if (out != nullptr) output.bytes.assign(out, out + outLen);
    kiv_vt_free(out);
    output.err = err;
    return output;
  }

  Output EncodeTestFrame(int phase, bool force, int width = 160, int height = 96) {
    kiv_pixbuf* buffer = kiv_vt_test_buffer(width, height, phase);
    Output output = Encode(buffer, force);
    kiv_vt_release_buffer(buffer);
    return output;
  }

  kiv_vt* vt_ = nullptr;
  kiv_vt_info info_ = {};
  char err_[512];
  int64_t frames_ = 0;
};

// The NAL unit types of a length-prefixed access unit (4-byte lengths), or
// an empty list when the prefixes do not tile the bytes exactly.
std::vector<int> NalTypes(int32_t codec, const std::vector<uint8_t>& bytes) {
  std::vector<int> types;
  size_t offset = 0;
  while (offset + 4 <= bytes.size()) {
    const size_t length = static_cast<size_t>(bytes[offset]) << 24 |
                          static_cast<size_t>(bytes[offset + 1]) << 16 |
                          static_cast<size_t>(bytes[offset + 2]) << 8 | bytes[offset + 3];
    if (length == 0 || offset + 4 + length > bytes.size()) return {};
    const uint8_t header = bytes[offset + 4];
    types.push_back(codec == kHEVC ? (header >> 1) & 0x3f : header & 0x1f);
    offset += 4 + length;
  }
  if (offset != bytes.size()) return {};
  return types;
}

std::vector<int> Prefix(const std::vector<int>& types, size_t n) {
  return std::vector<int>(types.begin(),
                          types.begin() + static_cast<ptrdiff_t>(std::min(n, types.size())));
}

TEST_F(NativeTest, UnsupportedCodecTextAndBufferRules) {
  EXPECT_EQ(Create(1, 64, 64), -1);
  EXPECT_STREQ(err_, "unsupported codec (OSStatus -12902)");
  EXPECT_EQ(vt_, nullptr);

  char small[10];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(kiv_vt_create(4, 64, 64, 30, 1000, 1, &vt_, &info_, small, sizeof small), -1);
  EXPECT_STREQ(small, "unsupport");  // cut to the buffer, terminated

  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(kiv_vt_create(4, 64, 64, 30, 1000, 1, &vt_, &info_, small, 0), -1);
  EXPECT_EQ(small[0], 'x');
  EXPECT_EQ(kiv_vt_create(4, 64, 64, 30, 1000, 1, &vt_, &info_, nullptr, 512), -1);
}

TEST_P(NativeTest, ReportsThePlatformEncoder) {
  const int32_t codec = GetParam();
  ASSERT_EQ(Create(codec, 160, 96, 1), 0) << err_;
  EXPECT_EQ(info_.hardware, 1);
  EXPECT_EQ(info_.low_latency, 1);
  EXPECT_EQ(info_.burst_limit, 1);
  EXPECT_STREQ(info_.encoder_id, codec == kHEVC ? "libx265" : "libx264");
  ASSERT_EQ(Create(codec, 160, 96, 0), 0) << err_;
  EXPECT_EQ(info_.low_latency, 0);
}

// A forced keyframe starts with every parameter set, then an IDR picture; the
// frames after it carry neither, until the next forced keyframe.
TEST_P(NativeTest, ParameterSetsOnlyOnForcedKeyframes) {
  const int32_t codec = GetParam();
  const std::vector<int> parameterSets =
      codec == kHEVC ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
  ASSERT_EQ(Create(codec, 160, 96), 0) << err_;
  for (int frame = 0; frame < 6; frame++) {
    const bool force = frame == 0 || frame == 4;
    Output output = EncodeTestFrame(frame, force);
    ASSERT_EQ(output.result, 0) << output.err;
    EXPECT_EQ(output.nalLengthSize, 4);
    EXPECT_EQ(output.keyframe, force ? 1 : 0) << "frame " << frame;
    const std::vector<int> types = NalTypes(codec, output.bytes);
    ASSERT_FALSE(types.empty()) << "frame " << frame << " is not length-prefixed";
    if (force) {
      EXPECT_EQ(Prefix(types, parameterSets.size()), parameterSets);
    } else {
      for (int type : types)
        EXPECT_EQ(std::count(parameterSets.begin(), parameterSets.end(), type), 0);
    }
  }
}

// Keyframes come only when asked for, also across pictures that change
// completely (a scene cut would make an encoder insert one) and past the
// encoders' default key interval of 250 frames.
TEST_P(NativeTest, NoKeyframeUnlessForced) {
  ASSERT_EQ(Create(GetParam(), 32, 32), 0) << err_;
  for (int frame = 0; frame < 300; frame++) {
    kiv_pixbuf* buffer = kiv_vt_test_noise_buffer(32, 32, frame);
    Output output = Encode(buffer, frame == 0);
    kiv_vt_release_buffer(buffer);
    ASSERT_EQ(output.result, 0) << output.err;
    EXPECT_EQ(output.keyframe, frame == 0 ? 1 : 0) << "frame " << frame;
  }
}

// Heap bytes in use by the whole process.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// An encoder rebuilt again and again, each one fed a keyframe and a few
// pictures and closed after a P picture, as a viewer switching levels makes
// it: what the closed encoders leave on the heap stays a few KB each (x265
// keeps a copy of its parameters per open), never their picture buffers.
TEST_P(NativeTest, RebuildsLeaveNoPictureBuffersBehind) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 480;
  constexpr int kRebuilds = 6;
  kiv_pixbuf* buffer = kiv_vt_test_buffer(kWidth, kHeight, 3);
  auto rebuild = [&] {
    ASSERT_EQ(Create(GetParam(), kWidth, kHeight), 0) << err_;
    for (int frame = 0; frame < 3; frame++) {
      ASSERT_EQ(Encode(buffer, frame == 0).result, 0);
    }
    kiv_vt_destroy(vt_);
    vt_ = nullptr;
  };
  rebuild();
  const size_t before = HeapInUse();
  for (int i = 0; i < kRebuilds; i++) rebuild();
  const size_t after = HeapInUse();
  kiv_vt_release_buffer(buffer);
  const double perRebuild = (static_cast<double>(after) - static_cast<double>(before)) / kRebuilds;
  EXPECT_LT(perRebuild, 8 * 1024.0) << "bytes kept per rebuild";
}

#if !defined(__SANITIZE_ADDRESS__)
// Resident memory (VmRSS) of this process in bytes.
double Resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}
#endif

// What closed HEVC encoders freed goes back to the system: the C library
// kept x265's blocks in its arenas, tens of MB more resident memory after a
// few dozen rebuilds at 720p. The sanitizers bring their own allocator, which
// keeps freed memory by design, so only a plain build can show it.
TEST_F(NativeTest, HevcRebuildsGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#else
  constexpr int kWidth = 1280;
  constexpr int kHeight = 720;
  constexpr int kRebuilds = 20;
  kiv_pixbuf* buffer = kiv_vt_test_buffer(kWidth, kHeight, 3);
  auto rebuild = [&] {
    ASSERT_EQ(Create(kHEVC, kWidth, kHeight), 0) << err_;
    for (int frame = 0; frame < 3; frame++) {
      ASSERT_EQ(Encode(buffer, frame == 0).result, 0);
    }
    kiv_vt_destroy(vt_);
    vt_ = nullptr;
  };
  rebuild();
  const double before = Resident();
  for (int i = 0; i < kRebuilds; i++) rebuild();
  const double grown = Resident() - before;
  kiv_vt_release_buffer(buffer);
  EXPECT_LT(grown, 8.0 * 1024 * 1024) << "resident bytes gained over " << kRebuilds << " rebuilds";
#endif
}

TEST_P(NativeTest, PictureOfAnotherSizeIsRefused) {
  ASSERT_EQ(Create(GetParam(), 160, 96), 0) << err_;
  Output output = EncodeTestFrame(0, true, 160, 98);
  EXPECT_EQ(output.result, -1);
  EXPECT_EQ(output.err, "encode frame (OSStatus -12902)");
  output = Encode(nullptr, true);
  EXPECT_EQ(output.err, "encode frame (OSStatus -12902)");
  output = EncodeTestFrame(0, true);
  EXPECT_EQ(output.result, 0) << output.err;
}

INSTANTIATE_TEST_SUITE_P(Codecs, NativeTest, ::testing::Values(kHEVC, kH264),
                         [](const auto& param) { return param.param == kHEVC ? "HEVC" : "H264"; });

// Sizes the encoders themselves refuse fail at the preparing step with
// libavcodec's status: x264 takes no odd size, x265 nothing below 16x16
// (x264 takes 8x8).
TEST_F(NativeTest, SizesTheEncodersRefuse) {
  EXPECT_EQ(Create(kH264, 161, 96), -1);
  EXPECT_THAT(err_, StartsWith("VTCompressionSessionPrepareToEncodeFrames (OSStatus -"));
  EXPECT_EQ(Create(kHEVC, 8, 8), -1);
  EXPECT_THAT(err_, StartsWith("VTCompressionSessionPrepareToEncodeFrames (OSStatus -"));
  EXPECT_EQ(Create(kH264, 8, 8), 0) << err_;
  EXPECT_EQ(Create(kHEVC, 16, 16), 0) << err_;
}

TEST_F(NativeTest, PlannedCreationFaultsNameTheirStep) {
  struct Case {
    CreateStep step;
    const char* text;
  };
  const Case cases[] = {
      {CreateStep::kSessionCreate, "VTCompressionSessionCreate (OSStatus -12908)"},
      {CreateStep::kRequiredProperty, "required encoder property rejected (OSStatus -12908)"},
      {CreateStep::kPrepare, "VTCompressionSessionPrepareToEncodeFrames (OSStatus -12908)"},
  };
  for (const Case& c : cases) {
    SetFaultPlan(Plan([&](FaultPlan& p) { p.failCreate = {{kH264, false, c.step, -12908}}; }));
    EXPECT_EQ(Create(kH264, 64, 64, 1), 0) << "another mode is not hit";
    EXPECT_EQ(Create(kH264, 64, 64, 0), -1);
    EXPECT_STREQ(err_, c.text);
    EXPECT_EQ(Create(kH264, 64, 64, 0), 0) << "used up once";
  }
}

TEST_F(NativeTest, PlannedReportsOfOneCreate) {
  SetFaultPlan(Plan([](FaultPlan& p) {
    p.hardware = 0;
    p.rejectDataRateLimits = true;
    p.hideEncoderID = true;
  }));
  ASSERT_EQ(Create(kHEVC, 64, 64), 0) << err_;
  EXPECT_EQ(info_.hardware, 0);
  EXPECT_EQ(info_.burst_limit, 0);
  EXPECT_STREQ(info_.encoder_id, "");
  ASSERT_EQ(Create(kHEVC, 64, 64), 0) << err_;
  EXPECT_EQ(info_.hardware, 1);
  EXPECT_EQ(info_.burst_limit, 1);
}

TEST_F(NativeTest, PlannedEncodeFaultsAndTheirTexts) {
  struct Case {
    EncodeFaultKind kind;
    int32_t status;
    const char* text;
  };
  const Case cases[] = {
      {EncodeFaultKind::kEncodeCall, -12911, "encode frame (OSStatus -12911)"},
      {EncodeFaultKind::kDroppedWithError, -12911, "encoder dropped the frame (OSStatus -12911)"},
      {EncodeFaultKind::kOutputError, -12903, "encoder output (OSStatus -12903)"},
      {EncodeFaultKind::kNoCallback, 0, "no encoder output (OSStatus 0)"},
  };
  ASSERT_EQ(Create(kH264, 64, 64), 0) << err_;
  ASSERT_EQ(EncodeTestFrame(0, true, 64, 64).result, 0);
  for (const Case& c : cases) {
    SetFaultPlan(Plan([&](FaultPlan& p) { p.failEncode = EncodeFault{c.kind, c.status}; }));
    Output output = EncodeTestFrame(1, false, 64, 64);
    EXPECT_EQ(output.result, -1);
    EXPECT_EQ(output.err, c.text);
    EXPECT_TRUE(output.bytes.empty());
  }
  Output output = EncodeTestFrame(2, false, 64, 64);
  EXPECT_EQ(output.result, 0) << output.err;
}

// A rate-control drop hands out nothing and leaves the record and the
// stream as they were: what follows still decodes.
TEST_F(NativeTest, DroppedFramesReturnOneAndTheStreamGoesOn) {
  ASSERT_EQ(Create(kH264, 64, 64), 0) << err_;
  testing::Decoder decoder("h264");
  ASSERT_TRUE(decoder.ok());
  std::string error;
  for (int frame = 0; frame < 5; frame++) {
    if (frame == 1) SetFaultPlan(Plan([&](FaultPlan& p) { p.dropFrames = 2; }));
    Output output = EncodeTestFrame(frame, frame == 0, 64, 64);
    if (frame == 1 || frame == 2) {
      EXPECT_EQ(output.result, 1);
      EXPECT_TRUE(output.bytes.empty());
      continue;
    }
    ASSERT_EQ(output.result, 0) << output.err;
    // Length prefixes to start codes, as the logic above does.
    std::vector<uint8_t> unit = output.bytes;
    for (size_t at = 0; at + 4 <= unit.size();) {
      const size_t length = static_cast<size_t>(unit[at]) << 24 |
                            static_cast<size_t>(unit[at + 1]) << 16 |
                            static_cast<size_t>(unit[at + 2]) << 8 | unit[at + 3];
      unit[at] = unit[at + 1] = unit[at + 2] = 0;
      unit[at + 3] = 1;
      at += 4 + length;
    }
    EXPECT_EQ(decoder.Decode(unit, &error).size(), 1u) << "frame " << frame;
    EXPECT_EQ(error, "");
  }
}

TEST_F(NativeTest, IgnoredForcedKeyframe) {
  ASSERT_EQ(Create(kHEVC, 64, 64), 0) << err_;
  ASSERT_EQ(EncodeTestFrame(0, true, 64, 64).keyframe, 1);
  SetFaultPlan(Plan([&](FaultPlan& p) { p.ignoreForcedKeyframe = true; }));
  EXPECT_EQ(EncodeTestFrame(1, true, 64, 64).keyframe, 0);
  EXPECT_EQ(EncodeTestFrame(2, true, 64, 64).keyframe, 1);
}

uint8_t LumaAt(const testing::Picture& picture, int x, int y) {
  return picture.y[static_cast<size_t>(y) * picture.width + x];
}

TEST(TestBuffers, RampAndMovingSquare) {
  kiv_pixbuf* buffer = kiv_vt_test_buffer(128, 128, 0);
  ASSERT_NE(buffer, nullptr);
  testing::Picture picture = testing::SourcePicture(buffer);
  kiv_vt_release_buffer(buffer);
  EXPECT_NEAR(LumaAt(picture, 0, 0), 16, 1);
  EXPECT_NEAR(LumaAt(picture, 127, 0), 235, 1);
  EXPECT_NEAR(LumaAt(picture, 64, 10), 16 + 64 * 219 / 127, 1);
  EXPECT_NEAR(LumaAt(picture, 0, 64), 235, 1);
  EXPECT_NEAR(LumaAt(picture, 63, 127), 235, 1);
  EXPECT_NEAR(LumaAt(picture, 0, 128 - 1), 235, 1);
  EXPECT_NEAR(LumaAt(picture, 64, 100), 16 + 64 * 219 / 127, 1);
  EXPECT_NEAR(picture.u[0], 128, 1);

  buffer = kiv_vt_test_buffer(128, 128, 1);
  picture = testing::SourcePicture(buffer);
  kiv_vt_release_buffer(buffer);
  EXPECT_NEAR(LumaAt(picture, 7, 100), 16 + 7 * 219 / 127, 1);
  EXPECT_NEAR(LumaAt(picture, 8, 100), 235, 1);
  EXPECT_NEAR(LumaAt(picture, 71, 100), 235, 1);
  EXPECT_NEAR(LumaAt(picture, 72, 100), 16 + 72 * 219 / 127, 1);
}

TEST(TestBuffers, NoiseAndBusyPictures) {
  kiv_pixbuf* a = kiv_vt_test_noise_buffer(64, 32, 1);
  kiv_pixbuf* b = kiv_vt_test_noise_buffer(64, 32, 1);
  kiv_pixbuf* c = kiv_vt_test_noise_buffer(64, 32, 2);
  ASSERT_TRUE(a && b && c);
  const size_t size = kiv_pixbuf_stride(a) * 32;
  EXPECT_EQ(std::memcmp(kiv_pixbuf_const_bytes(a), kiv_pixbuf_const_bytes(b), size), 0);
  EXPECT_NE(std::memcmp(kiv_pixbuf_const_bytes(a), kiv_pixbuf_const_bytes(c), size), 0);
  for (size_t i = 0; i < size; i++) {
    const uint8_t value = kiv_pixbuf_const_bytes(a)[i];
    if (i % 4 == 3) {
      ASSERT_EQ(value, 255);
    } else {
      ASSERT_TRUE(value >= 16 && value < 236) << i;
    }
  }
  kiv_vt_release_buffer(a);
  kiv_vt_release_buffer(b);
  kiv_vt_release_buffer(c);

  kiv_pixbuf* busy = kiv_vt_test_busy_buffer(64, 64, 0);
  ASSERT_NE(busy, nullptr);
  testing::Picture picture = testing::SourcePicture(busy);
  kiv_vt_release_buffer(busy);
  EXPECT_NEAR(LumaAt(picture, 0, 0), 16, 1);       // bar 0
  EXPECT_NEAR(LumaAt(picture, 8, 0), 16 + 27, 1);  // bar 1
  EXPECT_NEAR(LumaAt(picture, 63, 63), 16 + 27 * 7, 1);

  EXPECT_EQ(kiv_vt_test_buffer(0, 10, 0), nullptr);
  EXPECT_EQ(kiv_vt_test_noise_buffer(10, -1, 0), nullptr);
  EXPECT_EQ(kiv_vt_test_busy_buffer(0, 0, 0), nullptr);
  kiv_vt_release_buffer(nullptr);
  kiv_vt_destroy(nullptr);
}

}  // namespace
}  // namespace kiv::encode
