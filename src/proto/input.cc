/*
 * Validates the input-related records (keys, text, pointer and wheel events, lock and status
 * flags, screen lists and a few controls the agent does not use) and converts them to and from
 * their wire payloads. Each encodePayload checks the record's rules and then hands its fields to
 * wire::Encode. Each Decode runs wire::DecodeAs and then applies matching rules to the decoded
 * values, so both directions refuse the same bad values. The static_asserts tie record sizes to
 * the ReadLimit table of each message type, so changing a field's size without changing the table
 * stops the build.
 */
#include "proto/input.h"

#include "base/utf8.h"
#include "proto/wire.h"

namespace kiv::proto {
namespace {

// Largest Text value in bytes, not characters; it also sets the Text read limit below.
constexpr size_t kMaxText = 4096;
// Largest InputStatus text in bytes; ControlState texts use the same bound.
constexpr size_t kMaxStatusText = 1024;
// Most entries in a ScreenList; with 13-byte entries this gives a read limit of 7 + 13 * 16 = 215
// bytes.
constexpr size_t kMaxScreens = 16;

// Accepts codes 7 through 254 inclusive; 0 to 6 and 255 are refused on both encode and decode.
bool ValidVirtualKey(uint16_t vk) { return vk >= 7 && vk <= 254; }

// A move must carry no button, and a press or release must name button 1 to 5; Buttons must fit in
// 5 bits (0 to 31). For example, Action 1 with Button 0 fails, and so does Action 3 with any
// button.
bool ValidPointer(const Pointer& p) {
  if (p.Buttons >= 32) return false;
  const auto action = static_cast<uint8_t>(p.Action);
  const auto button = static_cast<uint8_t>(p.Button);
  if (action == 0) return button == 0;
  return (action == 1 || action == 2) && button >= 1 && button <= 5;
}

// Used only when encoding; InputStatus::Decode gets the same length bound from the payload read
// limit instead.
bool ValidStatusText(std::string_view text) {
  return text.size() <= kMaxStatusText && base::utf8::Valid(text);
}

// Same byte bound as status text, but the content rule is validHelloText rather than plain UTF-8;
// decoding again relies on the read limit for the length.
bool ValidControlText(std::string_view text) {
  return text.size() <= kMaxStatusText && validHelloText(text);
}

// Shared by the empty records: nothing is appended, so their payload is zero bytes long.
base::Error EncodeEmpty() { return base::Error(); }

}  // namespace

base::Error Key::encodePayload(std::vector<uint8_t>& out) const {
  if (!ValidVirtualKey(VirtualKey)) return base::Error("proto: invalid virtual key");
  return wire::Encode(*this, out);
}

base::Result<Key> Key::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid key event");
  KIV_ASSIGN_OR_RETURN(Key key, wire::DecodeAs<Key>(payload, base::ErrUnexpectedEOF(), invalid));
  // The range check is repeated after decoding because a 16-bit field can carry any value from the
  // peer.
  if (!ValidVirtualKey(key.VirtualKey)) return invalid;
  return key;
}

// Key has a fixed size, so its read limit is exactly that size.
static_assert(wire::FixedSize<Key>() == ReadLimit(MsgType::Key));

base::Error Text::encodePayload(std::vector<uint8_t>& out) const {
  // The limit counts bytes: 4096 ASCII letters pass, but 1366 three-byte characters (4098 bytes)
  // fail.
  if (Value.size() > kMaxText || !base::utf8::Valid(Value)) {
    return base::Error("proto: text payload too long");
  }
  return wire::Encode(*this, out);
}

base::Result<Text> Text::Decode(const Bytes& payload) {
  KIV_ASSIGN_OR_RETURN(Text text, wire::DecodeAs<Text>(payload, base::ErrUnexpectedEOF(),
                                                       base::ErrUnexpectedEOF()));
  // The same length and UTF-8 rules used for encoding are checked on the decoded value.
  if (text.Value.size() > kMaxText || !base::utf8::Valid(text.Value)) {
    return base::Error("proto: invalid UTF-8 text");
  }
  return text;
}

// The read limit is two bytes more than the longest text.
static_assert(2 + kMaxText == ReadLimit(MsgType::Text));

base::Error Pointer::encodePayload(std::vector<uint8_t>& out) const {
  if (!ValidPointer(*this)) return base::Error("proto: invalid pointer event");
  return wire::Encode(*this, out);
}

