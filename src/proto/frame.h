#ifndef KIV_PROTO_FRAME_H_
#define KIV_PROTO_FRAME_H_

#include "base/result.h"
#include "proto/message.h"
#include "proto/stream.h"

namespace kiv::proto {

// The frame header: version, type, 32-bit big-endian payload length.
inline constexpr size_t kHeaderSize = 6;

// Writes one whole frame with a single Write call: the record's checks
// first, then the 32 MiB bound, then the frame. A write that takes part of
// the frame without an error gives "short write". Keeps no state; the caller
// serialises writers of one stream.
base::Error WriteMsg(Writer& writer, const Message& message);

// Reads exactly one frame and decodes it. The header is checked (version,
// type, 32 MiB bound, the type's read limit) before the payload buffer is
// allocated. After an error the stream is out of step and must not be read
// again.
base::Result<Message> ReadMsg(Reader& reader);

}  // namespace kiv::proto

#endif  // KIV_PROTO_FRAME_H_
