/*
 * Validates and converts the handshake record and the small notice and ping records. Each
 * encodePayload runs its record's checks before wire::Encode appends the fields in fields() order,
 * and each Decode reads exactly those fields. Hello then repeats its checks on the decoded record.
 * The metadata check and the label helper serve Hello in both directions.
 */
#include "proto/hello.h"

#include "base/utf8.h"
#include "proto/wire.h"

namespace kiv::proto {
namespace {

constexpr size_t kMaxDescriptionRunes = 100;

bool HexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool ValidKivID(std::string_view id) {
  // An empty ID is allowed. Otherwise it must be seven characters with a hyphen at index 3 and
  // lower-case hex elsewhere, so "a1b-2c3" passes and "A1B-2C3" does not.
  if (id.empty()) return true;
  if (id.size() != 7 || id[3] != '-') return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i != 3 && !HexDigit(id[i])) return false;
  }
  return true;
}

}  // namespace

bool validMachineMetadata(std::string_view kivID, std::string_view description) {
  // UTF-8 validity is checked first, and the limit counts runes, so 100 two-byte characters (200
  // bytes) still pass.
  if (!base::utf8::Valid(description) ||
      base::utf8::RuneCount(description) > kMaxDescriptionRunes ||
      !validHelloText(description)) {
    return false;
  }
  return ValidKivID(kivID);
}

std::string ViewerLabel(const Hello& hello) {
  std::string label = hello.Username;
  // The separator appears only when both names are set: user "u" with an empty host gives "u".
  if (!hello.Username.empty() && !hello.Hostname.empty()) label += " \u00B7 ";
  label += hello.Hostname;
  if (hello.Kind == SessionKind::Shell) label += " \u00B7 PowerShell";
  return label;
}

base::Error Hello::encodePayload(std::vector<uint8_t>& out) const {
  if (static_cast<uint8_t>(Kind) > 2) return base::Error("proto: invalid session kind");
  if (!validMachineMetadata(KivID, Description)) {
    return base::Error("proto: invalid machine metadata");
  }
  // Decode repeats the kind, metadata and text checks but not these size checks.
  if (Codecs.size() > 255) return base::Error("proto: too many codecs in Hello");
  if (Hostname.size() > 0xFFFF || Username.size() > 0xFFFF) {
    return base::Error("proto: string too long in Hello");
  }
  if (!validHelloText(Hostname) || !validHelloText(Username)) {
    return base::Error("proto: invalid text in Hello");
  }
  return wire::Encode(*this, out);
}

base::Result<Hello> Hello::Decode(const Bytes& payload) {
  Hello hello;
  // Both error arguments are ErrUnexpectedEOF, so any failure DecodeExact reports surfaces as
  // unexpected EOF.
  KIV_RETURN_IF_ERROR(wire::DecodeExact(payload, &hello, base::ErrUnexpectedEOF(),
                                        base::ErrUnexpectedEOF()));
  if (static_cast<uint8_t>(hello.Kind) > 2) return base::Error("proto: invalid session kind");
  if (!validMachineMetadata(hello.KivID, hello.Description)) {
    return base::Error("proto: invalid machine metadata");
  }
  if (!validHelloText(hello.Hostname) || !validHelloText(hello.Username)) {
    return base::Error("proto: invalid text in Hello");
  }
  return hello;
}

base::Error Status::encodePayload(std::vector<uint8_t>& out) const {
  // The limit is in bytes: 65535 of 'x' encodes to a 65538-byte payload.
  if (Text.size() > 0xFFFF) return base::Error("proto: status text too long");
  return wire::Encode(*this, out);
}

base::Result<Status> Status::Decode(const Bytes& payload) {
  return wire::DecodeAs<Status>(payload, base::ErrUnexpectedEOF(), base::ErrUnexpectedEOF());
}

base::Error Ping::encodePayload(std::vector<uint8_t>& out) const {
  return wire::Encode(*this, out);
}

base::Result<Ping> Ping::Decode(const Bytes& payload) {
  return wire::DecodeAs<Ping>(payload, base::ErrUnexpectedEOF(), base::ErrUnexpectedEOF());
}

base::Error Pong::encodePayload(std::vector<uint8_t>& out) const {
  return wire::Encode(*this, out);
}

base::Result<Pong> Pong::Decode(const Bytes& payload) {
  return wire::DecodeAs<Pong>(payload, base::ErrUnexpectedEOF(), base::ErrUnexpectedEOF());
}

// Each ping record's fixed size must equal its type's read limit, so ReadMsg's bound admits
// exactly the bytes the decoder needs.
static_assert(wire::FixedSize<Ping>() == ReadLimit(MsgType::Ping));
static_assert(wire::FixedSize<Pong>() == ReadLimit(MsgType::Pong));

}  // namespace kiv::proto