base::Result<Pointer> Pointer::Decode(const Bytes& payload) {
  KIV_ASSIGN_OR_RETURN(Pointer p, wire::DecodeAs<Pointer>(payload, base::ErrUnexpectedEOF(),
                                                          base::ErrUnexpectedEOF()));
  // The enum fields can hold any byte after decoding; ValidPointer casts them back to uint8_t, so
  // values outside the enums are refused there.
  if (!ValidPointer(p)) return base::Error("proto: invalid pointer event");
  return p;
}

static_assert(wire::FixedSize<Pointer>() == ReadLimit(MsgType::Pointer));

// Wheel has no rules: any position, delta and Generation encode.
base::Error Wheel::encodePayload(std::vector<uint8_t>& out) const { return wire::Encode(*this, out); }

base::Result<Wheel> Wheel::Decode(const Bytes& payload) {
  return wire::DecodeAs<Wheel>(payload, base::ErrUnexpectedEOF(), base::ErrUnexpectedEOF());
}

static_assert(wire::FixedSize<Wheel>() == ReadLimit(MsgType::Wheel));

base::Error InputReset::encodePayload(std::vector<uint8_t>&) const { return EncodeEmpty(); }

base::Result<InputReset> InputReset::Decode(const Bytes& payload) {
  // Any byte at all is an error, reported as ErrUnexpectedEOF.
  if (!payload.empty()) return base::ErrUnexpectedEOF();
  return InputReset{};
}

base::Error LockState::encodePayload(std::vector<uint8_t>& out) const {
  return wire::Encode(*this, out);
}

base::Result<LockState> LockState::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid lock state");
  // Both DecodeAs failure kinds give the same lock-state error, so callers cannot tell them apart.
  return wire::DecodeAs<LockState>(payload, invalid, invalid);
}

static_assert(wire::FixedSize<LockState>() == ReadLimit(MsgType::LockState));

base::Error InputStatus::encodePayload(std::vector<uint8_t>& out) const {
  if (!ValidStatusText(Text)) return base::Error("proto: invalid input status");
  return wire::Encode(*this, out);
}

base::Result<InputStatus> InputStatus::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid input status");
  // This size test runs first and is the only bound on the text's length: a 1027-byte payload
  // passes and a 1028-byte one fails.
  if (payload.size() > ReadLimit(kType)) return invalid;
  KIV_ASSIGN_OR_RETURN(InputStatus status, wire::DecodeAs<InputStatus>(payload, invalid, invalid));
  if (!base::utf8::Valid(status.Text)) return invalid;
  return status;
}

static_assert(3 + kMaxStatusText == ReadLimit(MsgType::InputStatus));

base::Error SecureAttention::encodePayload(std::vector<uint8_t>&) const { return EncodeEmpty(); }

base::Result<SecureAttention> SecureAttention::Decode(const Bytes& payload) {
  if (!payload.empty()) return base::Error("proto: invalid secure-attention payload");
  return SecureAttention{};
}

base::Error AdminRights::encodePayload(std::vector<uint8_t>&) const { return EncodeEmpty(); }

base::Result<AdminRights> AdminRights::Decode(const Bytes& payload) {
  if (!payload.empty()) return base::Error("proto: invalid admin-rights payload");
  return AdminRights{};
}

// Shown is 1-based: with two screens, Shown 1 or 2 passes, and 0 or 3 fails. Encode and Decode
// both call this.
base::Error ScreenList::validate() const {
  if (Screens.empty() || Screens.size() > kMaxScreens) {
    return base::Error("proto: screen count out of range");
  }
  if (Shown < 1 || Shown > Screens.size()) return base::Error("proto: shown screen out of range");
  if (Reason > 2) return base::Error("proto: invalid screen reason");
  for (const Screen& s : Screens) {
    if (s.Width == 0 || s.Height == 0) return base::Error("proto: empty screen");
  }
  return base::Error();
}

base::Error ScreenList::encodePayload(std::vector<uint8_t>& out) const {
  KIV_RETURN_IF_ERROR(validate());
  return wire::Encode(*this, out);
}

