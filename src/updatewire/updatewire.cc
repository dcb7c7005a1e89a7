/*
 * Encodes the agent's side of the update channel. State becomes compact JSON, WriteJSON wraps that
 * JSON in a frame, and Refuse builds a "refused" state and sends it the same way, so every answer
 * ends in one WriteFrame call.
 */
#include "updatewire/updatewire.h"

#include <vector>

#include "base/json.h"

namespace kiv::updatewire {

std::string State::JSON() const {
  base::json::Writer w;
  w.BeginObject();
  w.Member("state", Value);
  w.MemberOmitEmpty("version", Version);
  w.MemberOmitEmpty("target", Target);
  w.MemberOmitEmpty("code", Code);
  w.MemberOmitEmpty("text", Text);
  w.MemberOmitEmpty("last_state", LastState);
  w.MemberOmitEmpty("last_target", LastTarget);
  w.MemberOmitEmpty("last_error", LastError);
  w.EndObject();
  return w.Take();
}

base::Error WriteFrame(proto::Writer& writer, uint8_t type, std::span<const uint8_t> payload) {
  // The limit is checked before anything is built, so an oversize payload writes nothing; it also
  // keeps the size within 32 bits for the cast below.
  if (payload.size() > kMaxFramePayload) return base::Error("invalid update channel frame");
  const auto size = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> frame;
  frame.reserve(5 + payload.size());
  frame.push_back(type);
  // Shifts 24, 16, 8 and 0 put the high byte first, so a size of 115 becomes 00 00 00 73.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(size >> shift));
  frame.insert(frame.end(), payload.begin(), payload.end());
  base::Result<size_t> written = writer.Write(frame);
  if (!written.ok()) return written.error();
  // A writer that takes fewer bytes than the frame would leave the viewer a cut-off frame, so this
  // counts as an error.
  if (*written != frame.size()) return base::ErrShortWrite();
  return base::Error();
}

base::Error WriteJSON(proto::Writer& writer, uint8_t type, const State& state) {
  const std::string json = state.JSON();
  return WriteFrame(writer, type,
                    std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

base::Error Refuse(proto::Writer& writer, std::string_view code, std::string_view text) {
  State state;
  state.Value = "refused";
  state.Code = std::string(code);
  state.Text = std::string(text);
  return WriteJSON(writer, kStateFrame, state);
}

}  // namespace kiv::updatewire
