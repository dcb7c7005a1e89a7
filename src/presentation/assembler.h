#ifndef KIV_PRESENTATION_ASSEMBLER_H_
#define KIV_PRESENTATION_ASSEMBLER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "proto/bytes.h"
#include "proto/presentation.h"

namespace kiv::presentation {

// A joined packet or picture holds at most this many bytes.
inline constexpr std::size_t kPacketBytes = 16 * 1024 * 1024;

// Joins the chunks of one picture: every chunk but the last has More set.
// A plain value owned by one show loop; the default value is empty.
class PacketAssembler {
 public:
  // Adds one chunk. The whole data once the last chunk has come, none while
  // more are due. A chunk that disagrees with the first chunk's header, or
  // that would pass the size limit, is an error and leaves the state as it
  // was; the caller then ends the presentation.
  base::Result<std::optional<proto::Bytes>> Add(const proto::AIPresentation& chunk);

  // Forgets the packet being joined.
  void Reset();

 private:
  bool agrees(const proto::AIPresentation& chunk) const;

  proto::AIPresentation header_;  // the first chunk, without its data
  std::vector<uint8_t> data_;     // an assembly runs while this is not empty
};

}  // namespace kiv::presentation

#endif  // KIV_PRESENTATION_ASSEMBLER_H_
