/*
 * Clipboard messages and their reassembly. ClipboardChunk::Validate guards both encoding and
 * decoding. ClipboardTransfer::Add joins validated pieces in order under a rising TransferID, and
 * checks the finished text with ValidateClipboardText.
 */
#include "proto/clipboard.h"

#include "base/utf8.h"
#include "proto/wire.h"

namespace kiv::proto {

base::Error ClipboardState::encodePayload(std::vector<uint8_t>& out) const {
  return wire::Encode(*this, out);
}

base::Result<ClipboardState> ClipboardState::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid clipboard state");
  return wire::DecodeAs<ClipboardState>(payload, invalid, invalid);
}

static_assert(wire::FixedSize<ClipboardState>() == ReadLimit(MsgType::ClipboardState));

base::Error ClipboardChunk::Validate() const {
  // Offset <= Total is tested before Total - Offset, so the subtraction cannot wrap; Data may be
  // empty only when Total is 0.
  const bool valid = TransferID != 0 && Total <= kMaxClipboardText &&
                     Data.size() <= kMaxClipboardPiece && Offset <= Total &&
                     Data.size() <= Total - Offset && (!Data.empty() || Total == 0);
  if (!valid) return base::Error("proto: invalid clipboard piece");
  return base::Error();
}

base::Error ClipboardChunk::encodePayload(std::vector<uint8_t>& out) const {
  KIV_RETURN_IF_ERROR(Validate());
  return wire::Encode(*this, out);
}

base::Result<ClipboardChunk> ClipboardChunk::Decode(const Bytes& payload) {
  const base::Error tooShort("proto: short clipboard piece");
  KIV_ASSIGN_OR_RETURN(ClipboardChunk piece,
                       wire::DecodeAs<ClipboardChunk>(payload, tooShort, tooShort));
  KIV_RETURN_IF_ERROR(piece.Validate());
  return piece;
}

static_assert(wire::HeaderSize<ClipboardChunk>() + kMaxClipboardPiece ==
              ReadLimit(MsgType::ClipboardChunk));

base::Error ValidateClipboardText(std::string_view text) {
  if (text.size() > kMaxClipboardText || !base::utf8::Valid(text) ||
      text.find('\0') != std::string_view::npos) {
    return base::Error("proto: invalid clipboard text (UTF-8, no NUL, maximum 1 MiB)");
  }
  return base::Error();
}

// lastID is kept, so a dropped transfer's ID stays stale.
ClipboardAdd ClipboardTransfer::Fail(const char* text) {
  buffer.clear();
  active = false;
  return {"", false, base::Error(text)};
}

ClipboardAdd ClipboardTransfer::Add(const ClipboardChunk& piece) {
  // A set Error tests true, so any invalid piece fails before it can affect lastID.
  if (piece.Validate()) return Fail("proto: invalid clipboard piece");
  if (piece.Offset == 0) {
    // A new transfer needs an ID above the last one started, so a repeat or an older ID is
    // refused.
    if (lastID >= piece.TransferID) return Fail("proto: stale clipboard transfer");
    lastID = piece.TransferID;
    total = piece.Total;
    buffer.clear();
    buffer.reserve(piece.Total);
    active = true;
  }
  // A piece that continues a transfer must repeat its ID and Total and start exactly where the
  // collected bytes end.
  if (!active || piece.TransferID != lastID || piece.Total != total ||
      piece.Offset != buffer.size()) {
    return Fail("proto: out-of-order clipboard piece");
  }
  buffer.append(piece.Data.text());
  // Still incomplete: the default ClipboardAdd has empty text, complete false and no error.
  if (buffer.size() < total) return {};
  std::string text = std::move(buffer);
  buffer.clear();
  active = false;
  // The text is returned even when it breaks the text rule; only complete tells the two cases
  // apart.
  base::Error err = ValidateClipboardText(text);
  const bool complete = !err;
  return {std::move(text), complete, std::move(err)};
}

}  // namespace kiv::proto
