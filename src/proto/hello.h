#ifndef KIV_PROTO_HELLO_H_
#define KIV_PROTO_HELLO_H_

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "proto/bytes.h"
#include "proto/types.h"

namespace kiv::proto {

// The 16 bytes that name one session on all of its channels.
using SessionID = std::array<uint8_t, 16>;

// The first message in each direction on every channel: what the channel is
// for and who is at the other end.
struct Hello {
  static constexpr MsgType kType = MsgType::Hello;

  SessionKind Kind = SessionKind::Screen;
  proto::SessionID SessionID{};
  ChannelRole Role{};
  std::vector<Codec> Codecs;
  std::string Hostname;
  std::string Username;
  std::string KivID;
  std::string Description;

  // Wire order, which differs from the record's.
  static constexpr auto fields() {
    return std::tuple{&Hello::Role,     &Hello::Codecs,    &Hello::Hostname,
                      &Hello::Username, &Hello::SessionID, &Hello::KivID,
                      &Hello::Description, &Hello::Kind};
  }

  // Checks the record and appends its payload.
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeHello: refuses a payload that is not exactly its fields, a session
  // kind above 2, bad metadata and names that are not plain text.
  static base::Result<Hello> Decode(const Bytes& payload);
  bool operator==(const Hello&) const = default;
};

// The agent's verdict or notice to a viewer. The text is sent as it stands.
struct Status {
  static constexpr MsgType kType = MsgType::Status;

  uint8_t Code = 0;
  std::string Text;

  static constexpr auto fields() { return std::tuple{&Status::Code, &Status::Text}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<Status> Decode(const Bytes& payload);
  bool operator==(const Status&) const = default;
};

// The viewer's round-trip probe.
struct Ping {
  static constexpr MsgType kType = MsgType::Ping;

  uint64_t ID = 0;
  uint64_t SentAtMicros = 0;

  static constexpr auto fields() { return std::tuple{&Ping::ID, &Ping::SentAtMicros}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<Ping> Decode(const Bytes& payload);
  bool operator==(const Ping&) const = default;
};

// The agent's echo of a Ping, with the same ID and time.
struct Pong {
  static constexpr MsgType kType = MsgType::Pong;

  uint64_t ID = 0;
  uint64_t SentAtMicros = 0;

  static constexpr auto fields() { return std::tuple{&Pong::ID, &Pong::SentAtMicros}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<Pong> Decode(const Bytes& payload);
  bool operator==(const Pong&) const = default;
};

// True when the Kiv ID is empty or of the form "abc-123" (digits and
// lower-case a-f around a hyphen) and the description is plain text of at most
// 100 characters.
bool validMachineMetadata(std::string_view kivID, std::string_view description);

// The label a viewer is shown under: "user · host" (either alone when the
// other is empty), with " · PowerShell" for a shell session.
std::string ViewerLabel(const Hello& hello);

}  // namespace kiv::proto

#endif  // KIV_PROTO_HELLO_H_
