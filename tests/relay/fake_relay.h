#ifndef KIV_TESTS_RELAY_FAKE_RELAY_H_
#define KIV_TESTS_RELAY_FAKE_RELAY_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/queue.h"
#include "base/sync.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "net/x509.h"
#include "relay/endpoint.h"

namespace kiv::relaytest {

// What the fake relay does after the agent's hello.
enum class Challenge {
  kNormal,       // a 32-byte nonce, then the reply to a good proof
  kOkFirst,      // an "ok" instead of the challenge
  kShortNonce,   // a nonce of 31 bytes
  kErrorFirst,   // the refusal {"type":"error","code":"busy","retry_after":5}
  kSilent,       // nothing at all
  kCloseAfterHello,
};

// How the fake relay behaves for the connections that come after these
// options were set.
struct FakeRelayOptions {
  // Answer to the upgrade: 101, or another status such as 403 "Forbidden".
  int status = 101;
  std::string reason = "Switching Protocols";
  // Named in the answer; empty names none.
  std::string subprotocol = "kiv-relay/2";
  Challenge challenge = Challenge::kNormal;
  // The login reply's fingerprint; empty: the fingerprint of the hello's key.
  std::string fingerprint;
  // A whole JSON reply replacing the "ok" of a good proof.
  std::string reply;
  std::string groupID = "group-1";
  int64_t generation = 1;
  std::vector<std::string> members = {"ann@example.com"};
  std::string kivID;
};

// A self-signed relay certificate valid in the window given.
net::TlsCertificate RelayCertificate(net::WallTime notBefore, net::WallTime notAfter);

// The pin of a certificate: hex SHA-256 of the leaf's DER.
std::string PinOf(const net::TlsCertificate& cert);

// The relay's side of one logged-in agent connection. Any thread.
class RelayConn {
 public:
  explicit RelayConn(std::shared_ptr<net::Conn> conn, std::string hello);
  RelayConn(const RelayConn&) = delete;
  RelayConn& operator=(const RelayConn&) = delete;

  // The hello's JSON exactly as the agent sent it.
  const std::string& hello() const { return hello_; }

  base::Error SendText(std::string_view text);
  base::Error SendBinary(std::string_view data);
  base::Error Ping(std::string_view payload);
  base::Error SendClose(int code);
  // Drops the connection without a close frame.
  void Close();

  // The next text message of the agent, or none after timeout.
  std::optional<std::string> NextText(std::chrono::milliseconds timeout);
  // The payload of the next pong of the agent.
  std::optional<std::string> NextPong(std::chrono::milliseconds timeout);
  // Waits until the agent's side has ended the connection.
  bool WaitEnded(std::chrono::milliseconds timeout);

  // Reads the agent's frames until the connection ends (the relay's task).
  void Pump();

 private:
  base::Error WriteFrame(uint8_t opcode, std::string_view payload);

  std::shared_ptr<net::Conn> conn_;
  std::string hello_;
  std::mutex writeMu_;
  base::Queue<std::string> texts_{1024};
  base::Queue<std::string> pongs_{1024};
  base::Event ended_;
};

// A relay server on 127.0.0.1 over TLS 1.3 with a certificate whose pin the
// test knows: it upgrades "/relay/v1", runs the login (recording each hello's
// exact bytes, checking the proof against the hello's key) and hands each
// logged-in connection to the test. Misbehaves as its options say.
class FakeRelay {
 public:
  // A fresh certificate valid from an hour ago for a day when none is given.
  explicit FakeRelay(FakeRelayOptions options = {}, std::optional<net::TlsCertificate> certificate = std::nullopt);
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;
  ~FakeRelay();

  // Host 127.0.0.1, the port and the certificate's pin.
  relay::Endpoint endpoint() const;

  void SetOptions(FakeRelayOptions options);

  // The next connection that got the "ok" of a good proof.
  std::shared_ptr<RelayConn> NextLogin(std::chrono::milliseconds timeout);

  // Every hello received, in order, as sent.
  std::vector<std::string> Hellos() const;
  // TCP connections accepted so far.
  int Connections() const;

 private:
  void AcceptLoop();
  void Serve(std::shared_ptr<net::Conn> tcp);

  net::TlsCertificate certificate_;
  std::unique_ptr<net::TcpListener> listener_;
  mutable std::mutex mu_;
  FakeRelayOptions options_;
  std::vector<std::string> hellos_;
  int connections_ = 0;
  std::vector<std::shared_ptr<net::Conn>> open_;
  base::Queue<std::shared_ptr<RelayConn>> logins_{64};
  base::TaskGroup tasks_;
};

}  // namespace kiv::relaytest

#endif  // KIV_TESTS_RELAY_FAKE_RELAY_H_
