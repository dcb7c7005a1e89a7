#ifndef KIV_TESTS_VIEWER_VIEWER_H_
#define KIV_TESTS_VIEWER_VIEWER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/conn.h"
#include "net/tls.h"
#include "net/x509.h"
#include "proto/message.h"

namespace kiv::testviewer {

// The session protocol's ALPN name, "kiv-remote/48".
std::string SessionALPN();

// How a test viewer connects.
struct Options {
  // Offered in this order; empty offers no ALPN at all.
  std::vector<std::string> alpn = {SessionALPN()};
  // Presented when the agent asks for a certificate.
  std::optional<net::TlsCertificate> certificate;
  // Judges the agent's chain; null accepts any agent.
  net::PeerCheck verifyAgent;
  // Skips TLS: frames go over the connection as it is.
  bool plaintext = false;
};

// A viewer's end of one channel: TLS 1.3 (or plain) over any Conn, frames
// written and read with the frame layer. One reader and one writer at a
// time.
class Viewer {
 public:
  // Connects to a "host:port" over TCP and runs the TLS handshake.
  static base::Result<std::unique_ptr<Viewer>> Dial(const std::string& address, const Options& options = {});
  // Runs the TLS handshake (unless plaintext) over conn.
  static base::Result<std::unique_ptr<Viewer>> Over(std::shared_ptr<net::Conn> conn,
                                                    const Options& options = {});
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Writes one message as one frame.
  base::Error Send(const proto::Message& message);
  // Writes bytes as they stand, for frames the frame layer would refuse.
  base::Error SendRaw(std::span<const uint8_t> bytes);
  // Reads one message, waiting at most timeout.
  base::Result<proto::Message> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads the agent's answer to a Hello: its Hello (stored in agentHello
  // when not null) and then a Status; a Status alone when the agent refused
  // before answering with its Hello.
  base::Result<proto::Status> ReadAnswer(proto::Hello* agentHello = nullptr,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads one Status.
  base::Result<proto::Status> ReadStatus(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the agent ends the connection within timeout: reads and drops
  // anything that still comes until the end of the stream or an error
  // other than the time-out.
  bool ClosedWithin(std::chrono::milliseconds timeout);

  // The TLS connection, or the plain one.
  net::Conn& Conn() { return *conn_; }
  // The TLS connection; null for a plaintext viewer.
  net::TlsConn* Tls() { return tls_; }
  base::Error Close() { return conn_->Close(); }

 private:
  Viewer(std::shared_ptr<net::Conn> conn, net::TlsConn* tls) : conn_(std::move(conn)), tls_(tls) {}

  std::shared_ptr<net::Conn> conn_;
  net::TlsConn* tls_;
};

// A session ID whose bytes are all n.
proto::SessionID IDOf(uint8_t n);

// A screen-session Hello for role with H.264 and the test viewer's names.
proto::Hello ScreenHello(const proto::SessionID& id, proto::ChannelRole role);

// A still-session Hello for role with the test viewer's names.
proto::Hello StillHello(const proto::SessionID& id, proto::ChannelRole role);

// A whole frame of type with payload as it stands.
std::vector<uint8_t> Frame(proto::MsgType type, std::span<const uint8_t> payload,
                           uint8_t version = proto::kProtocolVersion);

// The frame of hello with its kind byte replaced by kind, which may be one
// the frame layer refuses.
std::vector<uint8_t> HelloFrameWithKind(const proto::Hello& hello, uint8_t kind);

}  // namespace kiv::testviewer

#endif  // KIV_TESTS_VIEWER_VIEWER_H_
