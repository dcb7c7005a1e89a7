/*
 * Routes message records to their encoders and decoders by type. Encoding visits the Message
 * variant and calls the held record's encodePayload. Decoding maps a type code to the matching
 * record's Decode and wraps the result back into a Message. Shell and sync codes are handed to
 * their own dispatchers before the catalogue switch.
 */
#include "proto/message.h"

#include <fmt/format.h>

namespace kiv::proto {
namespace {

// Lets each dispatcher case fit on one line: a record's decode error passes through unchanged, and
// a decoded record is moved into a Message.
template <class T>
base::Result<Message> DecodeAsMessage(const Bytes& payload) {
  KIV_ASSIGN_OR_RETURN(T record, T::Decode(payload));
  return Message(std::move(record));
}

}  // namespace

base::Error Message::encodePayload(std::vector<uint8_t>& out) const {
  return std::visit(
      [&](const auto& record) -> base::Error {
        // monostate is variant index 0, which holds no record, so it has no encoder.
        if constexpr (std::is_same_v<std::decay_t<decltype(record)>, std::monostate>) {
          return base::Error("proto: unknown message type 0");
        } else {
          return record.encodePayload(out);
        }
      },
      value_);
}

base::Result<std::vector<uint8_t>> EncodePayload(const Message& message) {
  // A fresh buffer, so a partial payload left by a failing encode is thrown away with it.
  std::vector<uint8_t> out;
  KIV_RETURN_IF_ERROR(message.encodePayload(out));
  return out;
}

base::Result<Message> decodeShell(MsgType type, const Bytes& payload) {
  switch (type) {
    case MsgType::ShellStart: return DecodeAsMessage<ShellStart>(payload);
    case MsgType::ShellReady: return DecodeAsMessage<ShellReady>(payload);
    case MsgType::ShellInput: return DecodeAsMessage<ShellInput>(payload);
    case MsgType::ShellOutput: return DecodeAsMessage<ShellOutput>(payload);
    case MsgType::ShellResize: return DecodeAsMessage<ShellResize>(payload);
    case MsgType::ShellClose: return DecodeAsMessage<ShellClose>(payload);
    case MsgType::ShellExit: return DecodeAsMessage<ShellExit>(payload);
    // Reached for any type outside the seven shell types.
    default: return base::Error("proto: malformed shell message");
  }
}

base::Result<Message> decodeSync(MsgType type, const Bytes& payload) {
  switch (type) {
    case MsgType::SyncOpen: return DecodeAsMessage<SyncOpen>(payload);
    case MsgType::SyncState: return DecodeAsMessage<SyncState>(payload);
    case MsgType::SyncOffer: return DecodeAsMessage<SyncOffer>(payload);
    case MsgType::SyncChunk: return DecodeAsMessage<SyncChunk>(payload);
    case MsgType::SyncAck: return DecodeAsMessage<SyncAck>(payload);
    case MsgType::SyncCancel: return DecodeAsMessage<SyncCancel>(payload);
    case MsgType::SyncRemove: return DecodeAsMessage<SyncRemove>(payload);
    case MsgType::SyncFree: return DecodeAsMessage<SyncFree>(payload);
    case MsgType::SyncPriority: return DecodeAsMessage<SyncPriority>(payload);
    default: return base::Error("proto: unknown sync message");
  }
}

base::Result<Message> DecodePayload(MsgType type, const Bytes& payload) {
  const auto code = static_cast<uint8_t>(type);
  // These two ranges return here and never reach the switch below.
  if (code >= 23 && code <= 29) return decodeShell(type, payload);
  if (code >= 34 && code <= 42) return decodeSync(type, payload);
  switch (type) {
#define KIV_PROTO_DECODE(code, name, limit) \
  case MsgType::name:                       \
    return DecodeAsMessage<name>(payload);
    KIV_PROTO_CATALOGUE(KIV_PROTO_DECODE)
#undef KIV_PROTO_DECODE
  }
  // A code with no catalogue entry falls out of the switch and is named in the error.
  return base::Error(fmt::format("proto: unknown message type {}", code));
}

}  // namespace kiv::proto
