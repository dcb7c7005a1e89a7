/*
 * Decides whether a viewer certificate may connect, and whether an AI account's certificate may
 * act on this computer. With a relay stored, Admit checks ordinary viewers against the parsed CAs,
 * the group's members and the trusted emails. Without a relay, a connection passes only if it is
 * not relayed and its key fingerprint is on the trusted-viewer list. AI certificates go through
 * aiDecision, which holds mu_ while a caller-supplied check runs and then applies the grant's
 * target and LAN rules. AdmitAIPeer judges the validity window against the relay clock, which
 * Announced and RenewedAI teach before admitting.
 */
#include <utility>

#include "base/log.h"
#include "relay/viewer_trust.h"
#include "serviceconfig/store.h"

namespace kiv::serviceconfig {

// Each sentinel is built once on first use and returned by reference, so every caller gets the
// same object to match with Error::Is.
const base::Error& ErrNotAuthorised() {
  static const base::Error err = base::Error::Sentinel("not authorised");
  return err;
}

const base::Error& ErrOutsideGrant() {
  static const base::Error err = base::Error::Sentinel("This computer is outside the AI account's grant.");
  return err;
}

const base::Error& ErrNoLANAccess() {
  static const base::Error err = base::Error::Sentinel("This AI account does not have LAN access.");
  return err;
}

const base::Error& ErrNotConfirmed() {
  static const base::Error err = base::Error::Sentinel("The relay could not confirm this AI account's access.");
  return err;
}

// Logs only refusals that carry a relay::ClockError, also when wrapped inside another error; an
// empty error or any other refusal is passed over silently.
void logClock(std::string_view what, const base::Error& err) {
  if (err && err.As<relay::ClockError>() != nullptr) base::Logf("[RELAY] {} refused: {}", what, err.Text());
}

// Returns the verified email when a relay is stored; on the trusted-viewer path success yields an
// empty string.
base::Result<std::string> Store::Admit(const net::Certificate& cert, bool relayed, net::WallTime time) {
  std::unique_lock<std::mutex> lock(mu_);
  if (settings_.Relay) {
    base::Result<std::string> email = relay::VerifyViewer(cert, parsed_, cas_.Members, settings_.Relay->Emails, time);
    // The verdict is reached under mu_, and the lock is released before logging.
    lock.unlock();
    logClock("viewer certificate", email.error());
    return email;
  }
  // Unlocking here is required: Authenticate takes mu_ itself, and locking a std::mutex twice from
  // one thread would deadlock.
  lock.unlock();
  if (relayed || !cert) return relay::ErrNotTrusted();
  KIV_RETURN_IF_ERROR(Authenticate(cert.PublicKeyFingerprint(), time));
  return std::string();
}

// The fingerprint is canonicalised first, so a malformed one yields Fingerprint's error even with
// a relay stored; a stored relay replaces the list, and a missing list admits nobody.
base::Error Store::Authenticate(std::string_view fingerprint, net::WallTime /*time*/) {
  std::lock_guard<std::mutex> lock(mu_);
  KIV_ASSIGN_OR_RETURN(const std::string canonical, Fingerprint(fingerprint));
  if (settings_.Relay || !settings_.Viewers) return ErrNotAuthorised();
  for (const Viewer& v : *settings_.Viewers) {
    if (v.Fingerprint == canonical) return base::Error();
  }
  return ErrNotAuthorised();
}

// check runs with mu_ held, so it sees one consistent CA set, member list and email list, and must
// not call a method that locks mu_. The grant must then name this agent or its group, and a LAN
// connection also needs the LAN right: a Picture-only grant passes relayed but gets ErrNoLANAccess
// on the LAN.
base::Result<relay::AIViewer> Store::aiDecision(std::string_view agentFingerprint, bool relayed, const aiCheck& check) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!settings_.Relay) return relay::ErrNotTrusted();
  KIV_ASSIGN_OR_RETURN(relay::AIViewer viewer, check(parsed_, cas_.Members, settings_.Relay->Emails));
  if (!viewer.Grant.PermitsTarget(cas_.Group, agentFingerprint)) return ErrOutsideGrant();
  if (!relayed && !viewer.Grant.Allows(relay::AIGrant::LAN)) return ErrNoLANAccess();
  return viewer;
}

base::Result<relay::AIViewer> Store::AdmitAI(const net::Certificate& cert, std::string_view agentFingerprint,
                                             bool relayed, net::WallTime time, base::Duration tolerance) {
  base::Result<relay::AIViewer> viewer =
      aiDecision(agentFingerprint, relayed, [&](const auto& cas, const auto& members, const auto& trusted) {
        return relay::VerifyAIViewer(cert, cas, members, trusted, time, tolerance);
      });
  logClock("AI viewer certificate", viewer.error());
  return viewer;
}

