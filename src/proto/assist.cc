/*
 * Checks, encodes and decodes the payloads of the pointing, note, ink and held-click messages, and
 * reads the mark-up inside note text. Point, PointState, BubbleAnswer and HeldClick go through
 * wire::Encode and wire::DecodeAs using their fields() tuples, with a range check around them.
 * AssistState, Bubble and Ink are written and read byte by byte, and each packs its booleans into
 * one flags byte. The static_asserts tie each size constant here to ReadLimit for its message
 * type, so the two cannot drift apart.
 */
#include "proto/assist.h"

#include <algorithm>

#include "base/utf8.h"
#include "proto/wire.h"

namespace kiv::proto {
namespace {

// Text cap in bytes for PointState and AssistState; the static_asserts add it to their fixed
// headers of 3 and 5 bytes.
constexpr size_t kMaxStateText = 1024;
// Both bubble caps must hold, so 120 four-byte characters reach exactly 480 bytes.
constexpr size_t kMaxBubbleBytes = 480;
constexpr size_t kMaxBubbleRunes = 120;
constexpr size_t kMaxInkPoints = 256;
// 4 Stroke + 1 Tool + 8 Generation + 1 flags + 2 count + 1 Colour + 1 reserved = 18, the order
// encodePayload writes them in.
constexpr size_t kInkHeader = 18;

// A byte cap followed by validHelloText; the tests show that tab and line feed fail here.
bool PlainText(std::string_view text, size_t max) {
  return text.size() <= max && validHelloText(text);
}

// Reads Available (0 or 1), a flags byte of at most maxFlags, and so on: the
// bytes the three small binary records begin with.
bool ReadFlag(wire::Cursor& in, uint8_t max, uint8_t* out) { return in.Uint(out) && *out <= max; }

// Reads a 16-bit length that must cover exactly the rest of the payload.
bool ReadTail(wire::Cursor& in, std::string* text) {
  // n must equal what is left, so text that is cut short and trailing bytes both fail: length 2
  // followed by a single byte is refused.
  uint16_t n = 0;
  if (!in.Uint(&n) || n != in.remaining()) return false;
  *text = std::string(in.Rest().text());
  return true;
}

}  // namespace

// The caps are checked before the loop, so the loop only decodes valid UTF-8 of at most 120 runes.
bool ValidBubbleText(std::string_view text) {
  if (text.size() > kMaxBubbleBytes || !base::utf8::Valid(text) ||
      base::utf8::RuneCount(text) > kMaxBubbleRunes) {
    return false;
  }
  // One line feed allows two lines at most.
  int lineFeeds = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(rest);
    rest.remove_prefix(d.size);
    if (d.rune == '\n') {
      if (++lineFeeds > 1) return false;
    } else if (d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F) ||
               d.rune == base::utf8::kReplacement) {
      return false;
    }
  }
  return true;
}

std::string ClipboardValue(std::string_view text) {
  // Starts as a space, so a '#' at the very start counts as following white space.
  char32_t prev = ' ';
  for (size_t i = 0; i < text.size();) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(text.substr(i));
    if (d.rune == '#' && base::utf8::IsSpace(prev)) {
      const std::string_view rest = text.substr(i + 1);
      size_t end = 0;
      while (end < rest.size()) {
        const base::utf8::Decoded r = base::utf8::DecodeRune(rest.substr(end));
        if (base::utf8::IsSpace(r.rune)) break;
        end += r.size;
      }
      // The token can be empty, as in "# x" or a trailing "#", and then gives "" just as no '#'
      // does.
      return std::string(rest.substr(0, end));
    }
    prev = d.rune;
    i += d.size;
  }
  return "";
}

// Only a leading '<' or '>' sets the side, and only plain spaces after it are dropped; a tab stays
// part of the text.
ParsedBubble ParseBubble(std::string_view text) {
  ParsedBubble parsed;
  if (!text.empty() && (text[0] == '<' || text[0] == '>')) {
    parsed.side = text[0] == '<' ? -1 : 1;
    text.remove_prefix(1);
    while (!text.empty() && text[0] == ' ') text.remove_prefix(1);
  }
  parsed.text = std::string(text);
  // The value is read after the side mark is removed, so "<#v" still finds "v" at the start.
  parsed.value = ClipboardValue(text);
  if (!parsed.value.empty()) {
    // The first "#value" anywhere is replaced, which need not be the one the
    // value was found at; viewers show notes this way.
    const size_t at = parsed.text.find("#" + parsed.value);
    // When the value is non-empty, "#" plus the value occurs in the text, so find succeeds; the
    // replace drops the '#', so "copy #abc" shows "copy abc".
    parsed.text.replace(at, parsed.value.size() + 1, parsed.value);
  }
  return parsed;
}

