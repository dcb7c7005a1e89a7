/*
 * Gives names to message types and enum values and holds a plain-text check; the static_assert
 * fails the build when the protocol number differs from buildinfo's.
 */
#include "proto/types.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "buildinfo/buildinfo.h"

namespace kiv::proto {

static_assert(kProtocolVersion == buildinfo::kProtocol);

std::string_view MsgTypeName(MsgType type) {
  switch (type) {
// Each catalogue entry becomes a case returning its stringized name, so a new type needs no edit
// here.
#define KIV_PROTO_NAME(code, name, limit) \
  case MsgType::name:                     \
    return #name;
    KIV_PROTO_CATALOGUE(KIV_PROTO_NAME)
#undef KIV_PROTO_NAME
  }
  return "unknown";
}

std::string String(Codec codec) {
  switch (codec) {
    case Codec::AV1: return "av1";
    case Codec::HEVC: return "hevc";
    case Codec::H264: return "h264";
  }
  return fmt::format("unknown({})", static_cast<int>(codec));
}

std::string String(BitrateLevel level) {
  switch (level) {
    case BitrateLevel::Medium: return "Medium";
    case BitrateLevel::Low: return "Low";
    default: return "High";
  }
}

bool validHelloText(std::string_view text) {
  if (!base::utf8::Valid(text)) return false;
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    // The text is already valid UTF-8, so bytes of multi-byte characters are at least 0x80 and
    // this loop catches only ASCII controls and DEL.
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace kiv::proto
