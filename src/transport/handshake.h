#ifndef KIV_TRANSPORT_HANDSHAKE_H_
#define KIV_TRANSPORT_HANDSHAKE_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "net/conn.h"
#include "proto/message.h"
#include "proto/stream.h"

namespace kiv::transport {

// The largest first frame a viewer may send.
inline constexpr uint32_t kMaxStartupFrame = 16384;

// The one error of a viewer on another protocol version, compared by
// identity: "Please update Kiv Remote on both computers to protocol 48.".
const base::Error& ErrProtocol();

// Reads a connection through the frame layer's reader interface.
class ConnReader final : public proto::Reader {
 public:
  explicit ConnReader(net::Conn& conn) : conn_(conn) {}
  base::Result<size_t> Read(std::span<uint8_t> buffer) override { return conn_.Read(buffer); }

 private:
  net::Conn& conn_;
};

// Writes a connection through the frame layer's writer interface; each
// Write is one Write of the connection.
class ConnWriter final : public proto::Writer {
 public:
  explicit ConnWriter(net::Conn& conn) : conn_(conn) {}
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

 private:
  net::Conn& conn_;
};

// Reads a viewer's first frame: its 6 header bytes first, refusing another
// version byte with ErrProtocol() and a declared length above 16384 with
// "startup message too large", then the whole frame as any message.
base::Result<proto::Message> readHello(proto::Reader& reader);

// Whether a handshake error says the viewer offered application protocols
// and none of them is the agent's.
bool alpnMismatch(const base::Error& err);

}  // namespace kiv::transport

#endif  // KIV_TRANSPORT_HANDSHAKE_H_
