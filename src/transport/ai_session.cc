/*
 * Enforces AI account grants on sessions and supplies the default AIRules. aiSessionRight and
 * sameAIRoute judge an arriving channel; maintainAI then waits on the session's context, a
 * deadline and a renewal ticker, adopting each renewed certificate that expires later and closing
 * the session on revocation or when the deadline passes. WithSessionAIRules fills only the members
 * left empty.
 */
#include "transport/ai_session.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "base/wait.h"
#include "transport/relay_probe.h"

namespace kiv::transport {
namespace {

using relay::AIGrant;

base::Error refusal(std::string_view text) { return base::Error(std::string(text)); }

// The deadline cert allows from now (steady) and wall (the same instant on
// the wall clock): its expiry on this computer's clock, and never more than
// kAIDeadlineLimit ahead.
base::TimePoint deadlineFor(const net::Certificate& cert, const relay::RelayClock& relayClock, base::TimePoint now,
                            net::WallTime wall) {
  // The expiry, mapped through the relay clock to local wall time, less the wall now; an expired
  // certificate gives a negative span and so a deadline already past.
  const auto left = std::chrono::duration_cast<base::Duration>(relayClock.Local(cert.NotAfter()) - wall);
  return now + std::min<base::Duration>(left, kAIDeadlineLimit);
}

base::Result<net::Certificate> renew(const AIUpkeep& upkeep, const base::Context& ctx, const net::Certificate& cert,
                                     const AIGrant& grant, bool lan) {
  // renewal treats this error as a failed attempt that is not a revocation.
  if (!upkeep.Renew) return base::Error("transport: no AI renewal hook");
  return upkeep.Renew(ctx, cert, grant, lan);
}

// One renewal of session's grant, under a child of its context that ends at
// deadline. False when the session must close; otherwise current and
// deadline are what the renewal leaves them.
bool renewal(const Session& session, const AIUpkeep& upkeep, bool lan, net::Certificate& current,
             base::TimePoint& deadline) {
  base::Clock& clock = *upkeep.Clock;
  // The child context stops a stuck renewal at the deadline and ends with the session's own
  // context.
  auto [ctx, cancel] = base::WithDeadline(session.Context, clock, deadline);
  const base::Result<net::Certificate> renewed = renew(upkeep, ctx, current, *session.AI, lan);
  const base::TimePoint now = clock.Now();
  const bool revoked = !renewed.ok() && renewed.error().Is(relay::ErrRevoked());
  // A failure other than revocation keeps the session on its old certificate until the deadline.
  const bool live = !revoked && now < deadline;
  // Only a non-empty certificate expiring later than the current one moves the deadline.
  if (live && renewed.ok() && *renewed && renewed->NotAfter() > current.NotAfter()) {
    current = *renewed;
    deadline = deadlineFor(current, *upkeep.RelayClock, now, upkeep.Wall());
  }
  // Releases the child context on every outcome.
  cancel();
  return live;
}

}  // namespace

base::Error aiSessionRight(const proto::Hello& hello, const AIGrant& grant) {
  // The first missing right names the refusal; other kinds on a role other than Sync pass
  // unchecked.
  if (hello.Role == proto::ChannelRole::Sync && !grant.Allows(AIGrant::Sync)) return refusal(kNoSyncAccess);
  if (hello.Kind == proto::SessionKind::Shell && !grant.Allows(AIGrant::Shell)) return refusal(kNoShellAccess);
  const bool picture = hello.Kind == proto::SessionKind::Screen || hello.Kind == proto::SessionKind::Still;
  if (picture && !grant.Allows(AIGrant::Picture)) return refusal(kNoPictureAccess);
  return base::Error();
}

bool sameAIRoute(const net::Conn& present, const net::Conn& incoming) {
  const bool presentRelayed = Relayed(present).has_value();
  if (presentRelayed != Relayed(incoming).has_value()) return false;
  // Two direct channels always match; two relayed ones only when both carry the same non-empty
  // relay session.
  if (!presentRelayed) return true;
  const std::optional<std::string> presentSession = RelaySessionOf(present);
  const std::optional<std::string> incomingSession = RelaySessionOf(incoming);
  if (!presentSession || !incomingSession || presentSession->empty()) return false;
  return *presentSession == *incomingSession;
}

void maintainAI(const std::shared_ptr<Session>& session, const AIUpkeep& upkeep) {
  // No grant to watch: returns without closing.
  if (!session->AI) return;
  net::Certificate current = session->ViewerCertificate;
  if (!current) {
    session->Close();
    return;
  }
  base::Clock& clock = *upkeep.Clock;
  // A session without a control channel counts as LAN.
  const bool lan = !(session->Control && Relayed(*session->Control->Conn));
  base::TimePoint deadline = deadlineFor(current, *upkeep.RelayClock, clock.Now(), upkeep.Wall());
  base::Ticker ticker(clock, kAIRenewalPeriod);
  for (;;) {
    // The deadline is absolute, so a renewal that moved it moves the timer.
    const std::size_t woke = base::Wait(session->Context.Done(), base::Until(clock, deadline), ticker);
    // 0 means the session's context finished, so the loop ends without closing; 1 means the
    // deadline passed; otherwise the ticker asks for a renewal.
    if (woke == 0) return;
    if (woke == 1 || !renewal(*session, upkeep, lan, current, deadline)) {
      session->Close();
      return;
    }
  }
}

AIRules WithSessionAIRules(AIRules rules, AIUpkeep upkeep) {
  if (!rules.Label) rules.Label = [](const AIGrant& grant) { return grant.Label(); };
  if (!rules.Control) rules.Control = [](const AIGrant& grant) { return grant.Allows(AIGrant::Control); };
  if (!rules.Same) {
    // Grants are compared by value only when both exist; otherwise equal only when both are null.
    rules.Same = [](const AIGrant* a, const AIGrant* b) { return a && b ? *a == *b : a == b; };
  }
  if (!rules.Right) {
    rules.Right = [](const AIGrant& grant, proto::SessionKind kind, proto::ChannelRole role) {
      proto::Hello hello;
      hello.Kind = kind;
      hello.Role = role;
      return aiSessionRight(hello, grant);
    };
  }
  if (!rules.SameRoute) rules.SameRoute = sameAIRoute;
  if (!rules.Maintain) {
    // The upkeep is moved into the closure, so it is kept only when the default Maintain is used.
    rules.Maintain = [upkeep = std::move(upkeep)](const std::shared_ptr<Session>& session) {
      maintainAI(session, upkeep);
    };
  }
  return rules;
}

}  // namespace kiv::transport
