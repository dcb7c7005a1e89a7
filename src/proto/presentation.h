#ifndef KIV_PROTO_PRESENTATION_H_
#define KIV_PROTO_PRESENTATION_H_

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "proto/bytes.h"
#include "proto/types.h"

namespace kiv::proto {

// One operation of a presentation with an optional data chunk: a JSON
// header, then the chunk.
struct AIPresentation {
  static constexpr MsgType kType = MsgType::AIPresentation;

  std::string Operation;
  uint64_t ID = 0;
  uint32_t Generation = 0;
  uint8_t Screen = 0;
  uint8_t Codec = 0;
  uint16_t Width = 0;
  uint16_t Height = 0;
  uint16_t VisibleWidth = 0;
  uint16_t VisibleHeight = 0;
  uint64_t AtMicros = 0;
  uint16_t Rotation = 0;
  bool Fullscreen = false;
  bool Hidden = false;
  bool Live = false;
  bool Exact = false;
  bool More = false;
  std::string Name;
  bool Keyframe = false;
  bool Preroll = false;
  bool Fade = false;
  std::string Audio;
  uint32_t Rate = 0;
  uint8_t Channels = 0;
  uint8_t Volume = 0;
  bool Muted = false;
  Bytes Data;

  // "proto: invalid AI presentation" when a rule is broken.
  base::Error Check() const;
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeAIPresentation for type 59.
  static base::Result<AIPresentation> Decode(const Bytes& payload);
  bool operator==(const AIPresentation&) const = default;
};

// The agent's report on a presentation; JSON.
struct AIPresentationResult {
  static constexpr MsgType kType = MsgType::AIPresentationResult;

  uint64_t ID = 0;
  std::string Status;
  std::string Error;
  bool Exact = false;

  // "proto: invalid AI presentation result" when a rule is broken.
  base::Error Check() const;
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeAIPresentation for type 60.
  static base::Result<AIPresentationResult> Decode(const Bytes& payload);
  bool operator==(const AIPresentationResult&) const = default;
};

// A presentation or item title: at most 160 bytes of valid UTF-8 without C0
// or C1 controls, DEL, U+2028 and U+2029.
bool validPresentationName(std::string_view name);

// The slide numbers a slideshow holds, least recently used first: at most
// kSlidesHeld of them.
class SlideRecency {
 public:
  static constexpr std::size_t kSlidesHeld = 4;

  // Moves number to the most recent end and returns the numbers dropped
  // beyond kSlidesHeld, oldest first.
  std::vector<uint32_t> Use(uint32_t number);

  const std::vector<uint32_t>& Numbers() const { return numbers_; }

 private:
  std::vector<uint32_t> numbers_;
};

}  // namespace kiv::proto

#endif  // KIV_PROTO_PRESENTATION_H_