// Counts runes, not bytes: 20 runes give 8000, 50 give 11000, and 100 reach the 16000 cap exactly.
std::chrono::milliseconds BubbleLife(std::string_view text) {
  using std::chrono::milliseconds;
  const milliseconds life =
      milliseconds(6000) + milliseconds(100) * static_cast<int64_t>(base::utf8::RuneCount(text));
  return std::clamp(life, milliseconds(8000), milliseconds(16000));
}

base::Error PointState::encodePayload(std::vector<uint8_t>& out) const {
  if (!PlainText(Text, kMaxStateText)) return base::Error("proto: invalid point state");
  return wire::Encode(*this, out);
}

base::Result<PointState> PointState::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid point state");
  // Oversized payloads are refused before any field is read.
  if (payload.size() > ReadLimit(kType)) return invalid;
  KIV_ASSIGN_OR_RETURN(PointState state, wire::DecodeAs<PointState>(payload, invalid, invalid));
  if (!validHelloText(state.Text)) return invalid;
  return state;
}

// 3 is one Available byte plus the 2-byte text length.
static_assert(3 + kMaxStateText == ReadLimit(MsgType::PointState));

base::Error Point::encodePayload(std::vector<uint8_t>& out) const {
  // Actions 2 to 5 pass this check.
  if (Action > 6) return base::Error("proto: invalid point action");
  return wire::Encode(*this, out);
}

base::Result<Point> Point::Decode(const Bytes& payload) {
  // A short payload reports unexpected EOF here, while the other decoders report their own invalid
  // error.
  KIV_ASSIGN_OR_RETURN(Point point, wire::DecodeAs<Point>(payload, base::ErrUnexpectedEOF(),
                                                          base::ErrUnexpectedEOF()));
  if (point.Action > 6) return base::Error("proto: invalid point action");
  return point;
}

static_assert(wire::FixedSize<Point>() == ReadLimit(MsgType::Point));

base::Error AssistState::encodePayload(std::vector<uint8_t>& out) const {
  if (Colour > 3 || !PlainText(Text, kMaxStateText)) {
    return base::Error("proto: invalid assist state");
  }
  // Layout: Available, flags (bit 0 Excluded, bit 1 Presentation), Colour, then the
  // length-prefixed Text.
  out.push_back(Available ? 1 : 0);
  out.push_back(static_cast<uint8_t>((Excluded ? 1 : 0) | (Presentation ? 2 : 0)));
  out.push_back(Colour);
  wire::PutString(out, Text);
  return base::Error();
}

base::Result<AssistState> AssistState::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid assist state");
  wire::Cursor in(payload);
  uint8_t available = 0;
  uint8_t flags = 0;
  AssistState state;
  // Five bytes is the smallest valid payload: three single bytes and a 2-byte length.
  if (payload.size() < 5 || !ReadFlag(in, 1, &available) || !ReadFlag(in, 3, &flags) ||
      !ReadFlag(in, 3, &state.Colour) || !ReadTail(in, &state.Text) ||
      !validHelloText(state.Text)) {
    return invalid;
  }
  state.Available = available == 1;
  state.Excluded = (flags & 1) != 0;
  state.Presentation = (flags & 2) != 0;
  return state;
}

static_assert(5 + kMaxStateText == ReadLimit(MsgType::AssistState));

namespace {

// Empty text means removal and is allowed, but not for a note that waits.
bool ValidBubble(const Bubble& b) { return ValidBubbleText(b.Text) && (!b.Wait || !b.Text.empty()); }

}  // namespace

base::Error Bubble::encodePayload(std::vector<uint8_t>& out) const {
  if (!ValidBubble(*this)) return base::Error("proto: invalid bubble");
  wire::PutInt(out, ID);
  out.push_back(static_cast<uint8_t>((Wait ? 1 : 0) | (Pin ? 2 : 0) | (Copied ? 4 : 0)));
  wire::PutString(out, Text);
  return base::Error();
}

