#include "transport/handshake.h"

#include <algorithm>
#include <array>
#include <string>

#include "fmt/format.h"
#include "net/tls.h"
#include "proto/frame.h"
#include "proto/types.h"

namespace kiv::transport {
namespace {

// Gives back the header bytes already taken, then reads the stream beneath.
class PrefixReader final : public proto::Reader {
 public:
  PrefixReader(std::span<const uint8_t> prefix, proto::Reader& rest) : prefix_(prefix), rest_(rest) {}

  base::Result<size_t> Read(std::span<uint8_t> buffer) override {
    if (prefix_.empty()) return rest_.Read(buffer);
    const size_t n = std::min(buffer.size(), prefix_.size());
    std::copy_n(prefix_.begin(), n, buffer.begin());
    prefix_ = prefix_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> prefix_;
  proto::Reader& rest_;
};

}  // namespace

const base::Error& ErrProtocol() {
  static const base::Error& err = *new base::Error(base::Error::Sentinel(fmt::format(
      "Please update Kiv Remote on both computers to protocol {}.", proto::kProtocolVersion)));
  return err;
}

base::Result<size_t> ConnWriter::Write(std::span<const uint8_t> data) {
  KIV_RETURN_IF_ERROR(conn_.Write(data));
  return data.size();
}

base::Result<proto::Message> readHello(proto::Reader& reader) {
  std::array<uint8_t, proto::kHeaderSize> header{};
  KIV_RETURN_IF_ERROR(proto::ReadFull(reader, header));
  if (header[0] != proto::kProtocolVersion) return ErrProtocol();
  const uint32_t length = (uint32_t{header[2]} << 24) | (uint32_t{header[3]} << 16) |
                          (uint32_t{header[4]} << 8) | uint32_t{header[5]};
  if (length > kMaxStartupFrame) return base::Error("startup message too large");
  PrefixReader whole(header, reader);
  return proto::ReadMsg(whole);
}

bool alpnMismatch(const base::Error& err) { return err.Is(net::ErrNoApplicationProtocol()); }

}  // namespace kiv::transport
