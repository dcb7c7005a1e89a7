#ifndef KIV_ENCODE_ENCODER_H_
#define KIV_ENCODE_ENCODER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "encode/native.h"
#include "proto/types.h"

namespace kiv::encode {

// Returned by Encode when the encoder's rate control dropped the frame: the
// caller skips the frame and goes on with the same encoder.
const base::Error& ErrDropped();  // "encode: frame dropped by rate control"

// One access unit.
struct EncodedFrame {
  uint64_t TimestampUs = 0;                // as passed to Encode
  std::chrono::nanoseconds SubmitTime{0};  // time spent in the native encode call
  std::vector<uint8_t> Data;               // Annex B: parameter sets first on a keyframe
  bool Keyframe = false;                   // a sync sample, decodable on its own
};

// One open hardware encoder, owned by one task: Encode and Close are never
// called concurrently. A new size, frame rate, bitrate or codec takes a new
// Encoder. Movable; closed on destruction.
class Encoder {
 public:
  Encoder(Encoder&& other) noexcept;
  Encoder& operator=(Encoder&& other) noexcept;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();

  // Encodes one picture synchronously; the buffer stays the caller's and may
  // be encoded again. ErrDropped when rate control dropped it; "encode:
  // closed" after Close. No error changes the encoder.
  base::Result<EncodedFrame> Encode(kiv_pixbuf* buffer, uint64_t timestampUs, bool forceKeyframe);

  // Ends the session; safe to call again.
  void Close();

  proto::Codec Codec = proto::Codec::HEVC;
  uint32_t Width = 0;
  uint32_t Height = 0;
  bool Hardware = false;    // the hardware encoder, or the session does not say
  std::string Name;         // the encoder's ID
  std::string RateControl;  // one line on the rate control

 private:
  friend base::Result<Encoder> open(proto::Codec, uint32_t, uint32_t, uint32_t, uint32_t, bool);
  Encoder() = default;

  kiv_vt* vt_ = nullptr;
};

// Opens an encoder for the first codec that the viewer (codecs absent: any)
// and the codec flag allow, HEVC before H.264, each with low-latency rate
// control before standard real-time rate control. Every failed attempt's text
// is kept in the error.
base::Result<Encoder> New(const std::optional<std::vector<proto::Codec>>& viewerCodecs,
                          std::string_view codecFlag, uint32_t width, uint32_t height, uint32_t fps,
                          uint32_t bitrateKbps);

// The codecs to try in order.
base::Result<std::vector<proto::Codec>> candidates(
    const std::optional<std::vector<proto::Codec>>& viewerCodecs, std::string_view codecFlag);

// One attempt at one codec and rate-control mode.
base::Result<Encoder> open(proto::Codec codec, uint32_t width, uint32_t height, uint32_t fps,
                           uint32_t bitrateKbps, bool lowLatency);

// Length-prefixed NAL units (prefixes of nalLengthSize bytes, big-endian) as an
// Annex B byte stream with 4-byte start codes.
base::Result<std::vector<uint8_t>> annexB(std::span<const uint8_t> data, int nalLengthSize);

// The one-line description of an encoder's rate control.
std::string rateControl(bool lowLatency, bool burstLimit, bool hardwareUnreported,
                        uint32_t bitrateKbps);

}  // namespace kiv::encode

#endif  // KIV_ENCODE_ENCODER_H_
