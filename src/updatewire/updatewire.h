#ifndef KIV_UPDATEWIRE_UPDATEWIRE_H_
#define KIV_UPDATEWIRE_UPDATEWIRE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/stream.h"

namespace kiv::updatewire {

// The type of the state frame, the only frame this agent writes.
inline constexpr uint8_t kStateFrame = 0x80;

// The largest payload an update frame carries.
inline constexpr size_t kMaxFramePayload = 1048576;

// The update state a viewer is told. Every member but "state" is left out of
// the JSON when empty.
struct State {
  std::string Value;  // "state"
  std::string Version;
  std::string Target;
  std::string Code;
  std::string Text;
  std::string LastState;
  std::string LastTarget;
  std::string LastError;

  // The compact JSON object, members in field order.
  std::string JSON() const;
};

// Writes one frame (type, 32-bit big-endian length, payload) with a single
// Write. A payload over kMaxFramePayload writes nothing and gives
// "invalid update channel frame".
base::Error WriteFrame(proto::Writer& writer, uint8_t type, std::span<const uint8_t> payload);

// Writes state's JSON as one frame of the given type.
base::Error WriteJSON(proto::Writer& writer, uint8_t type, const State& state);

// Writes the state frame "refused" with code and text.
base::Error Refuse(proto::Writer& writer, std::string_view code, std::string_view text);

}  // namespace kiv::updatewire

#endif  // KIV_UPDATEWIRE_UPDATEWIRE_H_
