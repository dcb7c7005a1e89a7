#ifndef KIV_TRANSPORT_RELAY_PROBE_H_
#define KIV_TRANSPORT_RELAY_PROBE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"

namespace kiv::transport {

// What a relayed data connection tells about itself. A connection is relayed
// when it offers RelayPeerProbe; the others are offered by relayed
// connections as they can. The interfaces are header-only so a relay
// connection can implement them without linking this library. The session
// server asks them of the connection beneath TLS.

// The viewer ID (its key fingerprint) the relay announced for the connection.
class RelayPeerProbe {
 public:
  virtual std::string RelayPeer() const = 0;

 protected:
  ~RelayPeerProbe() = default;
};

// The relay's identifier of the session the connection belongs to.
class RelaySessionProbe {
 public:
  virtual std::string RelaySession() const = 0;

 protected:
  ~RelaySessionProbe() = default;
};

// The attempt number of a relayed sync connection.
class SyncAttemptProbe {
 public:
  virtual uint64_t SyncAttempt() const = 0;

 protected:
  ~SyncAttemptProbe() = default;
};

// Asks the relay to open the session's sync connection for attempt.
class AcceptSyncProbe {
 public:
  virtual base::Error AcceptSync(const base::Context& ctx, uint64_t attempt) = 0;

 protected:
  ~AcceptSyncProbe() = default;
};

// The connection beneath conn when conn is TLS, else conn itself.
net::Conn& Beneath(net::Conn& conn);
const net::Conn& Beneath(const net::Conn& conn);

// The relay peer text when the connection (looked at beneath TLS) is
// relayed, whatever text it gives; nothing when it is direct.
std::optional<std::string> Relayed(const net::Conn& conn);

// The relay session of the connection beneath TLS; nothing without the probe.
std::optional<std::string> RelaySessionOf(const net::Conn& conn);

// The sync attempt of the connection beneath TLS; nothing without the probe.
std::optional<uint64_t> SyncAttemptOf(const net::Conn& conn);

}  // namespace kiv::transport

#endif  // KIV_TRANSPORT_RELAY_PROBE_H_
