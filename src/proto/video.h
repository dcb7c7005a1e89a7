#ifndef KIV_PROTO_VIDEO_H_
#define KIV_PROTO_VIDEO_H_

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "proto/bytes.h"
#include "proto/types.h"

namespace kiv::proto {

// Descriptive texts of the video pipeline, all always written.
struct PipelineInfo {
  std::string Build;
  std::string OS;
  std::string CaptureAdapter;
  std::string Output;
  std::string EncoderDevice;
  std::string RateControl;
  uint32_t RefreshNum = 0;
  uint32_t RefreshDen = 0;
  std::string CaptureColour;
  std::string RequestedColour;
  std::string ChromaSiting;
  bool operator==(const PipelineInfo&) const = default;
};

// The stream's configuration, sent as JSON whenever a pipeline generation
// starts or a mode request is answered.
struct VideoConfig {
  static constexpr MsgType kType = MsgType::VideoConfig;

  uint64_t ModeRequestID = 0;
  uint64_t Generation = 0;
  uint8_t Stream = 0;
  bool HQ = false;
  std::string HQReason;
  uint8_t Packing = 0;
  PipelineInfo Pipeline;
  proto::Codec Codec{};
  bool Hardware = false;
  uint16_t Width = 0;
  uint16_t Height = 0;
  uint16_t VisibleX = 0;
  uint16_t VisibleY = 0;
  uint16_t VisibleWidth = 0;
  uint16_t VisibleHeight = 0;
  uint16_t FPS = 0;
  uint32_t BitrateKbps = 0;
  std::string EncoderName;
  std::string Conversion;
  bool Exact = false;
  std::string ExactReason;

  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeVideoConfigJSON.
  static base::Result<VideoConfig> Decode(const Bytes& payload);
  bool operator==(const VideoConfig&) const = default;
};

// Checks a VideoConfig and writes its JSON ("invalid video config", "video
// config too large").
base::Result<std::string> encodeVideoConfig(const VideoConfig& config);

// One encoded picture.
struct VideoFrame {
  static constexpr MsgType kType = MsgType::VideoFrame;

  uint64_t Generation = 0;
  uint64_t SourceSeq = 0;
  uint8_t Stream = 0;
  uint64_t Seq = 0;
  uint64_t TimestampUs = 0;
  bool Keyframe = false;
  uint32_t CaptureToSendUs = 0;
  Bytes Data;

  static constexpr auto fields() {
    return std::tuple{&VideoFrame::Seq,        &VideoFrame::TimestampUs,
                      &VideoFrame::Keyframe,   &VideoFrame::CaptureToSendUs,
                      &VideoFrame::Generation, &VideoFrame::SourceSeq,
                      &VideoFrame::Stream,     &VideoFrame::Data};
  }
  // The size of the payload before the data.
  static constexpr size_t kHeaderSize = 38;

  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // putPrefix: appends the 38-byte header alone.
  void putPrefix(std::vector<uint8_t>& out) const;
  // decodeVideoFrame: the data refers into the payload.
  static base::Result<VideoFrame> Decode(const Bytes& payload);
  bool operator==(const VideoFrame&) const = default;
};

// About once a second, what the stream and the agent did; JSON.
struct VideoTelemetry {
  static constexpr MsgType kType = MsgType::VideoTelemetry;

  uint64_t AuxEncoded = 0;
  uint64_t AuxCapDrops = 0;
  uint64_t VRAM = 0;
  bool VRAMKnown = false;
  double ProcessCPU = 0;
  bool CPUValid = false;
  uint64_t WorkingSet = 0;
  uint64_t Generation = 0;
  uint64_t SourceChanges = 0;
  uint64_t MainFrames = 0;
  uint64_t AuxFrames = 0;
  uint64_t MainBytes = 0;
  uint64_t AuxBytes = 0;
  uint64_t MainKeyframes = 0;
  uint64_t AuxKeyframes = 0;
  uint32_t AuxLastBytes = 0;
  uint32_t AuxMaxBytes = 0;
  uint32_t AuxCapBytes = 0;
  uint64_t ElapsedUS = 0;
  bool Still = false;
  uint64_t DesktopFrames = 0;
  uint64_t Merged = 0;
  uint64_t Repeats = 0;
  uint64_t White = 0;
  uint32_t AppliedKbps = 0;
  std::string EncoderRecovery;
  bool TestPattern = false;
  uint64_t InputEdges = 0;
  uint32_t InputApplyUs = 0;
  uint32_t InputToSendUs = 0;
  uint64_t InputFrameSeq = 0;
  uint64_t ExactTiles = 0;
  uint64_t ExactBytes = 0;
  uint32_t ExactLeft = 0;
  uint64_t AuxParted = 0;

  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeVideoTelemetry: unknown members are ignored.
  static base::Result<VideoTelemetry> Decode(const Bytes& payload);
  bool operator==(const VideoTelemetry&) const = default;
};

// The viewer's acknowledgement of frame AckSeq, optionally asking for a
// keyframe.
struct KeyframeReq {
  static constexpr MsgType kType = MsgType::KeyframeReq;

  uint64_t Generation = 0;
  uint8_t Stream = 0;
  uint64_t AckSeq = 0;
  bool ForceKeyframe = false;