base::Result<ScreenList> ScreenList::Decode(const Bytes& payload) {
  // Byte 6 is read as the entry count, so the payload must be exactly 7 + 13 * count bytes; with 2
  // screens that is 33.
  constexpr size_t kHead = 7;
  constexpr size_t kEntry = wire::FixedSize<Screen>();
  // The size test comes first so that data()[6] is only read when at least 7 bytes are present.
  if (payload.size() <= kHead - 1 || payload.size() != kHead + kEntry * payload.data()[6]) {
    return base::Error("proto: invalid screen list length");
  }
  const base::Error length("proto: invalid screen list length");
  KIV_ASSIGN_OR_RETURN(ScreenList list, wire::DecodeAs<ScreenList>(
                                            payload, length, base::Error("proto: invalid screen flag")));
  // A count of 0 passes the length test with 7 bytes but fails here, because a list needs at least
  // one screen.
  KIV_RETURN_IF_ERROR(list.validate());
  return list;
}

// Screen packs to 13 bytes (4 + 4 + 2 + 2 + 1), the entry size Decode uses.
static_assert(wire::FixedSize<Screen>() == 13);
static_assert(7 + 13 * kMaxScreens == ReadLimit(MsgType::ScreenList));

base::Error SelectScreen::encodePayload(std::vector<uint8_t>& out) const {
  // Index is 1-based like ScreenList::Shown; it is not compared with any list here, only kept from
  // being 0.
  if (Index == 0) return base::Error("proto: screen index starts at 1");
  return wire::Encode(*this, out);
}

base::Result<SelectScreen> SelectScreen::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid screen selection");
  KIV_ASSIGN_OR_RETURN(SelectScreen s, wire::DecodeAs<SelectScreen>(payload, invalid, invalid));
  if (s.Index == 0) return invalid;
  return s;
}

static_assert(wire::FixedSize<SelectScreen>() == ReadLimit(MsgType::SelectScreen));

base::Error Recording::encodePayload(std::vector<uint8_t>& out) const {
  return wire::Encode(*this, out);
}

base::Result<Recording> Recording::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid recording state");
  return wire::DecodeAs<Recording>(payload, invalid, invalid);
}

static_assert(wire::FixedSize<Recording>() == ReadLimit(MsgType::Recording));

base::Error ControlState::encodePayload(std::vector<uint8_t>& out) const {
  // Mode may be 0 to 4; the text must pass ValidControlText.
  if (Mode > 4 || !ValidControlText(Text)) return base::Error("proto: invalid control state");
  return wire::Encode(*this, out);
}

base::Result<ControlState> ControlState::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid control state");
  // As with InputStatus, the payload limit here is what bounds the text to 1024 bytes.
  if (payload.size() > ReadLimit(kType)) return invalid;
  KIV_ASSIGN_OR_RETURN(ControlState state, wire::DecodeAs<ControlState>(payload, invalid, invalid));
  if (state.Mode > 4 || !validHelloText(state.Text)) return invalid;
  return state;
}

static_assert(3 + kMaxStatusText == ReadLimit(MsgType::ControlState));

base::Error RemoteAction::encodePayload(std::vector<uint8_t>& out) const {
  if (Action > 3) return base::Error("proto: invalid remote action");
  return wire::Encode(*this, out);
}

base::Result<RemoteAction> RemoteAction::Decode(const Bytes& payload) {
  KIV_ASSIGN_OR_RETURN(RemoteAction a, wire::DecodeAs<RemoteAction>(payload, base::ErrUnexpectedEOF(),
                                                                    base::ErrUnexpectedEOF()));
  // An out-of-range action gets its own error, unlike short input, which gives ErrUnexpectedEOF.
  if (a.Action > 3) return base::Error("proto: invalid remote action");
  return a;
}

static_assert(wire::FixedSize<RemoteAction>() == ReadLimit(MsgType::RemoteAction));

base::Error LockOffer::encodePayload(std::vector<uint8_t>& out) const {
  return wire::Encode(*this, out);
}

base::Result<LockOffer> LockOffer::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid lock offer");
  // LockOffer and LockOnEnd add no rules beyond what DecodeAs enforces.
  return wire::DecodeAs<LockOffer>(payload, invalid, invalid);
}

static_assert(wire::FixedSize<LockOffer>() == ReadLimit(MsgType::LockOffer));

base::Error LockOnEnd::encodePayload(std::vector<uint8_t>& out) const {
  return wire::Encode(*this, out);
}

base::Result<LockOnEnd> LockOnEnd::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid lock choice");
  return wire::DecodeAs<LockOnEnd>(payload, invalid, invalid);
}

static_assert(wire::FixedSize<LockOnEnd>() == ReadLimit(MsgType::LockOnEnd));

}  // namespace kiv::proto
