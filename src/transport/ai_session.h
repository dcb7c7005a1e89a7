#ifndef KIV_TRANSPORT_AI_SESSION_H_
#define KIV_TRANSPORT_AI_SESSION_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/x509.h"
#include "proto/hello.h"
#include "relay/ai_grant.h"
#include "relay/relay_clock.h"
#include "transport/ai_rules.h"
#include "transport/server.h"
#include "transport/session.h"

namespace kiv::transport {

// The refusals of a channel the AI account's grant does not cover, sent as
// Status 2.
inline constexpr std::string_view kNoSyncAccess = "This AI account does not have Sync access.";
inline constexpr std::string_view kNoShellAccess = "This AI account does not have Shell access.";
inline constexpr std::string_view kNoPictureAccess = "This AI account does not have Picture access.";

// How often a live AI session's grant is renewed through the relay.
inline constexpr std::chrono::seconds kAIRenewalPeriod(15);
// The longest an AI session lives past its last successful renewal (or its
// start).
inline constexpr std::chrono::seconds kAIDeadlineLimit(60);

// Whether the grant covers a channel of this Hello's session kind and role;
// the error's text is what the viewer is told. A sync channel needs the sync
// right and the right of its session's kind.
base::Error aiSessionRight(const proto::Hello& hello, const relay::AIGrant& grant);

// Whether a new channel of an AI session came by the same route as one the
// session already has: both direct, or both relayed within the same,
// non-empty relay session. Both connections are looked at beneath TLS.
bool sameAIRoute(const net::Conn& present, const net::Conn& incoming);

// What the upkeep of AI sessions works with. The clocks are the process's
// unless a test passes its own; Wall must tell the wall time that goes with
// Clock.
struct AIUpkeep {
  // The server's renewal hook; absent, every renewal fails.
  RenewAIGrant Renew;
  base::Clock* Clock = &base::SystemClock();
  // Turns the relay's certificate times into this computer's; read at each
  // deadline computation, so an offset learned later moves only the next
  // deadline.
  const relay::RelayClock* RelayClock = &relay::ProcessRelayClock();
  std::function<net::WallTime()> Wall = base::WallNow;
};

// Keeps a paired AI session alive while its grant is renewed: renews every
// kAIRenewalPeriod and closes the session (both channels, no Status) on the
// relay's revocation or once its deadline passes. The deadline is the
// earlier of the current certificate's expiry on this computer's clock and
// kAIDeadlineLimit after the start or the last renewal that returned a
// certificate expiring later. Returns when the session ends; runs on a task
// of its own, one per session. Nothing to do for a session without a grant;
// an AI session without a certificate is closed at once.
void maintainAI(const std::shared_ptr<Session>& session, const AIUpkeep& upkeep);

// rules with every absent member filled by the standard AI session rules:
// the grant's label, control right and equality, aiSessionRight,
// sameAIRoute and maintainAI with upkeep.
AIRules WithSessionAIRules(AIRules rules, AIUpkeep upkeep);

}  // namespace kiv::transport

#endif  // KIV_TRANSPORT_AI_SESSION_H_