base::Result<relay::AIViewer> Store::TrustAI(const net::Certificate& cert, std::string_view agentFingerprint,
                                             bool relayed) {
  // Reads the wall clock once, outside the lock; in the tests this check accepts an expired
  // certificate yet refuses one whose lifetime is too long.
  const net::WallTime now = clocks_.Wall();
  return aiDecision(agentFingerprint, relayed, [&](const auto& cas, const auto& members, const auto& trusted) {
    return relay::TrustAIViewer(cert, cas, members, trusted, now);
  });
}

base::Result<relay::AIViewer> Store::AdmitAIPeer(const net::Certificate& cert, std::string_view agentFingerprint,
                                                 bool relayed) {
  // In the tests the slack is 300 s before the clock has learned a skew and 5 s after.
  const relay::RelayClock& clock = *clocks_.RelayClock;
  return AdmitAI(cert, agentFingerprint, relayed, clock.Now(), clock.Slack());
}

base::Result<relay::AIViewer> Store::AdmitAIViewer(const base::Context& ctx, const net::Certificate& cert,
                                                   std::string_view agentFingerprint, bool relayed,
                                                   const RenewFunc& renew) {
  // Trust is settled first with no time window, so a certificate that fails it never reaches the
  // relay.
  KIV_ASSIGN_OR_RETURN(relay::AIViewer viewer, TrustAI(cert, agentFingerprint, relayed));
  // renew gets lan as the inverse of relayed; with no renew function the result is an error as if
  // the relay had refused.
  base::Result<net::Certificate> confirmed =
      renew ? renew(ctx, cert, viewer.Grant, !relayed)
            : base::Result<net::Certificate>(base::Error("serviceconfig: no way to reach the relay"));
  if (!confirmed.ok()) {
    const base::Error err = confirmed.error();
    base::Logf("[AI] the relay did not confirm AI account {} for {}: {}", viewer.Grant.Account, viewer.Email,
               err.Text());
    // A clock error reaches the caller as it is; any other failure is logged in detail but
    // surfaces only as ErrNotConfirmed.
    if (err.As<relay::ClockError>() != nullptr) return err;
    return ErrNotConfirmed();
  }
  // Only after confirmation is the presented certificate judged against the relay clock; the
  // viewer returned is the one TrustAI produced.
  KIV_RETURN_IF_ERROR(AdmitAIPeer(cert, agentFingerprint, relayed).error());
  return viewer;
}

base::Error Store::Announced(const net::Certificate& cert, std::string_view agentFingerprint) {
  // An AI certificate must be trusted before it may teach the relay clock, and the clock learns
  // before AdmitAIPeer, so the certificate is judged against the skew it just supplied.
  if (relay::IsAICertificate(cert)) {
    KIV_RETURN_IF_ERROR(TrustAI(cert, agentFingerprint, true).error());
    KIV_RETURN_IF_ERROR(clocks_.RelayClock->Learn(cert, clocks_.Wall()));
    return AdmitAIPeer(cert, agentFingerprint, true).error();
  }
  return Admit(cert, true, clocks_.Wall()).error();
}

// Requires the renewed certificate to be trusted under the same grant and to carry the current
// certificate's first email; a mismatch or a null current certificate gives ErrRevoked before
// anything is learned.
base::Error Store::RenewedAI(const net::Certificate& renewed, const net::Certificate& current,
                             const relay::AIGrant& grant, std::string_view agentFingerprint, bool lan) {
  const net::WallTime now = clocks_.Wall();
  base::Result<relay::AIViewer> viewer = TrustAI(renewed, agentFingerprint, !lan);
  const std::vector<std::string> emails = current ? current.EmailAddresses() : std::vector<std::string>{};
  if (!viewer.ok() || !relay::Same(viewer->Grant, grant) || emails.empty() || viewer->Email != emails.front()) {
    return relay::ErrRevoked();
  }
  base::Error err = clocks_.RelayClock->Learn(renewed, now);
  if (!err) err = AdmitAIPeer(renewed, agentFingerprint, !lan).error();
  if (!err) return base::Error();
  // Non-clock failures become ErrRevoked; a clock error is logged and returned so the caller can
  // tell skew from revocation.
  if (err.As<relay::ClockError>() == nullptr) return relay::ErrRevoked();
  logClock("the relay's AI grant", err);
  return err;
}

}  // namespace kiv::serviceconfig
