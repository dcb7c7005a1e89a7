#ifndef KIV_RELAY_SOCKET_H_
#define KIV_RELAY_SOCKET_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "net/crypto.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "net/x509.h"
#include "relay/endpoint.h"
#include "relay/system_info.h"
#include "relay/viewer_trust.h"

namespace kiv::relay {

// The subprotocol every relay connection speaks.
inline constexpr std::string_view kRelayProtocol = "kiv-relay/2";

// The largest message the control connection takes (512 KiB).
inline constexpr int64_t kControlReadLimit = 512 * 1024;

// The times the relay client keeps. The defaults are the system's; tests
// shorten them.
struct Timings {
  base::Duration Open = std::chrono::seconds(10);      // bounds open: TCP, TLS, upgrade and the three messages
  base::Duration Write = std::chrono::seconds(10);     // the write deadline of every control message
  base::Duration Ping = std::chrono::seconds(20);      // the keep-alive period of a login
  base::Duration Silence = std::chrono::seconds(60);   // a login that hears nothing this long ends
  base::Duration Pong = std::chrono::seconds(5);       // the write deadline of a pong
  base::Duration Opening = std::chrono::seconds(15);   // bounds one viewer opening after its admission
  base::Duration Ready = std::chrono::seconds(20);     // a data connection's wait for the relay's "ready"
  base::Duration CloseDelay = std::chrono::milliseconds(300);  // from a data Conn's Close to its close message
  base::Duration CloseWrite = std::chrono::seconds(1);  // the write deadline of that close message
};

// What the agent proves to the relay: its TLS key, which signs digests (from
// any number of threads at once), and the DER SubjectPublicKeyInfo of its
// certificate. The relay knows the agent by Fingerprint().
struct Identity {
  net::PrivateKey Signer;
  net::Bytes SPKI;

  std::string Fingerprint() const { return net::Fingerprint(SPKI); }
};

// The relay identity of the agent's TLS certificate: "identity has no usable
// key" without a signing key or without a certificate.
base::Result<Identity> IdentityOf(const net::TlsCertificate& cert);

// The first message on every relay connection. JSON keys in field order;
// every optional key is left out when empty (LAN when false, System when
// absent). open fills Type and SPKI.
struct Hello {
  std::string Type;
  std::string Role;  // "agent", "agent_data" or "agent_ai_grant"
  std::string SPKI;  // standard base64 of Identity::SPKI
  std::string Enroll;
  std::string Name;
  std::string Session;
  std::string Channel;
  std::string Attempt;
  std::vector<std::string> TrustedEmails;
  std::string Viewer;
  std::string Account;
  std::string Revision;
  bool LAN = false;
  std::optional<SystemInfo> System;

  // The JSON text as it goes to the relay.
  std::string JSON() const;
};

// Every JSON object the relay sends, read into one record; other keys are
// ignored and key names are matched without regard to case.
struct Message {
  std::string Type;
  std::string Code;
  int64_t RetryAfter = 0;  // seconds
  std::string Nonce;
  std::string Fingerprint;
  std::string GroupID;
  int64_t Generation = 0;
  std::vector<CA> CAs;
  std::vector<std::string> Members;
  net::Bytes Certificate;
  std::string Session;
  std::string Viewer;
  // The "agent" key: true when it is a non-empty string.
  bool AgentNamed = false;
  std::string KivID;
};

// Parses one text message of the relay; "relay sent invalid JSON" for text
// that is not a JSON object of the record.
base::Result<Message> ParseMessage(std::string_view text);

// The relay's refusal ("error" without a session or a named agent), the typed
// detail of an error "relay refused: <Code>". The reconnect timing does not
// depend on RetryAfter.
struct Error {
  std::string Code;
  base::Duration RetryAfter{};
};

// What open hands back: the logged-in connection, owned by the caller, and
// the relay's reply to the proof, whose type the caller checks.
struct Opened {
  std::shared_ptr<net::WebSocket> ws;
  Message reply;
};

// Connects to the relay over TLS 1.3, trusting it by its pin alone, upgrades
// to a WebSocket with the subprotocol "kiv-relay/2", sends hello, answers
// the relay's challenge with the signed proof and returns the relay's reply.
// Everything is bounded by timings.Open on clock and by ctx; when either
// ends first, the connection is closed and the context's error returned. On
// any failure nothing stays open. Safe from many threads at once.
base::Result<Opened> open(const base::Context& ctx, const Endpoint& endpoint, const Identity& identity,
                          Hello hello, const Timings& timings = {}, base::Clock& clock = base::SystemClock());

// The TLS client settings of a relay connection: no ALPN, the server name
// Host, and the pin and validity checks of the relay's leaf. "a full relay
// certificate pin is required" when the pin is not 32 bytes of hex.
base::Result<net::TlsClientConfig> RelayTlsConfig(const Endpoint& endpoint);

// Reads one relay message: the WebSocket's read error unchanged, "relay sent
// an unexpected message" for a binary message, "relay sent invalid JSON", or
// the relay's refusal as an Error detail. The reading thread only.
base::Result<Message> readControl(net::WebSocket& ws);

// Sends json as one text message with a write deadline of timeout from now.
// Callers serialise writers of one connection.
base::Error writeControl(net::WebSocket& ws, std::string_view json, base::Duration timeout = std::chrono::seconds(10));

// The digest the agent signs: SHA-256 of "kiv-relay/2\n", host, "\n", the
// base64 SHA-256 of the hello's bytes as sent, "\n" and the nonce.
net::Sha256Digest challengeDigest(std::string_view host, std::string_view hello, std::span<const uint8_t> nonce);

}  // namespace kiv::relay

#endif  // KIV_RELAY_SOCKET_H_
