#ifndef KIV_PROTO_INPUT_H_
#define KIV_PROTO_INPUT_H_

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "proto/bytes.h"
#include "proto/types.h"

namespace kiv::proto {

// A key press or release in the Windows numbering.
struct Key {
  static constexpr MsgType kType = MsgType::Key;

  uint16_t VirtualKey = 0;
  uint16_t ScanCode = 0;
  bool Down = false;
  bool Extended = false;

  static constexpr auto fields() {
    return std::tuple{&Key::VirtualKey, &Key::ScanCode, &Key::Down, &Key::Extended};
  }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<Key> Decode(const Bytes& payload);
  bool operator==(const Key&) const = default;
};

// Text to type, control characters included: valid UTF-8 of at most 4096
// bytes.
struct Text {
  static constexpr MsgType kType = MsgType::Text;

  std::string Value;

  static constexpr auto fields() { return std::tuple{&Text::Value}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeText.
  static base::Result<Text> Decode(const Bytes& payload);
  bool operator==(const Text&) const = default;
};

// What a Pointer message does.
enum class PointerAction : uint8_t { Move = 0, Press = 1, Release = 2 };

// The button of a press or release; None for a move.
enum class PointerButton : uint8_t { None = 0, Left = 1, Right = 2, Middle = 3, X1 = 4, X2 = 5 };

// A pointer move or button change at a position of the streamed picture.
struct Pointer {
  static constexpr MsgType kType = MsgType::Pointer;

  PointerAction Action = PointerAction::Move;
  PointerButton Button = PointerButton::None;
  int32_t X = 0;
  int32_t Y = 0;
  uint8_t Buttons = 0;
  uint64_t Generation = 0;

  static constexpr auto fields() {
    return std::tuple{&Pointer::Action, &Pointer::Button,  &Pointer::X,
                      &Pointer::Y,      &Pointer::Buttons, &Pointer::Generation};
  }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodePointer.
  static base::Result<Pointer> Decode(const Bytes& payload);
  bool operator==(const Pointer&) const = default;
};

// A wheel turn at a position of the streamed picture.
struct Wheel {
  static constexpr MsgType kType = MsgType::Wheel;

  int32_t X = 0;
  int32_t Y = 0;
  int16_t DeltaX = 0;
  int16_t DeltaY = 0;
  uint64_t Generation = 0;

  static constexpr auto fields() {
    return std::tuple{&Wheel::X, &Wheel::Y, &Wheel::DeltaX, &Wheel::DeltaY, &Wheel::Generation};
  }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<Wheel> Decode(const Bytes& payload);
  bool operator==(const Wheel&) const = default;
};

// The viewer lets go of every key and button it holds.
struct InputReset {
  static constexpr MsgType kType = MsgType::InputReset;
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<InputReset> Decode(const Bytes& payload);
  bool operator==(const InputReset&) const = default;
};

// The viewer's caps-lock and num-lock states.
struct LockState {
  static constexpr MsgType kType = MsgType::LockState;

  bool CapsLock = false;
  bool NumLock = false;

  static constexpr auto fields() { return std::tuple{&LockState::CapsLock, &LockState::NumLock}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<LockState> Decode(const Bytes& payload);
  bool operator==(const LockState&) const = default;
};

// Whether the viewer's input is refused, and why.
struct InputStatus {
  static constexpr MsgType kType = MsgType::InputStatus;

  bool Blocked = false;
  std::string Text;

  static constexpr auto fields() { return std::tuple{&InputStatus::Blocked, &InputStatus::Text}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeInputStatus.
  static base::Result<InputStatus> Decode(const Bytes& payload);
  bool operator==(const InputStatus&) const = default;
};

// The viewer's Ctrl+Alt+Del request.
struct SecureAttention {
  static constexpr MsgType kType = MsgType::SecureAttention;
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<SecureAttention> Decode(const Bytes& payload);
  bool operator==(const SecureAttention&) const = default;
};

// The viewer's request to run with administrator rights.
struct AdminRights {
  static constexpr MsgType kType = MsgType::AdminRights;
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<AdminRights> Decode(const Bytes& payload);
  bool operator==(const AdminRights&) const = default;
};

// One display in a ScreenList: its origin in desktop coordinates and size.
struct Screen {
  int32_t X = 0;
  int32_t Y = 0;
  uint16_t Width = 0;
  uint16_t Height = 0;
  bool Primary = false;

  static constexpr auto fields() {
    return std::tuple{&Screen::X, &Screen::Y, &Screen::Width, &Screen::Height, &Screen::Primary};
  }
  bool operator==(const Screen&) const = default;
};

// The displays the agent can show, and which one it shows.
struct ScreenList {
  static constexpr MsgType kType = MsgType::ScreenList;

  uint32_t ListID = 0;
  uint8_t Shown = 0;
  uint8_t Reason = 0;
  std::vector<Screen> Screens;

  static constexpr auto fields() {
    return std::tuple{&ScreenList::ListID, &ScreenList::Shown, &ScreenList::Reason,
                      &ScreenList::Screens};
  }
  // 1..16 screens, Shown inside the list, Reason at most 2, no empty screen.
  base::Error validate() const;
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeScreenList.
  static base::Result<ScreenList> Decode(const Bytes& payload);
  bool operator==(const ScreenList&) const = default;
};

// The viewer's choice of entry Index (from 1) of list ListID.
struct SelectScreen {
  static constexpr MsgType kType = MsgType::SelectScreen;

  uint32_t ListID = 0;
  uint8_t Index = 0;

  static constexpr auto fields() { return std::tuple{&SelectScreen::ListID, &SelectScreen::Index}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<SelectScreen> Decode(const Bytes& payload);
  bool operator==(const SelectScreen&) const = default;
};

// Whether the viewer records the session.
struct Recording {
  static constexpr MsgType kType = MsgType::Recording;

  bool On = false;

  static constexpr auto fields() { return std::tuple{&Recording::On}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<Recording> Decode(const Bytes& payload);
  bool operator==(const Recording&) const = default;
};

// Not used by the agent: a control mode 0..4 with a plain text.
struct ControlState {
  static constexpr MsgType kType = MsgType::ControlState;

  uint8_t Mode = 0;
  std::string Text;

  static constexpr auto fields() { return std::tuple{&ControlState::Mode, &ControlState::Text}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeControlState.
  static base::Result<ControlState> Decode(const Bytes& payload);
  bool operator==(const ControlState&) const = default;
};

// Not used by the agent: a remote action 0..3.
struct RemoteAction {
  static constexpr MsgType kType = MsgType::RemoteAction;

  uint8_t Action = 0;

  static constexpr auto fields() { return std::tuple{&RemoteAction::Action}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<RemoteAction> Decode(const Bytes& payload);
  bool operator==(const RemoteAction&) const = default;
};

// Not used by the agent: the default of a lock offer.
struct LockOffer {
  static constexpr MsgType kType = MsgType::LockOffer;

  bool Default = false;

  static constexpr auto fields() { return std::tuple{&LockOffer::Default}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<LockOffer> Decode(const Bytes& payload);
  bool operator==(const LockOffer&) const = default;
};

// Not used by the agent: a lock choice with an ending flag.
struct LockOnEnd {
  static constexpr MsgType kType = MsgType::LockOnEnd;

  bool Lock = false;
  bool Ending = false;

  static constexpr auto fields() { return std::tuple{&LockOnEnd::Lock, &LockOnEnd::Ending}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<LockOnEnd> Decode(const Bytes& payload);
  bool operator==(const LockOnEnd&) const = default;
};

}  // namespace kiv::proto

#endif  // KIV_PROTO_INPUT_H_