  static constexpr auto fields() {
    return std::tuple{&KeyframeReq::AckSeq, &KeyframeReq::ForceKeyframe, &KeyframeReq::Generation,
                      &KeyframeReq::Stream};
  }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<KeyframeReq> Decode(const Bytes& payload);
  bool operator==(const KeyframeReq&) const = default;
};

// A request for another bitrate level or mode.
struct VideoMode {
  static constexpr MsgType kType = MsgType::VideoMode;

  uint64_t RequestID = 0;
  bool HQ = false;
  BitrateLevel Bitrate = BitrateLevel::High;
  bool Exact = false;

  static constexpr auto fields() {
    return std::tuple{&VideoMode::RequestID, &VideoMode::HQ, &VideoMode::Bitrate,
                      &VideoMode::Exact};
  }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<VideoMode> Decode(const Bytes& payload);
  bool operator==(const VideoMode&) const = default;
};

// The pixel format of a cursor image; the protocol gives its values no
// meaning the agent uses.
using CursorFormat = uint8_t;

// Not used by the agent: a cursor image.
struct CursorShape {
  static constexpr MsgType kType = MsgType::CursorShape;

  uint64_t Hash = 0;
  CursorFormat Format = 0;
  uint16_t HotspotX = 0;
  uint16_t HotspotY = 0;
  uint16_t Width = 0;
  uint16_t Height = 0;
  uint16_t Pitch = 0;
  Bytes Data;

  static constexpr auto fields() {
    return std::tuple{&CursorShape::Hash,  &CursorShape::Format, &CursorShape::HotspotX,
                      &CursorShape::HotspotY, &CursorShape::Width, &CursorShape::Height,
                      &CursorShape::Pitch, &CursorShape::Data};
  }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<CursorShape> Decode(const Bytes& payload);
  bool operator==(const CursorShape&) const = default;
};

// Not used by the agent: the cursor's position.
struct CursorPos {
  static constexpr MsgType kType = MsgType::CursorPos;

  uint64_t TimestampUs = 0;
  bool Visible = false;
  int32_t X = 0;
  int32_t Y = 0;
  uint64_t ShapeHash = 0;

  static constexpr auto fields() {
    return std::tuple{&CursorPos::TimestampUs, &CursorPos::Visible, &CursorPos::X, &CursorPos::Y,
                      &CursorPos::ShapeHash};
  }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // Any non-zero Visible byte reads as true.
  static base::Result<CursorPos> Decode(const Bytes& payload);
  bool operator==(const CursorPos&) const = default;
};

// Not used by the agent: a capture time stamp.
struct CaptureStamp {
  static constexpr MsgType kType = MsgType::CaptureStamp;

  uint64_t Seq = 0;
  int64_t QPC = 0;

  static constexpr auto fields() { return std::tuple{&CaptureStamp::Seq, &CaptureStamp::QPC}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<CaptureStamp> Decode(const Bytes& payload);
  bool operator==(const CaptureStamp&) const = default;
};

// Not used by the agent: exact pixels of one tile of a still picture.
struct ExactTile {
  static constexpr MsgType kType = MsgType::ExactTile;

  uint64_t Generation = 0;
  uint64_t SourceSeq = 0;
  uint64_t Seq = 0;
  uint16_t X = 0;
  uint16_t Y = 0;
  uint16_t W = 0;
  uint16_t H = 0;
  uint8_t Kind = 0;
  uint32_t Left = 0;
  Bytes Data;

  static constexpr auto fields() {
    return std::tuple{&ExactTile::Generation, &ExactTile::SourceSeq, &ExactTile::Seq,
                      &ExactTile::X,          &ExactTile::Y,         &ExactTile::W,
                      &ExactTile::H,          &ExactTile::Kind,      &ExactTile::Left,
                      &ExactTile::Data};
  }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeExactTile.
  static base::Result<ExactTile> Decode(const Bytes& payload);
  bool operator==(const ExactTile&) const = default;
};

// Not used by the agent: cells whose exact pixels are dropped.
struct ExactClear {
  static constexpr MsgType kType = MsgType::ExactClear;

  uint64_t Generation = 0;
  uint64_t SourceSeq = 0;
  Bytes Cells;

  static constexpr auto fields() {
    return std::tuple{&ExactClear::Generation, &ExactClear::SourceSeq, &ExactClear::Cells};
  }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<ExactClear> Decode(const Bytes& payload);
  bool operator==(const ExactClear&) const = default;
};

// Not used by the agent: acknowledges exact pixels.
struct ExactAck {
  static constexpr MsgType kType = MsgType::ExactAck;

  uint64_t Generation = 0;
  uint64_t Seq = 0;

  static constexpr auto fields() { return std::tuple{&ExactAck::Generation, &ExactAck::Seq}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<ExactAck> Decode(const Bytes& payload);
  bool operator==(const ExactAck&) const = default;
};

// Not used by the agent: one piece of a frame of Total bytes.
struct VideoPart {
  static constexpr MsgType kType = MsgType::VideoPart;

  uint64_t Generation = 0;
  uint64_t Seq = 0;
  uint32_t Offset = 0;
  uint32_t Total = 0;
  Bytes Data;

  static constexpr auto fields() {
    return std::tuple{&VideoPart::Generation, &VideoPart::Seq, &VideoPart::Offset,
                      &VideoPart::Total, &VideoPart::Data};
  }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<VideoPart> Decode(const Bytes& payload);
  bool operator==(const VideoPart&) const = default;
};

}  // namespace kiv::proto

#endif  // KIV_PROTO_VIDEO_H_