base::Result<Bubble> Bubble::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid bubble");
  wire::Cursor in(payload);
  Bubble b;
  uint8_t flags = 0;
  // 7 = 4-byte ID + flags + 2-byte length; flags up to 7 allows any mix of Wait, Pin and Copied.
  if (payload.size() < 7 || !in.Uint(&b.ID) || !ReadFlag(in, 7, &flags) ||
      !ReadTail(in, &b.Text)) {
    return invalid;
  }
  b.Wait = (flags & 1) != 0;
  b.Pin = (flags & 2) != 0;
  b.Copied = (flags & 4) != 0;
  // Runs after unpacking, because ValidBubble reads Wait.
  if (!ValidBubble(b)) return invalid;
  return b;
}

static_assert(7 + kMaxBubbleBytes == ReadLimit(MsgType::Bubble));

base::Error BubbleAnswer::encodePayload(std::vector<uint8_t>& out) const {
  if (Answer < 1 || Answer > 3) return base::Error("proto: invalid bubble answer");
  return wire::Encode(*this, out);
}

base::Result<BubbleAnswer> BubbleAnswer::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid bubble answer");
  KIV_ASSIGN_OR_RETURN(BubbleAnswer a, wire::DecodeAs<BubbleAnswer>(payload, invalid, invalid));
  if (a.Answer < 1 || a.Answer > 3) return invalid;
  return a;
}

static_assert(wire::FixedSize<BubbleAnswer>() == ReadLimit(MsgType::BubbleAnswer));

base::Error Ink::encodePayload(std::vector<uint8_t>& out) const {
  if (Tool != 1 || Colour > 4 || X.size() != Y.size() || X.size() > kMaxInkPoints) {
    return base::Error("proto: invalid ink");
  }
  // Reserves the exact size: for 256 points, 18 + 2048 = 2066 bytes.
  out.reserve(out.size() + kInkHeader + 8 * X.size());
  wire::PutInt(out, Stroke);
  out.push_back(Tool);
  wire::PutInt(out, Generation);
  out.push_back(static_cast<uint8_t>((End ? 1 : 0) | (Pin ? 2 : 0)));
  wire::PutInt(out, static_cast<uint16_t>(X.size()));
  out.push_back(Colour);
  // The reserved byte is always 0; Decode refuses any other value.
  out.push_back(0);
  for (size_t i = 0; i < X.size(); ++i) {
    wire::PutInt(out, X[i]);
    wire::PutInt(out, Y[i]);
  }
  return base::Error();
}

base::Result<Ink> Ink::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid ink");
  if (payload.size() < kInkHeader) return invalid;
  wire::Cursor in(payload);
  Ink ink;
  uint8_t flags = 0;
  uint16_t count = 0;
  uint8_t reserved = 0;
  // The header is there in full, so these reads cannot run short.
  (void)(in.Uint(&ink.Stroke) && in.Uint(&ink.Tool) && in.Uint(&ink.Generation) &&
         in.Uint(&flags) && in.Uint(&count) && in.Uint(&ink.Colour) && in.Uint(&reserved));
  // The size must match count exactly: count 2 needs 34 bytes, so a 26-byte payload fails.
  if (flags > 3 || ink.Colour > 4 || reserved != 0 || count > kMaxInkPoints ||
      payload.size() != kInkHeader + 8 * size_t{count} || ink.Tool != 1) {
    return invalid;
  }
  ink.End = (flags & 1) != 0;
  ink.Pin = (flags & 2) != 0;
  ink.X.resize(count);
  ink.Y.resize(count);
  // The size check above guarantees 8 bytes for each point.
  for (size_t i = 0; i < count; ++i) {
    uint32_t x = 0;
    uint32_t y = 0;
    (void)(in.Uint(&x) && in.Uint(&y));
    // Reading unsigned and casting keeps negative coordinates such as -5.
    ink.X[i] = static_cast<int32_t>(x);
    ink.Y[i] = static_cast<int32_t>(y);
  }
  return ink;
}

static_assert(kInkHeader + 8 * kMaxInkPoints == ReadLimit(MsgType::Ink));

// There are no range checks; any field values encode.
base::Error HeldClick::encodePayload(std::vector<uint8_t>& out) const {
  return wire::Encode(*this, out);
}

base::Result<HeldClick> HeldClick::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid held click");
  return wire::DecodeAs<HeldClick>(payload, invalid, invalid);
}

static_assert(wire::FixedSize<HeldClick>() == ReadLimit(MsgType::HeldClick));

}  // namespace kiv::proto
