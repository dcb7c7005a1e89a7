#include "proto/sync.h"

#include <algorithm>

#include "base/utf8.h"
#include "proto/wire.h"

namespace kiv::proto {
namespace {

constexpr size_t kMaxSyncStateText = 512;
constexpr size_t kMaxSyncName = 1024;
constexpr size_t kMaxSyncNameRunes = 200;
constexpr size_t kMaxSyncChunk = 65536;

bool ValidWireName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxSyncName && base::utf8::Valid(name);
}

// Lower case as far as the comparisons below can see: every character whose
// lower case is ASCII, which besides A-Z are only U+0130 and U+212A. Other
// characters stay as they are; they cannot match an ASCII pattern either way.
std::string LowerForMatch(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(name);
    if (d.rune >= 'A' && d.rune <= 'Z') {
      out.push_back(static_cast<char>(d.rune - 'A' + 'a'));
    } else if (d.rune == 0x130) {
      out.push_back('i');
    } else if (d.rune == 0x212A) {
      out.push_back('k');
    } else {
      out.append(name.substr(0, d.size));
    }
    name.remove_prefix(d.size);
  }
  return out;
}

// Reserved device names compare in upper case; no character outside ASCII
// upper-cases to one of their letters.
bool ReservedDeviceName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

bool SkipSyncName(std::string_view name) {
  const std::string lower = LowerForMatch(name);
  return lower == ".ds_store" || lower == "thumbs.db" || lower == "desktop.ini" ||
         lower.starts_with("~") || lower.ends_with(".part") || lower.ends_with(".tmp");
}

bool ValidSyncName(std::string_view name) {
  if (!ValidWireName(name)) return false;
  if (base::utf8::RuneCount(name) > kMaxSyncNameRunes) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (name.find_first_of("/\\<>:\"|?*") != std::string_view::npos) return false;
  if (name.front() == ' ' || name.back() == ' ' || name.back() == '.') return false;
  for (char c : name) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  if (ReservedDeviceName(name)) return false;
  return !SkipSyncName(name);
}

base::Error SyncOpen::encodePayload(std::vector<uint8_t>&) const { return base::Error(); }

base::Result<SyncOpen> SyncOpen::Decode(const Bytes& payload) {
  if (!payload.empty()) return base::Error("proto: invalid sync open");
  return SyncOpen{};
}

base::Error SyncState::encodePayload(std::vector<uint8_t>& out) const {
  if (Reason > 6 || Text.size() > kMaxSyncStateText || !base::utf8::Valid(Text)) {
    return base::Error("proto: invalid sync state");
  }
  return wire::Encode(*this, out);
}

base::Result<SyncState> SyncState::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid sync state");
  KIV_ASSIGN_OR_RETURN(SyncState state, wire::DecodeAs<SyncState>(payload, invalid, invalid));
  if (state.Reason > 6 || !base::utf8::Valid(state.Text)) return invalid;
  return state;
}

static_assert(3 + kMaxSyncStateText == ReadLimit(MsgType::SyncState));

base::Error SyncOffer::encodePayload(std::vector<uint8_t>& out) const {
  if (!ValidWireName(Name)) return base::Error("proto: invalid sync name");
  return wire::Encode(*this, out);
}

base::Result<SyncOffer> SyncOffer::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid sync offer");
  if (payload.size() <= 46) return invalid;
  KIV_ASSIGN_OR_RETURN(SyncOffer offer, wire::DecodeAs<SyncOffer>(payload, invalid, invalid));
  if (!base::utf8::Valid(offer.Name)) return invalid;
  return offer;
}

static_assert(wire::HeaderSize<SyncOffer>() == 44);
static_assert(46 + kMaxSyncName == ReadLimit(MsgType::SyncOffer));

base::Error SyncChunk::encodePayload(std::vector<uint8_t>& out) const {
  if (Data.empty() || Data.size() > kMaxSyncChunk) return base::Error("proto: invalid sync chunk");
  return wire::Encode(*this, out);
}

base::Result<SyncChunk> SyncChunk::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid sync chunk");
  if (payload.size() <= wire::HeaderSize<SyncChunk>()) return invalid;
  return wire::DecodeAs<SyncChunk>(payload, invalid, invalid);
}

static_assert(wire::HeaderSize<SyncChunk>() + kMaxSyncChunk == ReadLimit(MsgType::SyncChunk));

base::Error SyncAck::encodePayload(std::vector<uint8_t>& out) const {
  if (Status > 7) return base::Error("proto: invalid sync status");
  return wire::Encode(*this, out);
}

base::Result<SyncAck> SyncAck::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid sync ack");
  KIV_ASSIGN_OR_RETURN(SyncAck ack, wire::DecodeAs<SyncAck>(payload, invalid, invalid));
  if (ack.Status > 7) return invalid;
  return ack;
}

static_assert(wire::FixedSize<SyncAck>() == ReadLimit(MsgType::SyncAck));

base::Error SyncCancel::encodePayload(std::vector<uint8_t>& out) const {
  return wire::Encode(*this, out);
}

base::Result<SyncCancel> SyncCancel::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid sync cancel");
  return wire::DecodeAs<SyncCancel>(payload, invalid, invalid);
}

static_assert(wire::FixedSize<SyncCancel>() == ReadLimit(MsgType::SyncCancel));

base::Error SyncRemove::encodePayload(std::vector<uint8_t>& out) const {
  if (!ValidWireName(Name)) return base::Error("proto: invalid sync name");
  return wire::Encode(*this, out);
}

base::Result<SyncRemove> SyncRemove::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid sync remove");
  if (payload.size() <= 2) return invalid;
  KIV_ASSIGN_OR_RETURN(SyncRemove remove, wire::DecodeAs<SyncRemove>(payload, invalid, invalid));
  if (!base::utf8::Valid(remove.Name)) return invalid;
  return remove;
}

static_assert(2 + kMaxSyncName == ReadLimit(MsgType::SyncRemove));

base::Error SyncFree::encodePayload(std::vector<uint8_t>& out) const {
  return wire::Encode(*this, out);
}

base::Result<SyncFree> SyncFree::Decode(const proto::Bytes& payload) {
  const base::Error invalid("proto: invalid sync free space");
  return wire::DecodeAs<SyncFree>(payload, invalid, invalid);
}

static_assert(wire::FixedSize<SyncFree>() == ReadLimit(MsgType::SyncFree));

base::Error SyncPriority::encodePayload(std::vector<uint8_t>& out) const {
  return wire::Encode(*this, out);
}

base::Result<SyncPriority> SyncPriority::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid sync priority");
  return wire::DecodeAs<SyncPriority>(payload, invalid, invalid);
}

static_assert(wire::FixedSize<SyncPriority>() == ReadLimit(MsgType::SyncPriority));

}  // namespace kiv::proto
