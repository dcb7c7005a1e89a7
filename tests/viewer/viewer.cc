/*
 * Test client for the session protocol, used to drive an agent and to send it well-formed or
 * deliberately bad frames. Dial opens a TCP connection and passes it to Over, which either keeps
 * it as it is (plaintext) or runs a TLS client handshake over it. Send and Read use the frame
 * layer through small Reader and Writer adapters over the shared connection. ReadStatus and
 * ReadAnswer build on Read and check which message type arrives. The free helpers build Hellos and
 * hand-made frames for SendRaw.
 */
#include "viewer/viewer.h"

#include <utility>

#include "base/error.h"
#include "net/tcp.h"
#include "proto/frame.h"
#include "proto/stream.h"

namespace kiv::testviewer {
namespace {

// Borrows the connection by reference, so it must not outlive the Viewer; it is only created on
// the stack inside one call.
class Reader final : public proto::Reader {
 public:
  explicit Reader(net::Conn& conn) : conn_(conn) {}
  base::Result<size_t> Read(std::span<uint8_t> buffer) override { return conn_.Read(buffer); }

 private:
  net::Conn& conn_;
};

class Writer final : public proto::Writer {
 public:
  explicit Writer(net::Conn& conn) : conn_(conn) {}
  // conn_.Write reports only an error, so on success the whole span counts as written.
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    KIV_RETURN_IF_ERROR(conn_.Write(data));
    return data.size();
  }

 private:
  net::Conn& conn_;
};

}  // namespace

std::string SessionALPN() { return "kiv-remote/" + std::to_string(proto::kProtocolVersion); }

base::Result<std::unique_ptr<Viewer>> Viewer::Dial(const std::string& address, const Options& options) {
  KIV_ASSIGN_OR_RETURN(std::unique_ptr<net::TcpConn> tcp,
                       net::DialTcp(address, net::After(std::chrono::seconds(5))));
  // Converted to shared_ptr because the TLS connection built in Over shares the underlying
  // connection.
  return Over(std::shared_ptr<net::Conn>(std::move(tcp)), options);
}

base::Result<std::unique_ptr<Viewer>> Viewer::Over(std::shared_ptr<net::Conn> conn, const Options& options) {
  if (options.plaintext) return std::unique_ptr<Viewer>(new Viewer(std::move(conn), nullptr));
  net::TlsClientConfig config;
  config.alpn = options.alpn;
  config.certificate = options.certificate;
  // With no verifyAgent, the check returns an empty Error, so any certificate chain is accepted.
  config.verifyPeer = options.verifyAgent ? options.verifyAgent
                                          : [](const std::vector<net::Certificate>&) { return base::Error(); };
  std::shared_ptr<net::TlsConn> tls = net::TlsConn::Client(conn, config);
  // Bounds only the handshake to five seconds; the zero Deadline afterwards clears it, so later
  // writes are not cut off.
  KIV_RETURN_IF_ERROR(tls->SetDeadline(net::After(std::chrono::seconds(5))));
  KIV_RETURN_IF_ERROR(tls->Handshake());
  KIV_RETURN_IF_ERROR(tls->SetDeadline(net::Deadline{}));
  // Taken before tls is moved into conn_, which keeps the object alive, so Tls() stays valid as
  // long as the Viewer.
  net::TlsConn* raw = tls.get();
  return std::unique_ptr<Viewer>(new Viewer(std::move(tls), raw));
}

base::Error Viewer::Send(const proto::Message& message) {
  Writer writer(*conn_);
  return proto::WriteMsg(writer, message);
}

base::Error Viewer::SendRaw(std::span<const uint8_t> bytes) { return conn_->Write(bytes); }

base::Result<proto::Message> Viewer::Read(std::chrono::milliseconds timeout) {
  // One deadline covers the whole message, even if ReadMsg needs several reads to collect it.
  KIV_RETURN_IF_ERROR(conn_->SetReadDeadline(net::After(timeout)));
  Reader reader(*conn_);
  return proto::ReadMsg(reader);
}

base::Result<proto::Status> Viewer::ReadStatus(std::chrono::milliseconds timeout) {
  KIV_ASSIGN_OR_RETURN(proto::Message message, Read(timeout));
  if (const auto* status = message.As<proto::Status>()) return *status;
  return base::Error("test viewer: expected a Status, got " + std::string(proto::MsgTypeName(message.Type())));
}

base::Result<proto::Status> Viewer::ReadAnswer(proto::Hello* agentHello, std::chrono::milliseconds timeout) {
  KIV_ASSIGN_OR_RETURN(proto::Message message, Read(timeout));
  // A Status arriving first means the agent refused before sending its Hello.
  if (const auto* status = message.As<proto::Status>()) return *status;
  const auto* hello = message.As<proto::Hello>();
  if (!hello) {
    return base::Error("test viewer: expected a Hello, got " + std::string(proto::MsgTypeName(message.Type())));
  }
  if (agentHello) *agentHello = *hello;
  // This read gets a fresh deadline, so the whole answer may take up to twice the timeout.
  return ReadStatus(timeout);
}

bool Viewer::ClosedWithin(std::chrono::milliseconds timeout) {
  (void)conn_->SetReadDeadline(net::After(timeout));
  std::vector<uint8_t> buffer(4096);
  for (;;) {
    base::Result<size_t> n = conn_->Read(buffer);
    // Data that still arrives is dropped; any error other than the time-out counts as closed.
    if (n.ok()) continue;
    return !n.error().Is(base::ErrTimeout());
  }
}

// IDOf(7) fills every byte with 7, so different n values give different IDs.
proto::SessionID IDOf(uint8_t n) {
  proto::SessionID id;
  id.fill(n);
  return id;
}

proto::Hello ScreenHello(const proto::SessionID& id, proto::ChannelRole role) {
  proto::Hello hello;
  hello.Kind = proto::SessionKind::Screen;
  hello.SessionID = id;
  hello.Role = role;
  hello.Codecs = {proto::Codec::H264};
  hello.Hostname = "viewer-host";
  hello.Username = "viewer";
  return hello;
}

proto::Hello StillHello(const proto::SessionID& id, proto::ChannelRole role) {
  proto::Hello hello = ScreenHello(id, role);
  hello.Kind = proto::SessionKind::Still;
  hello.Codecs.clear();
  return hello;
}

// Writes a version byte, a type byte and the payload length as four big-endian bytes, then the
// payload; for example, 300 bytes gives 00 00 01 2C.
std::vector<uint8_t> Frame(proto::MsgType type, std::span<const uint8_t> payload, uint8_t version) {
  const auto size = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> frame;
  frame.reserve(proto::kHeaderSize + payload.size());
  frame.push_back(version);
  frame.push_back(static_cast<uint8_t>(type));
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(size >> shift));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::vector<uint8_t> HelloFrameWithKind(const proto::Hello& hello, uint8_t kind) {
  // value() assumes the Hello encodes without error.
  std::vector<uint8_t> payload = proto::EncodePayload(hello).value();
  // The kind is the last field on the wire.
  payload.back() = kind;
  return Frame(proto::MsgType::Hello, payload);
}

}  // namespace kiv::testviewer
