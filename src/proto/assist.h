#ifndef KIV_PROTO_ASSIST_H_
#define KIV_PROTO_ASSIST_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "proto/bytes.h"
#include "proto/types.h"

namespace kiv::proto {

// Not used by the agent: whether pointing is available, with a plain text.
struct PointState {
  static constexpr MsgType kType = MsgType::PointState;

  bool Available = false;
  std::string Text;

  static constexpr auto fields() { return std::tuple{&PointState::Available, &PointState::Text}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodePointState.
  static base::Result<PointState> Decode(const Bytes& payload);
  bool operator==(const PointState&) const = default;
};

// What a Point message does: 0 hides the viewer's pointer, 1 moves it, 6
// clears pointer, notes and ink; 2 to 5 have no effect here.
using PointAction = uint8_t;

// The viewer points at a position of the picture of one generation.
struct Point {
  static constexpr MsgType kType = MsgType::Point;

  PointAction Action = 0;
  uint64_t Generation = 0;
  int32_t X = 0;
  int32_t Y = 0;

  static constexpr auto fields() {
    return std::tuple{&Point::Action, &Point::Generation, &Point::X, &Point::Y};
  }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<Point> Decode(const Bytes& payload);
  bool operator==(const Point&) const = default;
};

// The agent tells the viewer whether its pointer, notes and ink can be shown.
struct AssistState {
  static constexpr MsgType kType = MsgType::AssistState;

  bool Available = false;
  bool Excluded = false;
  bool Presentation = false;
  uint8_t Colour = 0;
  std::string Text;

  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeAssistState.
  static base::Result<AssistState> Decode(const Bytes& payload);
  bool operator==(const AssistState&) const = default;
};

// A note beside the viewer's pointer; an empty text removes note ID.
struct Bubble {
  static constexpr MsgType kType = MsgType::Bubble;

  uint32_t ID = 0;
  bool Wait = false;
  bool Pin = false;
  bool Copied = false;
  std::string Text;

  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeBubble.
  static base::Result<Bubble> Decode(const Bytes& payload);
  bool operator==(const Bubble&) const = default;
};

// How the person at the Mac answered a note or held click.
using BubbleAnswerKind = uint8_t;

// The agent's answer to note or held click ID.
struct BubbleAnswer {
  static constexpr MsgType kType = MsgType::BubbleAnswer;

  uint32_t ID = 0;
  BubbleAnswerKind Answer = 0;

  static constexpr auto fields() { return std::tuple{&BubbleAnswer::ID, &BubbleAnswer::Answer}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<BubbleAnswer> Decode(const Bytes& payload);
  bool operator==(const BubbleAnswer&) const = default;
};

// The ink tool; only the pen (1) exists.
using InkTool = uint8_t;

// Points added to an ink stroke; X and Y hold one value per point.
struct Ink {
  static constexpr MsgType kType = MsgType::Ink;

  uint32_t Stroke = 0;
  InkTool Tool = 1;
  uint64_t Generation = 0;
  bool End = false;
  bool Pin = false;
  uint8_t Colour = 0;
  std::vector<int32_t> X;
  std::vector<int32_t> Y;

  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeInk.
  static base::Result<Ink> Decode(const Bytes& payload);
  bool operator==(const Ink&) const = default;
};

// Asks the person at the Mac to confirm a left click at (X, Y).
struct HeldClick {
  static constexpr MsgType kType = MsgType::HeldClick;

  uint32_t ID = 0;
  uint64_t Generation = 0;
  int32_t X = 0;
  int32_t Y = 0;

  static constexpr auto fields() {
    return std::tuple{&HeldClick::ID, &HeldClick::Generation, &HeldClick::X, &HeldClick::Y};
  }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<HeldClick> Decode(const Bytes& payload);
  bool operator==(const HeldClick&) const = default;
};

// At most 480 bytes of valid UTF-8 and 120 characters, at most one line
// feed, no other control character (C0, DEL, C1) and no U+FFFD.
bool ValidBubbleText(std::string_view text);

// The clipboard value of a note: the token after the first "#" that starts
// the text or follows white space, up to the next white space; "" when none.
std::string ClipboardValue(std::string_view text);

// A note's mark-up read: the side of the pointer (-1 left, +1 right, 0), the
// text to show and its clipboard value.
struct ParsedBubble {
  int8_t side = 0;
  std::string text;
  std::string value;
};
ParsedBubble ParseBubble(std::string_view text);

// How long an unpinned note that does not wait stays: 6 s plus 100 ms a
// character, within 8 s to 16 s.
std::chrono::milliseconds BubbleLife(std::string_view text);

}  // namespace kiv::proto

#endif  // KIV_PROTO_ASSIST_H_
