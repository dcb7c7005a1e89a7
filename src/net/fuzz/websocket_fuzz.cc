// libFuzzer target: the relay's WebSocket client reading a server it cannot
// trust. The input is what the server sends, the upgrade answer and then
// frames; "{accept}" in it stands for the Sec-WebSocket-Accept of the key
// the client sent, so that inputs get past the upgrade. The first byte picks
// the read limit (none, or the relay data connections' 32768). It must never
// crash, hang, read out of bounds or allocate beyond a frame's worth.

#include <openssl/sha.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/conn.h"
#include "net/crypto.h"
#include "net/websocket.h"

namespace {

std::string AcceptOf(const std::string& request) {
  const std::string field = "Sec-WebSocket-Key: ";
  const size_t at = request.find(field);
  if (at == std::string::npos) return "";
  const size_t start = at + field.size();
  const std::string key = request.substr(start, request.find("\r\n", start) - start);
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
  return kiv::net::Base64Encode(digest);
}

// The server's end as the client sees it: writes are taken whole, reads
// give the input and then the end of the stream.
class ScriptedConn final : public kiv::net::Conn {
 public:
  explicit ScriptedConn(std::string input) : input_(std::move(input)) {}

  kiv::base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!prepared_) {
      prepared_ = true;
      const size_t at = input_.find("{accept}");
      if (at != std::string::npos) input_.replace(at, 8, AcceptOf(request_));
    }
    if (buf.empty()) return size_t{0};
    if (offset_ == input_.size()) return kiv::base::ErrEOF();
    // Small reads find the faults of bytes that arrive in pieces.
    const size_t n = std::min({buf.size(), input_.size() - offset_, size_t{1} + (offset_ % 997)});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buf.begin());
    offset_ += n;
    return n;
  }
  kiv::base::Error Write(std::span<const uint8_t> data) override {
    if (!prepared_) request_.append(data.begin(), data.end());
    return {};
  }
  kiv::base::Error Close() override { return {}; }
  kiv::base::Error SetReadDeadline(kiv::net::Deadline) override { return {}; }
  kiv::base::Error SetWriteDeadline(kiv::net::Deadline) override { return {}; }
  std::string LocalAddr() const override { return "client"; }
  std::string RemoteAddr() const override { return "server"; }

 private:
  std::string input_;
  std::string request_;
  size_t offset_ = 0;
  bool prepared_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto conn = std::make_shared<ScriptedConn>(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  kiv::net::WebSocketOptions options;
  options.host = "relay.example:443";
  options.subprotocols = {"kiv-relay/2"};
  auto ws = kiv::net::WebSocket::Handshake(conn, options);
  if (!ws.ok()) return 0;
  if (data[0] & 1) (*ws)->SetReadLimit(32768);
  for (;;) {
    auto message = (*ws)->ReadMessage();
    if (!message.ok()) break;
    if ((data[0] & 1) && message->data.size() > 32768) __builtin_trap();
  }
  return 0;
}
