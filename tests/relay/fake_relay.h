#ifndef KIV_TESTS_RELAY_FAKE_RELAY_H_
#define KIV_TESTS_RELAY_FAKE_RELAY_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/sync.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "net/websocket.h"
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
  // The group's CA certificates (DER) in the login reply.
  std::vector<net::Bytes> cas;
  std::string kivID;
  // Data connections (role "agent_data"): a whole JSON reply replacing the
  // "ok", and the message sent after it; an empty ready sends nothing.
  std::string dataReply;
  std::string ready = R"({"type":"ready"})";
  // AI grant renewals (role "agent_ai_grant"): the reply to a good proof,
  // made from the hello as sent; absent, the "ok".
  std::function<std::string(const std::string& hello)> grantReply;
  // Runs on the relay's task with the hello of each connection that proved
  // its key, before the reply: what a test does here happens while the
  // agent waits for the reply.
  std::function<void(const std::string& hello)> beforeReply;
  // When given, the reply to a good login proof waits until it is set.
  std::shared_ptr<base::Event> holdLogin;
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
  // Ends the viewer's end of Join and waits for its tasks.
  ~RelayConn();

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
  // The next binary message of the agent, unless Join forwards them.
  std::optional<std::string> NextBinary(std::chrono::milliseconds timeout);
  // The code of the agent's close frame, once it came.
  std::optional<int> NextClose(std::chrono::milliseconds timeout);
  // A value of the hello's JSON: "channel", "attempt", "session" and the like.
  std::string HelloValue(const std::string& key) const;

  // Joins this data connection to a viewer, as the relay does: the result
  // is the viewer's end of a byte stream whose bytes reach the agent in
  // binary messages of at most 32768 bytes, and whose end is a close 1000.
  // The agent's binary messages come out of it, and the agent's end of the
  // connection ends it. Call once, before the agent sends data.
  std::shared_ptr<net::Conn> Join();
  // Waits until the agent's side has ended the connection.
  bool WaitEnded(std::chrono::milliseconds timeout);

  // Reads the agent's frames until the connection ends (the relay's task).
  void Pump();

 private:
  base::Error WriteFrame(uint8_t opcode, std::string_view payload);
  base::Error Deliver(std::string& payload);
  void ForwardQueuedLocked();

  std::shared_ptr<net::Conn> conn_;
  std::string hello_;
  std::mutex writeMu_;
  base::Queue<std::string> texts_{1024};
  base::Queue<std::string> pongs_{1024};
  base::Queue<std::string> binaries_{1024};
  base::Queue<int> closes_{4};
  base::Event ended_;
  // Ends with Close: a pump waiting for a slow viewer gives up.
  base::Context stop_;
  base::CancelFunc cancel_;
  std::shared_ptr<net::Conn> relayEnd_;  // the relay's end of Join's stream
  // The same end for the pump's forwarding, under a lock of its own: a
  // forward blocked on a slow viewer must not hold up Close.
  std::mutex joinMu_;
  std::shared_ptr<net::Conn> joined_;
  bool pumpEnded_ = false;
  base::TaskGroup tasks_;
};

// A client WebSocket joined in-process to a relay's side, for tests of what
// runs over one data connection. Both ends stop with the pair; a test that
// moves agent out owns that end alone.
class WebSocketPair {
 public:
  WebSocketPair();
  WebSocketPair(const WebSocketPair&) = delete;
  WebSocketPair& operator=(const WebSocketPair&) = delete;
  ~WebSocketPair();

  std::shared_ptr<net::WebSocket> agent;
  std::shared_ptr<RelayConn> relay;

 private:
  base::TaskGroup tasks_;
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
  // The next data connection (role "agent_data") that got its reply.
  std::shared_ptr<RelayConn> NextData(std::chrono::milliseconds timeout);

  // Every hello received, in order, as sent.
  std::vector<std::string> Hellos() const;
  // Waits until count hellos have come; false after timeout.
  bool WaitHellos(size_t count, std::chrono::milliseconds timeout) const;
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
  mutable std::condition_variable helloCame_;
  int connections_ = 0;
  std::vector<std::shared_ptr<net::Conn>> open_;
  std::vector<std::weak_ptr<RelayConn>> sides_;
  base::Queue<std::shared_ptr<RelayConn>> logins_{64};
  base::Queue<std::shared_ptr<RelayConn>> data_{64};
  // Set when the relay goes: a held login waits no longer.
  base::Event closing_;
  base::TaskGroup tasks_;
};

}  // namespace kiv::relaytest

#endif  // KIV_TESTS_RELAY_FAKE_RELAY_H_
