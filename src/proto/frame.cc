/*
 * Turns one Message into a length-prefixed frame and back. WriteMsg has BuildFrame produce the
 * header and payload, then PutLength stamps the payload size into bytes 2 to 5, and the whole
 * frame goes to a single Write. ReadMsg reads the six header bytes and checks, in order, the
 * version, the type code, the global bound and the type's read limit. Only then does it allocate
 * and fill a payload buffer for DecodePayload.
 */
#include "proto/frame.h"

#include <memory>

#include <fmt/format.h>

#include "proto/wire.h"

namespace kiv::proto {
namespace {

base::Error PayloadTooLarge(size_t size) {
  return base::Error(fmt::format("proto: payload size {} exceeds maximum {}", size, kMaxPayload));
}

void PutHeader(std::vector<uint8_t>& frame, MsgType type) {
  frame.push_back(kProtocolVersion);
  frame.push_back(static_cast<uint8_t>(type));
  // The resize zero-fills the four length bytes; PutLength overwrites them once the payload is in
  // place.
  frame.resize(kHeaderSize);
}

void PutLength(std::vector<uint8_t>& frame) {
  // Fits in 32 bits because BuildFrame refused anything above kMaxPayload; written big-endian, so
  // 33554432 becomes 02 00 00 00.
  const auto length = static_cast<uint32_t>(frame.size() - kHeaderSize);
  for (size_t i = 0; i < 4; ++i) frame[2 + i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
}

// A VideoFrame's header goes straight into the frame buffer and its data is
// copied once behind it.
base::Result<std::vector<uint8_t>> BuildVideoFrame(const VideoFrame& video) {
  if (video.Stream > 1) return base::Error("invalid stream");
  const size_t size = VideoFrame::kHeaderSize + video.Data.size();
  // Checked before the data is copied, so an oversized video frame costs no buffer.
  if (size > kMaxPayload) return PayloadTooLarge(size);
  std::vector<uint8_t> frame;
  frame.reserve(kHeaderSize + size);
  PutHeader(frame, MsgType::VideoFrame);
  video.putPrefix(frame);
  frame.insert(frame.end(), video.Data.begin(), video.Data.end());
  return frame;
}

base::Result<std::vector<uint8_t>> BuildFrame(const Message& message) {
  // VideoFrame bypasses encodePayload and takes the single-copy path.
  if (const auto* video = message.As<VideoFrame>()) return BuildVideoFrame(*video);
  std::vector<uint8_t> frame;
  PutHeader(frame, message.Type());
  // The record's own error is returned unchanged, ahead of the size check.
  KIV_RETURN_IF_ERROR(message.encodePayload(frame));
  const size_t size = frame.size() - kHeaderSize;
  if (size > kMaxPayload) return PayloadTooLarge(size);
  return frame;
}

}  // namespace

base::Error WriteMsg(Writer& writer, const Message& message) {
  KIV_ASSIGN_OR_RETURN(std::vector<uint8_t> frame, BuildFrame(message));
  PutLength(frame);
  KIV_ASSIGN_OR_RETURN(size_t written, writer.Write(frame));
  // A partial write without an error is still reported, since the peer would see only part of a
  // frame.
  if (written < frame.size()) return base::ErrShortWrite();
  return base::Error();
}

base::Result<Message> ReadMsg(Reader& reader) {
  uint8_t header[kHeaderSize];
  KIV_RETURN_IF_ERROR(ReadFull(reader, header));
  if (header[0] != kProtocolVersion) {
    return base::Error(fmt::format("proto: unsupported version {} (requires {})", header[0],
                                   kProtocolVersion));
  }
  const uint8_t code = header[1];
  if (code == 0 || code > kMaxMsgType) {
    return base::Error(fmt::format("proto: unknown message type {}", code));
  }
  const auto type = static_cast<MsgType>(code);
  const uint32_t length = (uint32_t{header[2]} << 24) | (uint32_t{header[3]} << 16) |
                          (uint32_t{header[4]} << 8) | uint32_t{header[5]};
  if (length > kMaxPayload) {
    return base::Error(
        fmt::format("proto: payload length {} exceeds maximum {}", length, kMaxPayload));
  }
  if (length > ReadLimit(type)) {
    return base::Error(
        fmt::format("proto: message {} exceeds payload limit {}", code, ReadLimit(type)));
  }
  // Every frame gets a buffer of its own, so decoded byte fields outlive the
  // next read.
  std::shared_ptr<uint8_t[]> buffer(new uint8_t[length]);
  KIV_RETURN_IF_ERROR(ReadFull(reader, {buffer.get(), length}));
  // The aliasing constructor shares ownership of buffer, so byte fields decoded from payload keep
  // the whole buffer alive.
  Bytes payload(std::shared_ptr<const void>(buffer, buffer.get()), buffer.get(), length);
  return DecodePayload(type, payload);
}

}  // namespace kiv::proto

