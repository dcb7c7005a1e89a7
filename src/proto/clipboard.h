#ifndef KIV_PROTO_CLIPBOARD_H_
#define KIV_PROTO_CLIPBOARD_H_

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "proto/bytes.h"
#include "proto/types.h"

namespace kiv::proto {

// The largest clipboard text (1 MiB) and the largest piece of one.
inline constexpr uint32_t kMaxClipboardText = 1048576;
inline constexpr uint32_t kMaxClipboardPiece = 32768;

// Switches clipboard sharing: asked for by the viewer, granted by the agent.
struct ClipboardState {
  static constexpr MsgType kType = MsgType::ClipboardState;

  bool Enabled = false;

  static constexpr auto fields() { return std::tuple{&ClipboardState::Enabled}; }
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  static base::Result<ClipboardState> Decode(const Bytes& payload);
  bool operator==(const ClipboardState&) const = default;
};

// One piece of a clipboard text: Data goes at Offset of a text of Total
// bytes.
struct ClipboardChunk {
  static constexpr MsgType kType = MsgType::ClipboardChunk;

  uint64_t TransferID = 0;
  uint32_t Total = 0;
  uint32_t Offset = 0;
  Bytes Data;

  static constexpr auto fields() {
    return std::tuple{&ClipboardChunk::TransferID, &ClipboardChunk::Total,
                      &ClipboardChunk::Offset, &ClipboardChunk::Data};
  }
  // The piece rule: "proto: invalid clipboard piece" when it is broken.
  base::Error Validate() const;
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeClipboardChunk: the data refers into the payload.
  static base::Result<ClipboardChunk> Decode(const Bytes& payload);
  bool operator==(const ClipboardChunk&) const = default;
};

// At most 1 MiB of valid UTF-8 without NUL, else "proto: invalid clipboard
// text (UTF-8, no NUL, maximum 1 MiB)".
base::Error ValidateClipboardText(std::string_view text);

// What Add of a ClipboardTransfer gives back.
struct ClipboardAdd {
  std::string text;
  bool complete = false;
  base::Error err;
};

// Puts received pieces together into texts. Belongs to the one task that
// reads the channel; no lock.
class ClipboardTransfer {
 public:
  // Takes one piece. Returns the text with complete true when it finished a
  // valid text; the text, complete false and the text rule's error when it
  // finished an invalid one; an empty text and no error while more is
  // expected; or an error for a piece that does not fit, which drops what was
  // collected.
  ClipboardAdd Add(const ClipboardChunk& piece);

 private:
  ClipboardAdd Fail(const char* text);

  uint64_t lastID = 0;
  uint32_t total = 0;
  std::string buffer;
  bool active = false;
};

}  // namespace kiv::proto

#endif  // KIV_PROTO_CLIPBOARD_H_
