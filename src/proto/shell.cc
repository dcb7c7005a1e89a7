#include "proto/shell.h"

#include "base/utf8.h"
#include "proto/wire.h"

namespace kiv::proto {
namespace {

constexpr size_t kMaxShellText = 1024;
constexpr uint16_t kMaxShellSize = 1000;
constexpr size_t kMaxShellData = 32768;

base::Error Malformed() { return base::Error("proto: malformed shell message"); }
base::Error InvalidMetadata() { return base::Error("proto: invalid shell metadata"); }
base::Error InvalidDataLength() { return base::Error("proto: invalid shell data length"); }
base::Error InvalidSize() { return base::Error("proto: invalid shell size"); }

bool ValidShellText(std::string_view text) {
  return text.size() <= kMaxShellText && base::utf8::Valid(text) &&
         text.find('\0') == std::string_view::npos;
}

bool ValidSize(uint16_t columns, uint16_t rows) {
  return columns >= 1 && columns <= kMaxShellSize && rows >= 1 && rows <= kMaxShellSize;
}

bool ValidData(const Bytes& data) { return !data.empty() && data.size() <= kMaxShellData; }

// Reads one shell text field; false when it does not fit in what is left.
bool ReadShellText(wire::Cursor& in, std::string* out) {
  return wire::Get(in, *out) == wire::Status::kOK;
}

}  // namespace

base::Error shellString(std::vector<uint8_t>& out, std::string_view text) {
  if (!ValidShellText(text)) return InvalidMetadata();
  wire::PutString(out, text);
  return base::Error();
}

base::Error ShellStart::encodePayload(std::vector<uint8_t>& out) const {
  if (!ValidSize(Columns, Rows)) return InvalidSize();
  return wire::Encode(*this, out);
}

base::Result<ShellStart> ShellStart::Decode(const Bytes& payload) {
  KIV_ASSIGN_OR_RETURN(ShellStart s, wire::DecodeAs<ShellStart>(payload, Malformed(), Malformed()));
  if (!ValidSize(s.Columns, s.Rows)) return InvalidSize();
  return s;
}

static_assert(wire::FixedSize<ShellStart>() == ReadLimit(MsgType::ShellStart));

base::Error ShellReady::encodePayload(std::vector<uint8_t>& out) const {
  if (!ValidShellText(Shell) || !ValidShellText(User)) return InvalidMetadata();
  KIV_RETURN_IF_ERROR(shellString(out, Shell));
  return shellString(out, User);
}

base::Result<ShellReady> ShellReady::Decode(const Bytes& payload) {
  wire::Cursor in(payload);
  ShellReady ready;
  if (!ReadShellText(in, &ready.Shell)) return Malformed();
  if (!ValidShellText(ready.Shell)) return InvalidMetadata();
  if (!ReadShellText(in, &ready.User) || !ValidShellText(ready.User) || !in.empty()) {
    return Malformed();
  }
  return ready;
}

static_assert(2 * (2 + kMaxShellText) == ReadLimit(MsgType::ShellReady));

base::Error ShellInput::encodePayload(std::vector<uint8_t>& out) const {
  if (!ValidData(Data)) return InvalidDataLength();
  return wire::Encode(*this, out);
}

base::Result<ShellInput> ShellInput::Decode(const Bytes& payload) {
  if (!ValidData(payload)) return InvalidDataLength();
  return ShellInput{payload};
}

base::Error ShellOutput::encodePayload(std::vector<uint8_t>& out) const {
  if (!ValidData(Data)) return InvalidDataLength();
  return wire::Encode(*this, out);
}

base::Result<ShellOutput> ShellOutput::Decode(const Bytes& payload) {
  if (!ValidData(payload)) return InvalidDataLength();
  return ShellOutput{payload};
}

static_assert(kMaxShellData == ReadLimit(MsgType::ShellInput));
static_assert(kMaxShellData == ReadLimit(MsgType::ShellOutput));

base::Error ShellResize::encodePayload(std::vector<uint8_t>& out) const {
  if (!ValidSize(Columns, Rows)) return InvalidSize();
  return wire::Encode(*this, out);
}

base::Result<ShellResize> ShellResize::Decode(const Bytes& payload) {
  KIV_ASSIGN_OR_RETURN(ShellResize s,
                       wire::DecodeAs<ShellResize>(payload, Malformed(), Malformed()));
  if (!ValidSize(s.Columns, s.Rows)) return InvalidSize();
  return s;
}

static_assert(wire::FixedSize<ShellResize>() == ReadLimit(MsgType::ShellResize));

base::Error ShellClose::encodePayload(std::vector<uint8_t>&) const { return base::Error(); }

base::Result<ShellClose> ShellClose::Decode(const Bytes& payload) {
  if (!payload.empty()) return Malformed();
  return ShellClose{};
}

base::Error ShellExit::encodePayload(std::vector<uint8_t>& out) const {
  if (!ValidShellText(Reason)) return InvalidMetadata();
  wire::PutInt(out, Code);
  return shellString(out, Reason);
}

base::Result<ShellExit> ShellExit::Decode(const Bytes& payload) {
  KIV_ASSIGN_OR_RETURN(ShellExit e, wire::DecodeAs<ShellExit>(payload, Malformed(), Malformed()));
  if (!ValidShellText(e.Reason)) return Malformed();
  return e;
}

static_assert(4 + 2 + kMaxShellText == ReadLimit(MsgType::ShellExit));

}  // namespace kiv::proto
