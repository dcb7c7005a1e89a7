/*
 * Wraps a native VideoToolbox compression session behind Encoder and chooses which session to
 * open. New checks size, frame rate and bitrate, asks candidates for the codec order, then calls
 * open for each codec with low-latency rate control first and real-time second, returning the
 * first success or every attempt's error joined. open creates the native session, refuses a
 * session that reports software, and fills the name and the rate-control text. Encode runs the
 * native encoder synchronously, maps its drop result to ErrDropped, and turns the length-prefixed
 * output into Annex B through annexB. Each Encoder owns its vt_ alone; a move hands it over and
 * leaves the source closed.
 */
#include "encode/encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kiv::encode {

namespace {

using base::Error;
using base::Result;
using proto::Codec;

constexpr uint32_t kMaxSide = 16384;
constexpr uint32_t kMaxFps = 240;
constexpr uint32_t kMaxBitrateKbps = 1000000;
// Size of the error text buffers the native calls fill; they start zeroed, so a call that writes
// nothing yields empty text.
constexpr int32_t kErrorSize = 512;

const char* boolText(bool value) { return value ? "true" : "false"; }

// A side must be nonzero, even and at most kMaxSide: 1921 fails on parity, 16386 on the bound, 0
// on the first test.
bool validSide(uint32_t side) { return side != 0 && side % 2 == 0 && side <= kMaxSide; }

}  // namespace

const Error& ErrDropped() {
  // Built once and never freed, so every call returns the same object and it outlives static
  // destruction.
  static const Error& kErr = *new Error(Error::Sentinel("encode: frame dropped by rate control"));
  return kErr;
}

// Taking vt_ with std::exchange leaves other holding nullptr, so other's destructor and Close do
// nothing.
Encoder::Encoder(Encoder&& other) noexcept
    : Codec(other.Codec),
      Width(other.Width),
      Height(other.Height),
      Hardware(other.Hardware),
      Name(std::move(other.Name)),
      RateControl(std::move(other.RateControl)),
      vt_(std::exchange(other.vt_, nullptr)) {}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    // This encoder's own session is released before it adopts other's; without this the old native
    // session would leak.
    Close();
    Codec = other.Codec;
    Width = other.Width;
    Height = other.Height;
    Hardware = other.Hardware;
    Name = std::move(other.Name);
    RateControl = std::move(other.RateControl);
    vt_ = std::exchange(other.vt_, nullptr);
  }
  return *this;
}

Encoder::~Encoder() { Close(); }

// vt_ is reset to nullptr after destroy, which makes a second Close, the destructor after Close
// and Encode after Close all see a closed encoder.
void Encoder::Close() {
  if (vt_ == nullptr) return;
  kiv_vt_destroy(vt_);
  vt_ = nullptr;
}

Result<EncodedFrame> Encoder::Encode(kiv_pixbuf* buffer, uint64_t timestampUs, bool forceKeyframe) {
  if (vt_ == nullptr) return Error("encode: closed");
  uint8_t* out = nullptr;
  uint64_t outLen = 0;
  int32_t keyframe = 0;
  int32_t nalLengthSize = 0;
  char err[kErrorSize] = {};
  // The clock covers only the native call, not the Annex B conversion below.
  const auto start = std::chrono::steady_clock::now();
  const int result = kiv_vt_encode(vt_, buffer, static_cast<int64_t>(timestampUs), forceKeyframe,
                                   &out, &outLen, &keyframe, &nalLengthSize, err, kErrorSize);
  const auto submitTime = std::chrono::steady_clock::now() - start;
  // Native result 1 means rate control dropped the frame; any other nonzero result carries the
  // native error text.
  if (result == 1) return ErrDropped();
  if (result != 0) return Error(std::string("encode: ") + err);
  // The native bytes are converted (the one copy) and freed at once.
  Result<std::vector<uint8_t>> data =
      annexB(std::span<const uint8_t>(out, static_cast<uint32_t>(outLen)), nalLengthSize);
  // Freed before data is checked, so the native buffer is released on both the success and the
  // error path.
  kiv_vt_free(out);
  if (!data.ok()) return Error::Wrap(data.error(), "encode");
  EncodedFrame frame;
  frame.TimestampUs = timestampUs;
  frame.SubmitTime = std::chrono::duration_cast<std::chrono::nanoseconds>(submitTime);
  frame.Data = std::move(data).value();
  frame.Keyframe = keyframe != 0;
  return frame;
}

// An empty flag tries HEVC then H.264; the flag must match "hevc" or "h264" exactly, so "H264" is
// refused. The viewer list only filters and keeps the flag's order: viewer {H264, HEVC} with an
// empty flag gives {HEVC, H264}. nullopt places no limit, but an empty viewer list leaves nothing
// and fails.
Result<std::vector<Codec>> candidates(const std::optional<std::vector<Codec>>& viewerCodecs,
                                      std::string_view codecFlag) {
  std::vector<Codec> wanted;
  if (codecFlag.empty()) {
    wanted = {proto::Codec::HEVC, proto::Codec::H264};
  } else if (codecFlag == "hevc") {
    wanted = {proto::Codec::HEVC};
  } else if (codecFlag == "h264") {
    wanted = {proto::Codec::H264};
  } else {
    return Error(fmt::format("codec {} is not available on macOS (hevc|h264)", codecFlag));
  }
  std::vector<Codec> kept;
  for (Codec codec : wanted) {
    if (!viewerCodecs ||
        std::find(viewerCodecs->begin(), viewerCodecs->end(), codec) != viewerCodecs->end()) {
      kept.push_back(codec);
    }
  }
  if (kept.empty()) return Error("no common codec: the macOS agent encodes HEVC or H.264 only");
  return kept;
}

