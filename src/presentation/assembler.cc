/*
 * Joins the chunks of one packet. The first chunk with More set fixes a header and starts the byte
 * buffer. Later chunks must match that header and are appended, and the chunk without More returns
 * all the bytes and clears the state. A lone chunk passes straight through.
 */
#include "presentation/assembler.h"

#include "base/error.h"

namespace kiv::presentation {

base::Result<std::optional<proto::Bytes>> PacketAssembler::Add(const proto::AIPresentation& chunk) {
  if (data_.empty()) {
    // No assembly is running and this chunk is the whole packet, so its own data is returned.
    if (!chunk.More) return std::optional<proto::Bytes>(chunk.Data);
    header_ = chunk;
    header_.Data = proto::Bytes();
    data_.assign(chunk.Data.begin(), chunk.Data.end());
    return std::optional<proto::Bytes>();
  }
  // Checked before any byte is appended, so a refused chunk leaves the buffer and header
  // untouched.
  if (!agrees(chunk)) return base::Error("chunks of one packet or picture disagree");
  const std::size_t total = data_.size() + chunk.Data.size();
  // A packet may reach the limit exactly only on its last chunk: at 16 MiB with More still set, no
  // further byte could fit.
  if (total > kPacketBytes || (total == kPacketBytes && chunk.More)) {
    return base::Error("a packet or picture exceeds the presentation size limit");
  }
  data_.insert(data_.end(), chunk.Data.begin(), chunk.Data.end());
  if (chunk.More) return std::optional<proto::Bytes>();
  proto::Bytes joined = proto::Bytes::From(std::move(data_));
  Reset();
  return std::optional<proto::Bytes>(std::move(joined));
}

void PacketAssembler::Reset() {
  header_ = proto::AIPresentation();
  data_ = std::vector<uint8_t>();
}

bool PacketAssembler::agrees(const proto::AIPresentation& chunk) const {
  return chunk.Operation == header_.Operation && chunk.ID == header_.ID &&
         chunk.Generation == header_.Generation && chunk.AtMicros == header_.AtMicros &&
         chunk.Keyframe == header_.Keyframe && chunk.Preroll == header_.Preroll && chunk.Name == header_.Name &&
         chunk.Screen == header_.Screen && chunk.Fullscreen == header_.Fullscreen;
}

}  // namespace kiv::presentation
