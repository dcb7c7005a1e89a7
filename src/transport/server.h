#ifndef KIV_TRANSPORT_SERVER_H_
#define KIV_TRANSPORT_SERVER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/conn.h"
#include "net/tls.h"
#include "net/x509.h"
#include "proto/hello.h"
#include "transport/ai_rules.h"
#include "transport/session.h"

namespace kiv::relay {
struct AIGrant;
}  // namespace kiv::relay

namespace kiv::transport {

// The refusal texts of the handshake, sent as Status 2.
inline constexpr std::string_view kNotAuthorised = "Not authorised.";
inline constexpr std::string_view kNoAIAccounts = "This agent does not accept AI accounts.";
inline constexpr std::string_view kAINotAuthorised = "This AI account is not authorised.";
inline constexpr std::string_view kOtherHomeGroup =
    "This computer is in a different home group. Load its home group file or ask its administrator for access.";
inline constexpr std::string_view kStillNeedsAI =
    "Still sessions require an AI account and a compatible installed agent.";
inline constexpr std::string_view kConnectionRefused = "Connection refused.";

// The name clock errors give the viewer's computer.
inline constexpr std::string_view kRemoteComputer = "the remote computer";

// The update channel's answers.
inline constexpr std::string_view kUpdateBusy = "Another update is talking to this computer. Try again in a moment.";
inline constexpr std::string_view kUpdateNotInstalled =
    "Only an installed Windows agent can be updated from the viewer.";
inline constexpr std::string_view kUpdateNotAdmitted = "This viewer is not admitted on this computer.";

// The most update connections served at once in the whole process.
inline constexpr int kMaxUpdateConnections = 4;

// A loaded home group as the server uses it: the certificate it presents to
// direct viewers and the check of a viewer's certificate.
class HomeGroupIdentity {
 public:
  virtual ~HomeGroupIdentity() = default;
  // The agent's certificate in the home group.
  virtual const net::TlsCertificate& Certificate() const = 0;
  // No error when cert verifies under the group's roots for client
  // authentication at time.
  virtual base::Error Verify(const net::Certificate& cert, net::WallTime time) const = 0;
};

// What the certificate hooks get.
struct PeerIdentity {
  // The accepted connection beneath TLS; hooks probe it for relay properties.
  std::shared_ptr<net::Conn> Conn;
  // The viewer's certificate, null without one.
  net::Certificate Certificate;
  // Lower-case hex SHA-256 of its SubjectPublicKeyInfo, empty without one.
  std::string Fingerprint;
};

// An admitted AI account.
struct AIViewer {
  std::string Email;
  std::shared_ptr<const relay::AIGrant> Grant;
};

// What the update hook gets for an authenticated update connection.
struct UpdatePeer {
  std::shared_ptr<net::Conn> Conn;  // TLS
  std::shared_ptr<net::Conn> Raw;   // beneath TLS
  net::Certificate Certificate;
  std::string Fingerprint;
  std::string Label;
  std::shared_ptr<const relay::AIGrant> AI;
  bool Home = false;
  bool Relayed = false;
};

// Renews an AI account's grant certificate: context, current certificate,
// grant and whether the session is on the LAN; the renewed certificate.
using RenewAIGrant = std::function<base::Result<net::Certificate>(
    const base::Context&, const net::Certificate&, const relay::AIGrant&, bool lan)>;

// Runs a consented session on the task of its completing channel.
using SessionHandler = std::function<void(const std::shared_ptr<Session>&)>;

// The session server: the one door of every viewer channel. A plain record
// of settings and hooks that Serve reads; an absent hook is skipped as its
// comment says. Copy it to make a variant; never change it while it serves.
struct Server {
  // Still sessions (kind 2) are allowed, for AI viewers only.
  bool Still = false;
  // Home-group mode for direct connections; null when no group is loaded.
  std::shared_ptr<const HomeGroupIdentity> HomeGroup;
  // Most sessions at once; below 1 counts as 1.
  int MaxSessions = 1;
  // The agent's TLS identity and protocols; absent means plaintext channels.
  std::optional<net::TlsServerConfig> TLS;
  // The template of the agent's Hello; kind, role and session ID are filled
  // per channel.
  proto::Hello Hello;
  // Plain fingerprint check, for viewers neither home-group mode nor
  // AuthenticatePeer judges.
  std::function<base::Error(const base::Context&, const std::string& fingerprint)> Authenticate;
  // Certificate check that names the viewer (the label).
  std::function<base::Result<std::string>(const base::Context&, const PeerIdentity&)> AuthenticatePeer;
  // Admission of an AI account.
  std::function<base::Result<AIViewer>(const base::Context&, const PeerIdentity&)> AuthenticateAI;
  // Renewal of an AI account's grant during its session.
  RenewAIGrant RenewAI;
  // Check of the viewer's Hello for video and control channels.
  std::function<base::Error(const base::Context&, const proto::Hello&)> CheckHello;
  // Permission by Hello and address, when Consent is not set. authenticated
  // tells whether the viewer was vouched for (home group, a certificate
  // hook, an AI grant, the relay) rather than let through to consent alone.
  std::function<base::Error(const base::Context&, const proto::Hello&, const std::string& address,
                            bool authenticated)>
      Authorize;
  // Permission by session.
  std::function<base::Error(const base::Context&, const std::shared_ptr<Session>&)> Consent;
  // Service of an authenticated update connection.
  std::function<void(const base::Context&, const UpdatePeer&)> Update;
  // The AI session rules; each member left empty takes the standard rule
  // (WithSessionAIRules), whose upkeep renews through RenewAI on Clock.
  AIRules AI;
  // Most connections at once that have not finished their Hello, from one
  // remote address (a relayed connection counts for the viewer the relay
  // announced) and in all; one over either bound is closed at once, so a
  // flood of silent connections from one place neither exhausts the agent
  // nor locks other viewers out.
  int MaxHandshakesPerAddress = 8;
  int MaxHandshakes = 1024;
  // Times half pairs and the AI upkeep.
  base::Clock* Clock = &base::SystemClock();

  // Serves listener until ctx ends (success) or accepting fails (the accept
  // error), calling handler once per consented session on that session's
  // completing channel task. Returns only after every connection task, and
  // so every handler, has ended; every channel is closed by then.
  base::Error Serve(const base::Context& ctx, net::Listener& listener, SessionHandler handler) const;
};

// The update connections being served now, process-wide.
int UpdateConnections();

}  // namespace kiv::transport

#endif  // KIV_TRANSPORT_SERVER_H_
