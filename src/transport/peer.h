#ifndef KIV_TRANSPORT_PEER_H_
#define KIV_TRANSPORT_PEER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/wait.h"
#include "net/conn.h"
#include "net/x509.h"
#include "proto/message.h"

namespace kiv::relay {
struct AIGrant;
}  // namespace kiv::relay

namespace kiv::transport {

// The longest a single message may take to leave: a viewer that stops
// reading fails the send with the connection's timeout error after it.
inline constexpr std::chrono::seconds kSendTimeout(10);

// A function that sends one message through one peer.
using SendFunc = std::function<base::Error(const proto::Message&)>;

// One authenticated channel of a session (video, control or sync). Every
// write to the channel goes through Send or SendClipboard, so messages from
// the session's tasks never interleave and no write blocks past its
// deadline; any number of threads may send at once. Reading goes through
// Read, on one thread per channel. The identity fields are set by the
// handshake before the peer is shared and never change afterwards.
class Peer {
 public:
  // A peer on conn whose sends each get writeTimeout to finish.
  explicit Peer(std::shared_ptr<net::Conn> conn, std::chrono::nanoseconds writeTimeout = kSendTimeout);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Writes one message whole under the write lock, with the connection's
  // write deadline set to now plus the write timeout and cleared afterwards.
  // Returns the deadline error at once, else the write error and the
  // clearing error joined. A failed write leaves the channel unusable but
  // the lock free.
  base::Error Send(const proto::Message& message);

  // Sends text as one clipboard transfer in pieces of at most 32768 bytes
  // with the channel's next transfer ID (1 for the first), each through
  // Send. Text that fails the clipboard text rule is refused before any ID
  // is used; the first send error ends the transfer. Transfers on one
  // channel never interleave; other messages may go between their pieces.
  // proceed, when set, is asked before each piece: a false answer (sharing
  // switched off mid-transfer) stops the transfer quietly, with no error.
  base::Error SendClipboard(std::string_view text, const std::function<bool()>& proceed = {});

  // Reads one message. The caller sets the read deadline first. Counts the
  // bytes read and stamps MessageStarted with the arrival of the message's
  // first bytes. One thread at a time.
  base::Result<proto::Message> Read();

  // Send bound to this peer, for code that only sends; it must not outlive
  // the peer.
  SendFunc SendFunction();

  // When the first bytes of the message now being read arrived; the zero
  // time until then. Reset by each Read.
  std::atomic<base::TimePoint> MessageStarted{};
  // Bytes read through Read, and written through Send and SendClipboard.
  std::atomic<uint64_t> ReadBytes{0};
  std::atomic<uint64_t> WrittenBytes{0};
  // The channel's connection: TLS, or the plain one in plaintext mode.
  const std::shared_ptr<net::Conn> Conn;
  // The viewer's certificate fingerprint, empty without a certificate.
  std::string Fingerprint;
  // The viewer's certificate was verified under the home group.
  bool Home = false;
  // What authentication named the viewer (an e-mail), may be empty.
  std::string Label;
  // The viewer's certificate; null without one.
  net::Certificate Certificate;
  // The viewer's AI grant; null for viewers that are not AI accounts.
  std::shared_ptr<const relay::AIGrant> AI;

 private:
  class CountingReader;
  class CountingWriter;

  const std::chrono::nanoseconds writeTimeout_;
  std::mutex writeMu_;
  std::mutex clipboardMu_;
  uint64_t clipboardID_ = 0;  // under clipboardMu_
};

}  // namespace kiv::transport

#endif  // KIV_TRANSPORT_PEER_H_
