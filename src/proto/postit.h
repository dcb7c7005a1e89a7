#ifndef KIV_PROTO_POSTIT_H_
#define KIV_PROTO_POSTIT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "proto/bytes.h"
#include "proto/types.h"

namespace kiv::proto {

// The last edit of the post-it note.
struct PostitEdited {
  int64_t At = 0;  // milliseconds since 1970-01-01 UTC
  std::string Who;
  bool Remote = false;
  bool operator==(const PostitEdited&) const = default;
};

// The shared note as one viewer sees it; JSON.
struct PostitState {
  static constexpr MsgType kType = MsgType::PostitState;

  std::string Text;
  uint64_t Version = 0;
  std::optional<PostitEdited> Edited;
  bool Pinned = false;
  bool Shown = false;
  bool Writable = false;
  uint32_t Reply = 0;
  std::string Error;
  bool Stale = false;

  // The note's rules; "proto: invalid post-it" when one is broken. The
  // post-it store checks a note read from its file with it too.
  base::Error Validate() const;
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodePostit for type 62.
  static base::Result<PostitState> Decode(const Bytes& payload);
  bool operator==(const PostitState&) const = default;
};

// A viewer's change of the note; JSON.
struct PostitEdit {
  static constexpr MsgType kType = MsgType::PostitEdit;

  uint32_t ID = 0;
  std::string Op;
  uint64_t Base = 0;
  std::string Text;
  bool Shown = false;

  // "proto: invalid post-it edit" when a rule is broken.
  base::Error Check() const;
  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodePostit for type 63.
  static base::Result<PostitEdit> Decode(const Bytes& payload);
  bool operator==(const PostitEdit&) const = default;
};

// Valid UTF-8 of at most 4000 characters, no character below U+0020 but tab
// and line feed, and no U+007F.
bool ValidPostitText(std::string_view text);

// An editor's name: 1..256 bytes of valid UTF-8 without NUL, CR or LF.
bool validPostitName(std::string_view name);

}  // namespace kiv::proto

#endif  // KIV_PROTO_POSTIT_H_
