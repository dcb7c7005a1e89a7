#ifndef KIV_PROTO_SHELL_H_
#define KIV_PROTO_SHELL_H_

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "proto/bytes.h"
#include "proto/types.h"

namespace kiv::proto {

// The viewer starts a terminal of this size (1..1000 each way).
struct ShellStart {
  static constexpr MsgType kType = MsgType::ShellStart;

  uint16_t Columns = 0;
  uint16_t Rows = 0;

  static constexpr auto fields() { return std::tuple{&ShellStart::Columns, &ShellStart::Rows}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<ShellStart> Decode(const Bytes& payload);
  bool operator==(const ShellStart&) const = default;
};

// The started shell program and the user it runs as.
struct ShellReady {
  static constexpr MsgType kType = MsgType::ShellReady;

  std::string Shell;
  std::string User;

  static constexpr auto fields() { return std::tuple{&ShellReady::Shell, &ShellReady::User}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<ShellReady> Decode(const Bytes& payload);
  bool operator==(const ShellReady&) const = default;
};

// Raw bytes typed, 1..32768; the data is the whole payload.
struct ShellInput {
  static constexpr MsgType kType = MsgType::ShellInput;

  Bytes Data;

  static constexpr auto fields() { return std::tuple{&ShellInput::Data}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<ShellInput> Decode(const Bytes& payload);
  bool operator==(const ShellInput&) const = default;
};

// Raw terminal output, 1..32768; the data is the whole payload.
struct ShellOutput {
  static constexpr MsgType kType = MsgType::ShellOutput;

  Bytes Data;

  static constexpr auto fields() { return std::tuple{&ShellOutput::Data}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<ShellOutput> Decode(const Bytes& payload);
  bool operator==(const ShellOutput&) const = default;
};

// The viewer resizes the terminal (1..1000 each way).
struct ShellResize {
  static constexpr MsgType kType = MsgType::ShellResize;

  uint16_t Columns = 0;
  uint16_t Rows = 0;

  static constexpr auto fields() { return std::tuple{&ShellResize::Columns, &ShellResize::Rows}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<ShellResize> Decode(const Bytes& payload);
  bool operator==(const ShellResize&) const = default;
};

// The viewer asks to end the shell.
struct ShellClose {
  static constexpr MsgType kType = MsgType::ShellClose;
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<ShellClose> Decode(const Bytes& payload);
  bool operator==(const ShellClose&) const = default;
};

// The end of the shell: its exit status and why it ended.
struct ShellExit {
  static constexpr MsgType kType = MsgType::ShellExit;

  uint32_t Code = 0;
  std::string Reason;

  static constexpr auto fields() { return std::tuple{&ShellExit::Code, &ShellExit::Reason}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<ShellExit> Decode(const Bytes& payload);
  bool operator==(const ShellExit&) const = default;
};

// Checks one shell text field (valid UTF-8, at most 1024 bytes, no NUL) and
// appends it with its length; "proto: invalid shell metadata" when it breaks
// the rule.
base::Error shellString(std::vector<uint8_t>& out, std::string_view text);

}  // namespace kiv::proto

#endif  // KIV_PROTO_SHELL_H_
