/*
 * Finds out what a relayed connection tells about itself, looking past a TLS layer. Beneath
 * removes one TlsConn layer; each query casts the connection beneath to one probe interface and
 * gives nothing when it does not implement it.
 */
#include "transport/relay_probe.h"

#include "net/tls.h"

namespace kiv::transport {

net::Conn& Beneath(net::Conn& conn) {
  // Only one TLS layer is removed.
  if (auto* tls = dynamic_cast<net::TlsConn*>(&conn)) return *tls->NetConn();
  return conn;
}

const net::Conn& Beneath(const net::Conn& conn) {
  if (const auto* tls = dynamic_cast<const net::TlsConn*>(&conn)) return *tls->NetConn();
  return conn;
}

std::optional<std::string> Relayed(const net::Conn& conn) {
  if (const auto* probe = dynamic_cast<const RelayPeerProbe*>(&Beneath(conn))) return probe->RelayPeer();
  return std::nullopt;
}

std::optional<std::string> RelaySessionOf(const net::Conn& conn) {
  if (const auto* probe = dynamic_cast<const RelaySessionProbe*>(&Beneath(conn))) return probe->RelaySession();
  return std::nullopt;
}

std::optional<uint64_t> SyncAttemptOf(const net::Conn& conn) {
  if (const auto* probe = dynamic_cast<const SyncAttemptProbe*>(&Beneath(conn))) return probe->SyncAttempt();
  return std::nullopt;
}

}  // namespace kiv::transport
