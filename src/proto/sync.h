#ifndef KIV_PROTO_SYNC_H_
#define KIV_PROTO_SYNC_H_

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "proto/bytes.h"
#include "proto/types.h"

namespace kiv::proto {

// The viewer asks for the sync channel.
struct SyncOpen {
  static constexpr MsgType kType = MsgType::SyncOpen;
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<SyncOpen> Decode(const Bytes& payload);
  bool operator==(const SyncOpen&) const = default;
};

// The agent's answer to SyncOpen: reason 0 when the sync folder is open,
// else a refusal with its text.
struct SyncState {
  static constexpr MsgType kType = MsgType::SyncState;

  uint8_t Reason = 0;
  std::string Text;

  static constexpr auto fields() { return std::tuple{&SyncState::Reason, &SyncState::Text}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeSyncState.
  static base::Result<SyncState> Decode(const Bytes& payload);
  bool operator==(const SyncState&) const = default;
};

// Offers one file. The name is only checked as 1..1024 bytes of UTF-8 here;
// the sync component must apply ValidSyncName before it touches a path.
struct SyncOffer {
  static constexpr MsgType kType = MsgType::SyncOffer;

  uint32_t ID = 0;
  uint64_t Size = 0;
  std::array<uint8_t, 32> SHA256{};
  std::string Name;

  static constexpr auto fields() {
    return std::tuple{&SyncOffer::ID, &SyncOffer::Size, &SyncOffer::SHA256, &SyncOffer::Name};
  }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeSyncOffer.
  static base::Result<SyncOffer> Decode(const Bytes& payload);
  bool operator==(const SyncOffer&) const = default;
};

// 1..65536 bytes of file ID at Offset; the data refers into the payload.
struct SyncChunk {
  static constexpr MsgType kType = MsgType::SyncChunk;

  uint32_t ID = 0;
  uint64_t Offset = 0;
  Bytes Data;

  static constexpr auto fields() {
    return std::tuple{&SyncChunk::ID, &SyncChunk::Offset, &SyncChunk::Data};
  }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<SyncChunk> Decode(const Bytes& payload);
  bool operator==(const SyncChunk&) const = default;
};

// How much of file ID is stored, with a status 0..7.
struct SyncAck {
  static constexpr MsgType kType = MsgType::SyncAck;

  uint32_t ID = 0;
  uint64_t Written = 0;
  uint8_t Status = 0;

  static constexpr auto fields() {
    return std::tuple{&SyncAck::ID, &SyncAck::Written, &SyncAck::Status};
  }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<SyncAck> Decode(const Bytes& payload);
  bool operator==(const SyncAck&) const = default;
};

// Cancels the transfer of file ID.
struct SyncCancel {
  static constexpr MsgType kType = MsgType::SyncCancel;

  uint32_t ID = 0;

  static constexpr auto fields() { return std::tuple{&SyncCancel::ID}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<SyncCancel> Decode(const Bytes& payload);
  bool operator==(const SyncCancel&) const = default;
};

// Reports the removal of a file. The name is checked as for SyncOffer only.
struct SyncRemove {
  static constexpr MsgType kType = MsgType::SyncRemove;

  std::string Name;

  static constexpr auto fields() { return std::tuple{&SyncRemove::Name}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeSyncRemove.
  static base::Result<SyncRemove> Decode(const Bytes& payload);
  bool operator==(const SyncRemove&) const = default;
};

// The sender's free space in bytes.
struct SyncFree {
  static constexpr MsgType kType = MsgType::SyncFree;

  uint64_t Bytes = 0;

  static constexpr auto fields() { return std::tuple{&SyncFree::Bytes}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<SyncFree> Decode(const proto::Bytes& payload);
  bool operator==(const SyncFree&) const = default;
};

// The channel's priority, set by the viewer.
struct SyncPriority {
  static constexpr MsgType kType = MsgType::SyncPriority;

  bool High = false;

  static constexpr auto fields() { return std::tuple{&SyncPriority::High}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<SyncPriority> Decode(const Bytes& payload);
  bool operator==(const SyncPriority&) const = default;
};

// Whether name may be used as a file name in the sync folder (and as a
// script's name): portable on every system the viewers run on.
bool ValidSyncName(std::string_view name);

// Whether the sync component ignores a file of this name (system litter and
// partial files).
bool SkipSyncName(std::string_view name);

}  // namespace kiv::proto

#endif  // KIV_PROTO_SYNC_H_
