#ifndef KIV_PROTO_TYPES_H_
#define KIV_PROTO_TYPES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::proto {

// The protocol number: the frame's version byte, the number in the ALPN name
// and in the build summary.
inline constexpr uint8_t kProtocolVersion = 48;

// The largest payload any frame may carry (32 MiB).
inline constexpr uint32_t kMaxPayload = 33554432;

// The catalogue: code, name and read limit (the largest payload ReadMsg
// accepts for the type) of every message type. It drives MsgType, the
// limits, the names and the decoder dispatch, in code order.
#define KIV_PROTO_CATALOGUE(X)              \
  X(1, Hello, 16384)                        \
  X(2, VideoConfig, 16384)                  \
  X(3, VideoFrame, 33554432)                \
  X(4, CursorShape, 33554432)               \
  X(5, CursorPos, 25)                       \
  X(6, Key, 6)                              \
  X(7, Text, 4098)                          \
  X(8, Pointer, 19)                         \
  X(9, Wheel, 20)                           \
  X(10, KeyframeReq, 18)                    \
  X(11, Ping, 16)                           \
  X(12, Pong, 16)                           \
  X(13, Status, 65538)                      \
  X(14, InputReset, 0)                      \
  X(15, LockState, 2)                       \
  X(16, InputStatus, 1027)                  \
  X(17, ClipboardState, 1)                  \
  X(18, ClipboardChunk, 32784)              \
  X(19, SecureAttention, 0)                 \
  X(20, CaptureStamp, 16)                   \
  X(21, VideoMode, 11)                      \
  X(22, VideoTelemetry, 2048)               \
  X(23, ShellStart, 4)                      \
  X(24, ShellReady, 2052)                   \
  X(25, ShellInput, 32768)                  \
  X(26, ShellOutput, 32768)                 \
  X(27, ShellResize, 4)                     \
  X(28, ShellClose, 0)                      \
  X(29, ShellExit, 1030)                    \
  X(30, SystemProfile, 65536)               \
  X(31, AdminRights, 0)                     \
  X(32, ScreenList, 215)                    \
  X(33, SelectScreen, 5)                    \
  X(34, SyncOpen, 0)                        \
  X(35, SyncState, 515)                     \
  X(36, SyncOffer, 1070)                    \
  X(37, SyncChunk, 65548)                   \
  X(38, SyncAck, 13)                        \
  X(39, SyncCancel, 4)                      \
  X(40, SyncRemove, 1026)                   \
  X(41, SyncFree, 8)                        \
  X(42, SyncPriority, 1)                    \
  X(43, PointState, 1027)                   \
  X(44, Point, 17)                          \
  X(45, ControlState, 1027)                 \
  X(46, RemoteAction, 1)                    \
  X(47, LockOffer, 1)                       \
  X(48, LockOnEnd, 2)                       \
  X(49, AssistState, 1029)                  \
  X(50, Bubble, 487)                        \
  X(51, BubbleAnswer, 5)                    \
  X(52, Ink, 2066)                          \
  X(53, HeldClick, 20)                      \
  X(54, AIRequest, 25088)                   \
  X(55, AIResult, 8389634)                  \
  X(56, ShellExec, 4096)                    \
  X(57, AIWorkflow, 524288)                 \
  X(58, AIWorkflowEvent, 8593412)           \
  X(59, AIPresentation, 17410)              \
  X(60, AIPresentationResult, 4096)         \
  X(61, ScriptExec, 1573888)                \
  X(62, PostitState, 65536)                 \
  X(63, PostitEdit, 65536)                  \
  X(64, ExactTile, 4194341)                 \
  X(65, ExactClear, 8208)                   \
  X(66, ExactAck, 16)                       \
  X(67, VideoPart, 65560)                   \
  X(68, Recording, 1)

// The type code in a frame's second byte.
enum class MsgType : uint8_t {
#define KIV_PROTO_ENUM(code, name, limit) name = code,
  KIV_PROTO_CATALOGUE(KIV_PROTO_ENUM)
#undef KIV_PROTO_ENUM
};

// The highest type code.
inline constexpr uint8_t kMaxMsgType = 68;

// The read limit of a known type; 0 for a code outside the catalogue.
constexpr uint32_t ReadLimit(MsgType type) {
  switch (type) {
#define KIV_PROTO_LIMIT(code, name, limit) \
  case MsgType::name:                      \
    return limit;
    KIV_PROTO_CATALOGUE(KIV_PROTO_LIMIT)
#undef KIV_PROTO_LIMIT
  }
  return 0;
}

// The record name of a type, such as "Hello", for log and error texts;
// "unknown" for a code outside the catalogue.
std::string_view MsgTypeName(MsgType type);

// The kind of session a channel belongs to.
enum class SessionKind : uint8_t { Screen = 0, Shell = 1, Still = 2 };

// What a channel carries.
enum class ChannelRole : uint8_t { Video = 1, Control = 2, Sync = 3 };

// A video codec.
enum class Codec : uint8_t { AV1 = 1, HEVC = 2, H264 = 3 };

// The bitrate a viewer asks for.
enum class BitrateLevel : uint8_t { High = 0, Medium = 1, Low = 2 };

// "av1", "hevc", "h264", or "unknown(N)".
std::string String(Codec codec);

// "Medium", "Low", and "High" for every other value.
std::string String(BitrateLevel level);

// Plain text: valid UTF-8 without any character below U+0020 and without
// U+007F. The empty text passes.
bool validHelloText(std::string_view text);

}  // namespace kiv::proto

#endif  // KIV_PROTO_TYPES_H_
