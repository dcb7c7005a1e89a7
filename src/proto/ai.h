#ifndef KIV_PROTO_AI_H_
#define KIV_PROTO_AI_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "proto/bytes.h"
#include "proto/types.h"

namespace kiv::proto {

// One action of a still session, from an AI viewer; JSON.
struct AIRequest {
  static constexpr MsgType kType = MsgType::AIRequest;

  std::string Operation;
  uint64_t Frame = 0;
  uint64_t Generation = 0;
  uint16_t X = 0;
  uint16_t Y = 0;
  uint8_t Screen = 0;
  std::string Text;
  std::vector<uint16_t> Keys;  // written as null when empty
  bool Wait = false;
  bool Shot = false;
  std::string Button;
  std::string Direction;
  uint16_t Steps = 0;

  // True when the request names a position.
  bool HasPosition() const { return X != 0 || Y != 0; }
  // The request's rules; "proto: invalid AI operation" or a text naming the
  // member at fault.
  base::Error Check() const;
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<AIRequest> Decode(const Bytes& payload);
  bool operator==(const AIRequest&) const = default;
};

// The agent's answer to an AIRequest: a JSON header, then an optional PNG.
struct AIResult {
  static constexpr MsgType kType = MsgType::AIResult;

  std::string Status;
  std::string Error;
  uint64_t Frame = 0;
  uint64_t Generation = 0;
  uint16_t Width = 0;
  uint16_t Height = 0;
  uint16_t NativeWidth = 0;
  uint16_t NativeHeight = 0;
  uint8_t Screen = 0;
  bool Unchanged = false;
  Bytes PNG;  // never part of the JSON

  base::Error Check() const;
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<AIResult> Decode(const Bytes& payload);
  bool operator==(const AIResult&) const = default;
};

// One shell command from an AI viewer: 1..4096 bytes of UTF-8 without NUL.
struct ShellExec {
  static constexpr MsgType kType = MsgType::ShellExec;

  std::string Command;

  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<ShellExec> Decode(const Bytes& payload);
  bool operator==(const ShellExec&) const = default;
};

// One script job from an AI viewer; JSON.
struct ScriptExec {
  static constexpr MsgType kType = MsgType::ScriptExec;

  std::string System;
  std::string Context;
  std::string Name;
  std::string Body;
  uint32_t MaxSeconds = 0;

  base::Error Check() const;
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeScript.
  static base::Result<ScriptExec> Decode(const Bytes& payload);
  bool operator==(const ScriptExec&) const = default;
};

// A whole workflow handed to a still session, or a request about recorded
// ones; JSON.
struct AIWorkflow {
  static constexpr MsgType kType = MsgType::AIWorkflow;

  std::string Operation;
  uint8_t Keep = 0;
  uint8_t Screen = 0;
  uint32_t DurationMS = 0;
  uint8_t Step = 0;
  std::vector<AIRequest> Steps;

  // "proto: invalid AI workflow" when a rule is broken.
  base::Error Check() const;
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeAIWorkflow.
  static base::Result<AIWorkflow> Decode(const Bytes& payload);
  bool operator==(const AIWorkflow&) const = default;
};

// The agent's report of one workflow step or of the workflow's end: a JSON
// object, then the PNG of its Result.
struct AIWorkflowEvent {
  static constexpr MsgType kType = MsgType::AIWorkflowEvent;

  std::string Kind;
  uint8_t Step = 0;
  uint64_t AtMicros = 0;
  std::string Text;
  int32_t X = 0;
  int32_t Y = 0;
  uint16_t Key = 0;
  uint8_t Modifiers = 0;
  std::string Button;
  bool Failed = false;
  std::optional<AIResult> Result;

  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<AIWorkflowEvent> Decode(const Bytes& payload);
  bool operator==(const AIWorkflowEvent&) const = default;
};

}  // namespace kiv::proto

#endif  // KIV_PROTO_AI_H_
