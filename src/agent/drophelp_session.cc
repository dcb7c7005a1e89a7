// Who may reach Drophelp, the person's answer and the one session.
#include <span>

#include "agent/drophelp_mode.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/wait.h"
#include "buildinfo/buildinfo.h"
#include "profile/start_profile.h"
#include "proto/message.h"
#include "relay/viewer_trust.h"
#include "transport/relay_probe.h"

namespace kiv::agent {
namespace {

std::string sessionHex(const transport::Session& session) {
  return base::gofmt::Hex(std::span<const uint8_t>(session.ID));
}

}  // namespace

std::string consentDetail(const proto::Hello& hello) {
  const std::string& user = hello.Username;
  const std::string& host = hello.Hostname;
  if (user.empty()) return host.empty() ? "through the support server" : "from " + host;
  return host.empty() ? user : user + " · from " + host;
}

base::Result<std::string> dropHelp::admit(const net::Certificate& cert) {
  std::vector<net::Certificate> cas;
  std::vector<std::string> members;
  {
    std::lock_guard lock(mu_);
    cas = cas_;
    members = group_.Members;
  }
  // Every member of the relay group is trusted: there is no list of its own.
  return relay::VerifyViewer(cert, cas, members, members, base::WallNow());
}

base::Error dropHelp::admitAnnounced(const relay::Open& request) {
  base::Result<net::Certificate> cert = net::Certificate::FromDer(request.Certificate);
  if (!cert.ok() || cert->PublicKeyFingerprint() != request.Viewer) return relay::ErrNotTrusted();
  base::Result<std::string> email = admit(*cert);
  return email.ok() ? base::Error() : email.error();
}

base::Result<std::string> dropHelp::admitPeer(const base::Context&, const transport::PeerIdentity& peer) {
  std::optional<std::string> announced = peer.Conn ? transport::Relayed(*peer.Conn) : std::nullopt;
  if (!announced) return base::Error(std::string(kRelayedOnly));
  if (*announced != peer.Fingerprint) return base::Error(std::string(kNotAnnouncedKey));
  return admit(peer.Certificate);
}

base::Error dropHelp::consent(const base::Context& ctx, const std::shared_ptr<transport::Session>& session) {
  // The session's Hello carries the name the agent shows, the e-mail; the
  // question's detail names the one the viewer claimed.
  proto::Hello claimed = session->ClientHello;
  claimed.Username = session->ClaimedName();
  std::string detail = consentDetail(claimed);
  // Live from the question on: a relay admin's end closes the session, which
  // withdraws the question as a hang-up does. An admitted session stays
  // until the handler's release.
  track(session);
  base::Result<agentui::Consent> answer = ui->Ask(ctx, session->ViewerEmail, detail);
  const int value = answer.ok() ? static_cast<int>(*answer) : 0;
  base::Logf("[DROPHELP] request from {}: answer={} err={}", session->ViewerEmail, value,
             answer.ok() ? base::Error() : answer.error());
  // An answer that came as the session ended admits nobody.
  if (!answer.ok() || *answer == agentui::Consent::Deny || ctx.Err()) {
    untrack(session);
    return base::Error(std::string(kDropHelpRefused));
  }
  session->SetViewOnly(*answer == agentui::Consent::ViewOnly);
  return {};
}

void dropHelp::track(const std::shared_ptr<transport::Session>& s) {
  std::lock_guard lock(mu_);
  // An admitted session whose handler never ran (its viewer left before the
  // answer reached it) ended without a release.
  std::erase_if(active_, [](const auto& entry) { return static_cast<bool>(entry.second->Context.Err()); });
  active_[s.get()] = s;
}

void dropHelp::untrack(const std::shared_ptr<transport::Session>& s) {
  std::lock_guard lock(mu_);
  active_.erase(s.get());
}

std::function<void()> dropHelp::session(const std::shared_ptr<transport::Session>& s) {
  track(s);
  std::function<void()> shown = connected(s);
  return [this, s, shown] {
    untrack(s);
    shown();
  };
}

std::function<void()> dropHelp::connected(const std::shared_ptr<transport::Session>& s) {
  const std::string who = s->ViewerEmail;
  // The window keeps its functions while it shows the session and no
  // longer; a click that comes late finds the session gone.
  std::weak_ptr<transport::Session> weak = s;
  auto grant = [weak, who] {
    std::shared_ptr<transport::Session> live = weak.lock();
    if (!live) return;
    live->SetViewOnly(false);
    base::Logf("[DROPHELP] control allowed for {}", who);
  };
  auto end = [weak] {
    std::shared_ptr<transport::Session> live = weak.lock();
    if (!live) return;
    const proto::Status ended{2, std::string(kEndedAtMac)};
    (void)live->Video->Send(ended);
    (void)live->Control->Send(ended);
    live->Close();
  };
  return ui->Connected(who, s->ViewOnly(), grant, end);
}

void dropHelp::handle(const SessionRunner& stream, const networkConfig& settings,
                      const std::shared_ptr<transport::Session>& s) {
  base::Logf("[SESSION] connected {} view-only={} session={}", s->ViewerEmail, s->ViewOnly(), sessionHex(*s));
  std::function<void()> release = session(s);
  if (s->ClientHello.Kind == proto::SessionKind::Shell) {
    (void)s->Video->Send(proto::Status{2, std::string(kNoShell)});
    release();
    return;
  }
  std::function<void()> stopProfile =
      profile::StartProfile(*s, buildinfo::Release() + " · " + buildinfo::Summary());
  networkConfig copy = settings;
  std::shared_ptr<supportWindow> window = ui;
  copy.recording = [window, who = s->ViewerEmail](bool on) { window->Recording(who, on); };
  if (base::Error err = stream(s, copy)) {
    base::Logf("[SESSION] ended: {}", err);
  } else {
    base::Log("[SESSION] ended");
  }
  stopProfile();
  release();
}

base::Error dropHelp::serve(const base::Context& ctx, const SessionRunner& stream, const transport::Server& server,
                            networkConfig settings) {
  transport::Server relayed = server;
  relayed.MaxSessions = 1;
  relayed.AuthenticatePeer = [this](const base::Context& c, const transport::PeerIdentity& peer) {
    return admitPeer(c, peer);
  };
  relayed.Consent = [this](const base::Context& c, const std::shared_ptr<transport::Session>& s) {
    return consent(c, s);
  };
  settings.adminRights = adminRights;
  base::Logf("[DROPHELP] relay only; Kiv ID from the key {}", server.Hello.KivID);
  base::Error err = relayed.Serve(ctx, *listener, [this, &stream, &settings](const std::shared_ptr<transport::Session>& s) {
    handle(stream, settings, s);
  });
  if (base::Wait(*relayDone, base::After(base::SystemClock(), kRelayDoneWait)) == 0) {
    base::Log("[DROPHELP] relay login ended");
  } else {
    base::Log("[DROPHELP] relay login still closing; the process exit ends it");
  }
  return err;
}

std::string dropHelp::adminRights() { return std::string(kDropHelpAdminRights); }

size_t dropHelp::activeCount() {
  std::lock_guard lock(mu_);
  return active_.size();
}

}  // namespace kiv::agent