Result<Encoder> open(Codec codec, uint32_t width, uint32_t height, uint32_t fps,
                     uint32_t bitrateKbps, bool lowLatency) {
  kiv_vt* vt = nullptr;
  kiv_vt_info info = {};
  char err[kErrorSize] = {};
  // A label such as "hevc low-latency=true" prefixes every error of this attempt, so New's joined
  // text says which attempt failed how.
  const std::string attempt =
      fmt::format("{} low-latency={}", proto::String(codec), boolText(lowLatency));
  if (kiv_vt_create(static_cast<int32_t>(codec), static_cast<int32_t>(width),
                    static_cast<int32_t>(height), static_cast<int32_t>(fps),
                    static_cast<int32_t>(bitrateKbps), lowLatency, &vt, &info, err,
                    kErrorSize) != 0) {
    return Error(fmt::format("{}: {}", attempt, err));
  }
  Encoder encoder;
  // vt_ is stored before the hardware check so that Close can release the session if it is
  // refused.
  encoder.vt_ = vt;
  encoder.Codec = codec;
  encoder.Width = width;
  encoder.Height = height;
  encoder.Hardware = info.hardware != 0;
  encoder.Name = info.encoder_id;
  // Zero means software and is refused. A negative value means the session does not say, and it is
  // accepted with Hardware set true.
  if (info.hardware == 0) {
    encoder.Close();
    return Error(attempt + ": VideoToolbox selected a software encoder");
  }
  if (encoder.Name.empty()) encoder.Name = "VideoToolbox " + proto::String(codec);
  // A negative hardware report adds the note that hardware was required at creation.
  encoder.RateControl =
      rateControl(lowLatency, info.burst_limit != 0, info.hardware < 0, bitrateKbps);
  return encoder;
}

Result<Encoder> New(const std::optional<std::vector<Codec>>& viewerCodecs,
                    std::string_view codecFlag, uint32_t width, uint32_t height, uint32_t fps,
                    uint32_t bitrateKbps) {
  if (!validSide(width) || !validSide(height)) return Error("encode: invalid size");
  // fps must be in 1..240 and the bitrate in 1..1000000 kbps, both inclusive.
  if (fps < 1 || fps > kMaxFps || bitrateKbps < 1 || bitrateKbps > kMaxBitrateKbps) {
    return Error("encode: invalid fps or bitrate");
  }
  KIV_ASSIGN_OR_RETURN(std::vector<Codec> codecs, candidates(viewerCodecs, codecFlag));
  std::string failures;
  for (Codec codec : codecs) {
    // At most four attempts run: each codec with low latency, then real time.
    for (bool lowLatency : {true, false}) {
      Result<Encoder> encoder = open(codec, width, height, fps, bitrateKbps, lowLatency);
      if (encoder.ok()) return encoder;
      if (!failures.empty()) failures += "; ";
      failures += encoder.error().Text();
    }
  }
  return Error("encode: no hardware encoder: " + failures);
}

// Each unit's prefix is read big-endian and replaced by a 4-byte start code. With n=2, input
// {0,1,0xAA} reads length 1 and gives {0,0,0,1,0xAA}. A zero length, a length past the end or a
// partial prefix fails with the offset of the prefix.
Result<std::vector<uint8_t>> annexB(std::span<const uint8_t> data, int nalLengthSize) {
  if (nalLengthSize < 1 || nalLengthSize > 4) {
    return Error(fmt::format("invalid NAL length size {}", nalLengthSize));
  }
  if (data.empty()) return Error("empty access unit");
  std::vector<uint8_t> out;
  // The extra room is for start codes that are wider than prefixes shorter than 4 bytes; with
  // 4-byte prefixes the output is the same size as the input.
  out.reserve(data.size() + data.size() / 64 + 16);
  const size_t n = static_cast<size_t>(nalLengthSize);
  size_t offset = 0;
  while (offset < data.size()) {
    if (data.size() - offset < n) return Error("truncated NAL length");
    uint64_t length = 0;
    for (size_t i = 0; i < n; i++) length = length << 8 | data[offset + i];
    // Comparing against the bytes left after the prefix avoids adding to offset, so an over-large
    // length cannot wrap.
    if (length == 0 || length > data.size() - offset - n) {
      return Error(fmt::format("invalid NAL unit size {} at offset {}", length, offset));
    }
    out.insert(out.end(), {0, 0, 0, 1});
    const auto unit = data.subspan(offset + n, static_cast<size_t>(length));
    out.insert(out.end(), unit.begin(), unit.end());
    offset += n + static_cast<size_t>(length);
  }
  return out;
}

// The text is the mode's base clause, then a burst clause, then the hardware note. Low latency
// without a burst limit adds no burst clause.
std::string rateControl(bool lowLatency, bool burstLimit, bool hardwareUnreported,
                        uint32_t bitrateKbps) {
  std::string text =
      lowLatency
          ? fmt::format("VideoToolbox low-latency rate control, average {} kbps", bitrateKbps)
          : fmt::format("VideoToolbox real-time average bitrate {} kbps", bitrateKbps);
  if (burstLimit) {
    text += ", 1 s limit 2x";
  } else if (!lowLatency) {
    text += ", no burst limit (DataRateLimits not accepted)";
  }
  if (hardwareUnreported) text += "; hardware required at creation (encoder does not report it)";
  return text;
}

}  // namespace kiv::encode
