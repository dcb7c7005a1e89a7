#ifndef KIV_RELAY_CONN_H_
#define KIV_RELAY_CONN_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"
#include "net/conn.h"
#include "net/websocket.h"
#include "relay/endpoint.h"
#include "relay/socket.h"
#include "transport/relay_probe.h"

namespace kiv::relay {

// The largest binary message of a data connection, in both directions.
inline constexpr size_t kDataMessageLimit = 32768;

// The address of relayed connections and of the Agent's listener.
struct Addr {
  std::string Relay;  // "HOST:PORT"
  std::string Host;
  std::string Peer;   // a key fingerprint; empty for the listener

  std::string Network() const { return "relay"; }
  std::string String() const { return "via " + Host; }
};

// What a data pair remembers to open its session's sync connection later.
struct SyncRoute {
  relay::Endpoint Endpoint;
  relay::Identity Identity;
  // The data connections' hello: role "agent_data" and the relay session.
  Hello Base;
  // The viewer's ID from the "open".
  std::string Viewer;
  relay::Timings Timings;
  // The clock of open's bound.
  base::Clock* Clock = &base::SystemClock();
};

class Conn;

// Hands a relayed connection to a waiting Accept: the Agent's hand-over.
// Fails with ctx's error, or base::ErrClosed() once the Agent stopped; conn
// then stays with the caller.
using HandOverFunc = std::function<base::Error(const base::Context& ctx, std::unique_ptr<net::Conn>& conn)>;

// One relayed byte stream over a WebSocket data connection to the relay,
// carried in binary messages of at most 32768 bytes: a net::Conn that the
// session server serves like a TCP connection, and that answers the relay
// probes. A pump task reads the WebSocket into a queue of 16 messages; one
// thread reads at a time, writers are serialised. Close returns at once; the
// close message and the end of the network connection follow 300 ms later
// on a task of their own. The destructor closes the Conn, waits for that
// task and the pump (at most the close delay and two 1-second bounds) and
// frees the WebSocket and the network connection under it, so nothing of
// the Conn runs or stays open once it is gone.
class Conn final : public net::Conn,
                   public transport::RelayPeerProbe,
                   public transport::RelaySessionProbe,
                   public transport::SyncAttemptProbe,
                   public transport::AcceptSyncProbe {
 public:
  // What a Conn is made of. ws is logged in and has seen its "ready".
  struct Setup {
    std::shared_ptr<net::WebSocket> ws;
    Addr local;   // Peer: the agent's own fingerprint
    Addr remote;  // Peer: the viewer's ID
    std::string session;
    uint64_t attempt = 0;  // 0 for video and control
    // The route of the session's sync connection (video and control only).
    std::shared_ptr<const SyncRoute> syncRoute;
    relay::Timings timings;
    base::Clock* clock = &base::SystemClock();
    // Tests only: runs on a waiting Read between its look at the incoming
    // queue and its look at the Conn's end, given that end, so that a test
    // can end the stream exactly there.
    std::function<void(const base::Context& closed)> betweenLooks;
  };

  // Limits incoming messages, arms the 60-second silence deadline, answers
  // the relay's pings and starts the pump.
  explicit Conn(Setup setup);
  ~Conn() override;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Sends data in binary messages of at most 32768 bytes, four at a time in
  // one write to the relay connection; an empty data sends nothing. Stops
  // with base::ErrClosed() before such a burst once closed.
  base::Error Write(std::span<const uint8_t> data) override;
  // Marks the Conn closed and returns no error; later calls do nothing.
  base::Error Close() override;
  // Governs Read only; a time not in the future makes Read time out at once.
  base::Error SetReadDeadline(net::Deadline deadline) override;
  // Applies to the next chunks and to the network connection.
  base::Error SetWriteDeadline(net::Deadline deadline) override;
  std::string LocalAddr() const override { return local_.String(); }
  std::string RemoteAddr() const override { return remote_.String(); }

  const Addr& Local() const { return local_; }
  const Addr& Remote() const { return remote_; }

  std::string RelayPeer() const override { return remote_.Peer; }
  std::string RelaySession() const override { return session_; }
  uint64_t SyncAttempt() const override { return attempt_; }

  // Opens the session's sync connection for attempt and hands it to Accept:
  // "no relay sync listener" without a hand-over, the errors of DialSync,
  // or the hand-over's (the sync connection is then closed).
  base::Error AcceptSync(const base::Context& ctx, uint64_t attempt) override;

  // Opens the session's sync connection for attempt: "no relay sync route"
  // for a sync Conn or attempt 0, else the errors of dialSync.
  base::Result<std::unique_ptr<Conn>> DialSync(const base::Context& ctx, uint64_t attempt);

  // Where AcceptSync hands sync connections; set before the Conn is handed
  // out.
  void SetSyncAccept(HandOverFunc handOver) { syncAccept_ = std::move(handOver); }

 private:
  struct State;

  static void Pump(State& state);
  static void Shut(State& state);
  base::Result<size_t> Take(std::span<uint8_t> buf);

  std::unique_ptr<State> state_;
  const Addr local_;
  const Addr remote_;
  const std::string session_;
  const uint64_t attempt_;
  const std::shared_ptr<const SyncRoute> syncRoute_;
  HandOverFunc syncAccept_;
  const std::function<void(const base::Context&)> betweenLooks_;

  // The reader's own: the unread rest of the message being read.
  net::Bytes current_;
  size_t offset_ = 0;

  std::mutex deadlineMu_;  // readDeadline_
  net::Deadline readDeadline_{};
  base::Signal deadlineChanged_;
};

// The two data connections of one admitted viewer, video first.
struct DataConns {
  std::unique_ptr<Conn> video;
  std::unique_ptr<Conn> control;
};

// Opens the video and the control data connection for route's session at the
// same time, each up to the relay's "ready"; a failure of one ends the other
// at once. The error joins both failures, video's first; nothing stays open.
base::Result<DataConns> openDataPair(const base::Context& ctx, const std::shared_ptr<const SyncRoute>& route);

// Opens the sync connection of route for attempt: "invalid sync attempt" for
// 0, "relay sent an unexpected sync reply" unless the relay's "ok" names the
// agent's key, "relay sent no sync ready" for another message. Ends early
// with ctx; on failure nothing stays open.
base::Result<std::unique_ptr<Conn>> dialSync(const base::Context& ctx, const SyncRoute& route, uint64_t attempt);

}  // namespace kiv::relay

#endif  // KIV_RELAY_CONN_H_
