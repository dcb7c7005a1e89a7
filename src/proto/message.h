#ifndef KIV_PROTO_MESSAGE_H_
#define KIV_PROTO_MESSAGE_H_

#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"
#include "proto/ai.h"
#include "proto/assist.h"
#include "proto/bytes.h"
#include "proto/clipboard.h"
#include "proto/hello.h"
#include "proto/input.h"
#include "proto/postit.h"
#include "proto/presentation.h"
#include "proto/profile.h"
#include "proto/shell.h"
#include "proto/sync.h"
#include "proto/types.h"
#include "proto/video.h"

namespace kiv::proto {

// One message of any catalogue type. The alternative's index is its type
// code, so Type() costs nothing; consumers branch on Type() or As<T>().
class Message {
 public:
  using Variant = std::variant<std::monostate
#define KIV_PROTO_ALTERNATIVE(code, name, limit) , name
                               KIV_PROTO_CATALOGUE(KIV_PROTO_ALTERNATIVE)
#undef KIV_PROTO_ALTERNATIVE
                               >;

  // Any record of the catalogue.
  template <class T>
    requires requires { T::kType; }
  Message(T record) : value_(std::move(record)) {}  // NOLINT: a record is a message

  MsgType Type() const { return static_cast<MsgType>(value_.index()); }

  // Validates the record and appends its payload to out; on an error, out
  // may hold part of a payload and must not be sent.
  base::Error encodePayload(std::vector<uint8_t>& out) const;

  // The record when it is a T, else nullptr.
  template <class T>
  const T* As() const {
    return std::get_if<T>(&value_);
  }

  const Variant& value() const { return value_; }

  bool operator==(const Message&) const = default;

 private:
  Variant value_;
};

#define KIV_PROTO_CHECK_ORDER(code, name, limit)                                       \
  static_assert(std::is_same_v<std::variant_alternative_t<code, Message::Variant>, name> && \
                name::kType == MsgType::name);
KIV_PROTO_CATALOGUE(KIV_PROTO_CHECK_ORDER)
#undef KIV_PROTO_CHECK_ORDER

// The payload of one message as its own buffer (for tests and size checks).
base::Result<std::vector<uint8_t>> EncodePayload(const Message& message);

// Decodes the payload of a message of the given type; the record's byte
// fields refer into payload.
base::Result<Message> DecodePayload(MsgType type, const Bytes& payload);

// The decoder of the shell messages (types 23 to 29).
base::Result<Message> decodeShell(MsgType type, const Bytes& payload);

// The decoder of the sync messages (types 34 to 42); any other type gives
// "proto: unknown sync message".
base::Result<Message> decodeSync(MsgType type, const Bytes& payload);

}  // namespace kiv::proto

#endif  // KIV_PROTO_MESSAGE_H_
