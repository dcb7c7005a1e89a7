#include "transport/server.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/sync.h"
#include "net/addr.h"
#include "net/tcp.h"
#include "relay/viewer_trust.h"
#include "transport/ai_session.h"
#include "transport/handshake.h"
#include "transport/identity.h"
#include "transport/pairer.h"
#include "transport/relay_probe.h"
#include "updatewire/updatewire.h"

namespace kiv::transport {
namespace {

constexpr std::chrono::seconds kDirectDeadline(3);
constexpr std::chrono::seconds kRelayedDeadline(10);
constexpr std::chrono::seconds kRefusalLogInterval(1);

std::atomic<int> updateConnections{0};

void logProtocol() { base::Logf("[PROTOCOL] {}", ErrProtocol().Text()); }

// The clock text naming the viewer's computer when err comes from a clock
// difference with the relay.
std::optional<std::string> clockText(const base::Error& err) {
  if (const auto* clock = err.As<relay::ClockError>()) return clock->For(std::string(kRemoteComputer)).Error();
  return std::nullopt;
}

bool isAICertificate(const net::Certificate& cert) {
  return cert && cert.FindExtension(relay::kAIGrantOID).has_value();
}

// What authentication found out about a viewer.
struct Admission {
  std::string label;
  std::shared_ptr<const relay::AIGrant> grant;
  bool home = false;
  bool authenticated = false;
};

// The viewer's certificate: the leaf, only when exactly one was presented.
net::Certificate viewerCertificate(const net::TlsConn& tls) {
  std::vector<net::Certificate> chain = tls.PeerCertificates();
  return chain.size() == 1 ? chain.front() : net::Certificate();
}

// Runs code when the scope ends.
class Deferred {
 public:
  explicit Deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() { fn_(); }

 private:
  std::function<void()> fn_;
};

// The state of one Serve: the connection set, the tasks and the pairer.
class serverRun {
 public:
  serverRun(const Server& server, base::Context ctx, SessionHandler handler)
      : server_(server),
        ctx_(std::move(ctx)),
        handler_(std::move(handler)),
        ai_(WithSessionAIRules(server.AI, AIUpkeep{.Renew = server.RenewAI, .Clock = server.Clock})),
        pairer_(std::make_shared<pairer>(ctx_, server.Hello, server.MaxSessions,
                                         server.Authorize || server.Consent, ai_, *server.Clock)) {}

  // Takes an accepted connection: closes it at once over a handshake bound
  // or after the run ended, else starts its task.
  void accept(std::shared_ptr<net::Conn> conn) {
    const std::string source = sourceOf(*conn);
    {
      std::lock_guard lock(connMu_);
      if (ctx_.Err()) {
        (void)conn->Close();
        return;
      }
      int& fromSource = handshaking_[source];
      if (fromSource >= server_.MaxHandshakesPerAddress || handshakingAll_ >= server_.MaxHandshakes) {
        if (fromSource == 0) handshaking_.erase(source);
        noteRefusal(*conn);
        (void)conn->Close();
        return;
      }
      ++fromSource;
      ++handshakingAll_;
      conns_.insert(conn);
    }
    tasks_.Go([this, conn, source] { handle(conn, source); });
  }

  // The shutdown: every connection of the set and every session closed.
  void closeAll() {
    {
      std::lock_guard lock(connMu_);
      for (const std::shared_ptr<net::Conn>& conn : conns_) (void)conn->Close();
    }
    for (const std::shared_ptr<Session>& session : pairer_->sessions()) session->Close();
  }

  void wait() { tasks_.Wait(); }

 private:
  // Where a connection's unfinished handshake counts: the viewer the relay
  // announced, else the remote host without its port.
  static std::string sourceOf(const net::Conn& conn) {
    if (std::optional<std::string> peer = Relayed(conn)) return "relay " + *peer;
    const std::string remote = conn.RemoteAddr();
    base::Result<net::HostPort> hostPort = net::SplitHostPort(remote);
    return hostPort.ok() ? hostPort->host : remote;
  }

  // A flood must not flood the log as well: one line a second at most,
  // counting the connections closed since the last. The caller holds
  // connMu_.
  void noteRefusal(const net::Conn& conn) {
    ++refused_;
    const base::TimePoint now = server_.Clock->Now();
    if (loggedRefusal_ && now - *loggedRefusal_ < kRefusalLogInterval) return;
    loggedRefusal_ = now;
    base::Logf("[TRANSPORT] too many connections before their Hello; closed {} (the last from {})", refused_,
               conn.RemoteAddr());
    refused_ = 0;
  }

  void handle(const std::shared_ptr<net::Conn>& raw, const std::string& source) {
    bool keepOpen = false;
    bool counted = true;
    auto helloDone = [&] {
      if (!counted) return;
      counted = false;
      std::lock_guard lock(connMu_);
      --handshakingAll_;
      if (--handshaking_[source] == 0) handshaking_.erase(source);
    };
    Deferred cleanup([&] {
      helloDone();
      if (!keepOpen) (void)raw->Close();
      std::lock_guard lock(connMu_);
      conns_.erase(raw);
    });
    keepOpen = handshake(raw, helloDone);
  }

  // The handshake of one connection; true when the connection stays open
  // (owned by its session or its sync expectation).
  bool handshake(const std::shared_ptr<net::Conn>& raw, const std::function<void()>& helloDone) {
    if (auto* tcp = dynamic_cast<net::TcpConn*>(raw.get())) {
      if (tcp->SetNoDelay(true)) return false;
    }
    const bool relayed = Relayed(*raw).has_value();
    const base::Duration deadline = relayed ? base::Duration(kRelayedDeadline) : base::Duration(kDirectDeadline);
    if (raw->SetDeadline(net::After(deadline))) return false;

    std::shared_ptr<net::Conn> conn = raw;
    net::Certificate cert;
    if (server_.TLS) {
      net::TlsServerConfig config = *server_.TLS;
      if (server_.HomeGroup && !relayed) {
        config.certificate = server_.HomeGroup->Certificate();
        config.clientAuth = net::ClientAuth::kRequest;
      }
      std::shared_ptr<net::TlsConn> tls = net::TlsConn::Server(raw, config);
      if (base::Error err = tls->Handshake(ctx_)) {
        if (alpnMismatch(err) || tls->AlpnMismatch()) logProtocol();
        return false;
      }
      const std::string protocol = tls->NegotiatedProtocol();
      if (protocol == kUpdateProtocol) {
        serveUpdate(raw, tls, relayed);
        return false;
      }
      if (protocol != SessionProtocol()) {
        logProtocol();
        return false;
      }
      cert = viewerCertificate(*tls);
      conn = tls;
    }
    const std::string fingerprint = cert ? cert.PublicKeyFingerprint() : "";

    ConnReader reader(*conn);
    base::Result<proto::Message> first = readHello(reader);
    helloDone();
    if (!first.ok()) {
      if (first.error().Is(ErrProtocol())) logProtocol();
      return false;
    }
    const proto::Hello* hello = first->As<proto::Hello>();
    if (!hello) return false;

    auto peer = std::make_shared<Peer>(conn);
    Admission admission;
    if (std::optional<std::string> refusal =
            authenticate(PeerIdentity{raw, cert, fingerprint}, relayed, admission)) {
      return refuse(*peer, *refusal);
    }
    peer->Fingerprint = fingerprint;
    peer->Label = admission.label;
    peer->Certificate = cert;
    peer->AI = admission.grant;
    peer->Home = admission.home;

    if (hello->Kind == proto::SessionKind::Still && !(admission.grant && server_.Still)) {
      return refuse(*peer, kStillNeedsAI);
    }
    if (admission.grant) {
      if (base::Error err = ai_.Right(*admission.grant, hello->Kind, hello->Role)) {
        return refuse(*peer, err.Text());
      }
    }
    if (hello->Role == proto::ChannelRole::Sync) return !pairer_->addSync(peer, *hello);

    if (server_.CheckHello) {
      if (base::Error err = server_.CheckHello(ctx_, *hello)) return refuse(*peer, err.Text());
    }
    base::Result<std::shared_ptr<Session>> paired = pairer_->add(peer, *hello, deadline, admission.authenticated);
    if (!paired.ok()) return false;
    if (conn->SetDeadline(net::Deadline{})) {
      // A completing channel's session would never reach its handler, whose
      // end is what frees a handled session's slot.
      if (*paired) {
        pairer_->discard(*paired);
      } else {
        pairer_->closeID(hello->SessionID);
      }
      return false;
    }
    if (*paired) completing(*paired, *peer);
    return true;
  }

  // Sends a refusal; the connection is then closed.
  static bool refuse(Peer& peer, std::string_view text) {
    (void)peer.Send(proto::Status{2, std::string(text)});
    return false;
  }

  // Authentication in its fixed order; the refusal text, or nothing with
  // admission filled in.
  std::optional<std::string> authenticate(const PeerIdentity& identity, bool relayed, Admission& admission) {
    const Server& s = server_;
    if (isAICertificate(identity.Certificate)) {
      const bool accepts = s.AuthenticateAI && s.RenewAI && s.Consent;
      base::Result<AIViewer> ai = accepts ? s.AuthenticateAI(ctx_, identity)
                                          : base::Result<AIViewer>(base::Error(std::string(kNoAIAccounts)));
      if (!ai.ok()) return clockText(ai.error()).value_or(ai.error().Text());
      if (!ai->Grant || ai->Email.empty()) return std::string(kAINotAuthorised);
      admission.label = ai->Email;
      admission.grant = ai->Grant;
      admission.authenticated = true;
      return std::nullopt;
    }
    const bool homeMode = s.HomeGroup && !relayed;
    if (homeMode && identity.Certificate && !s.HomeGroup->Verify(identity.Certificate, base::WallNow())) {
      admission.home = true;
      admission.authenticated = true;
      return std::nullopt;
    }
    if (homeMode || s.AuthenticatePeer) {
      base::Result<std::string> label =
          identity.Certificate && s.AuthenticatePeer
              ? s.AuthenticatePeer(ctx_, identity)
              : base::Result<std::string>(base::Error("no accepted client certificate"));
      if (!label.ok()) {
        if (homeMode) return std::string(kOtherHomeGroup);
        return clockText(label.error()).value_or(std::string(kNotAuthorised));
      }
      admission.label = *label;
      admission.authenticated = true;
      return std::nullopt;
    }
    if (s.Authenticate) {
      if (identity.Fingerprint.empty() || s.Authenticate(ctx_, identity.Fingerprint)) {
        return std::string(kNotAuthorised);
      }
      admission.authenticated = true;
      return std::nullopt;
    }
    // Nothing vouched for the viewer; only consent could still let it in,
    // and a server without a consent hook must not let it in unasked.
    if (!s.Authorize && !s.Consent) return std::string(kNotAuthorised);
    admission.authenticated = relayed;
    return std::nullopt;
  }

  // The completing channel's task: consent, then the handler, then the
  // session's end.
  void completing(const std::shared_ptr<Session>& session, Peer& peer) {
    if (session->AI) {
      AIRules rules = ai_;
      tasks_.Go([rules, session] { rules.Maintain(session); });
    }
    std::thread watcher;
    bool consented = true;
    if (server_.Authorize || server_.Consent) {
      std::shared_ptr<net::Conn> video = session->Video->Conn;
      watcher = std::thread([video, session] {
        uint8_t byte = 0;
        (void)video->Read(std::span(&byte, 1));
        session->Close();
      });
      const base::Error refused =
          server_.Consent ? server_.Consent(session->Context, session)
                          : server_.Authorize(session->Context, session->ClientHello, video->RemoteAddr(),
                                              session->Authenticated);
      if (session->Context.Err()) {
        consented = false;
      } else if (refused) {
        (void)peer.Send(proto::Status{2, std::string(kConnectionRefused)});
        consented = false;
      } else if (peer.Send(proto::Status{0, std::string(kAccepted)})) {
        // Also when the viewer hung up as soon as it read the acceptance:
        // the hang-up closed the session before the send was done, so the
        // session ends here without its handler.
        consented = false;
      }
    }
    if (consented) handler_(session);
    session->Close();
    if (watcher.joinable()) watcher.join();
    session->Close();
    pairer_->remove(session);
  }

  // The update channel: one state frame, then the connection closes.
  void serveUpdate(const std::shared_ptr<net::Conn>& raw, const std::shared_ptr<net::TlsConn>& tls,
                   bool relayed) {
    ConnWriter writer(*tls);
    if (++updateConnections > kMaxUpdateConnections) {
      // Uncounted before the answer, which may take until the deadline.
      --updateConnections;
      (void)updatewire::Refuse(writer, "busy", kUpdateBusy);
      return;
    }
    Deferred uncount([] { --updateConnections; });
    if (!server_.Update) {
      (void)updatewire::Refuse(writer, "not_installed", kUpdateNotInstalled);
      return;
    }
    UpdatePeer peer{tls, raw, viewerCertificate(*tls), "", "", nullptr, false, relayed};
    if (std::optional<std::string> refusal = admitUpdate(peer)) {
      (void)updatewire::Refuse(writer, "not_admitted", *refusal);
      return;
    }
    if (tls->SetDeadline(net::Deadline{})) return;
    server_.Update(ctx_, peer);
  }

  // Authentication of an update viewer; the refusal text, or nothing with
  // peer filled in.
  std::optional<std::string> admitUpdate(UpdatePeer& peer) {
    const Server& s = server_;
    const std::string notAdmitted(kUpdateNotAdmitted);
    if (!peer.Certificate) return notAdmitted;
    peer.Fingerprint = peer.Certificate.PublicKeyFingerprint();
    const PeerIdentity identity{peer.Raw, peer.Certificate, peer.Fingerprint};
    if (isAICertificate(peer.Certificate)) {
      if (!s.AuthenticateAI) return notAdmitted;
      base::Result<AIViewer> ai = s.AuthenticateAI(ctx_, identity);
      if (!ai.ok()) return clockText(ai.error()).value_or(notAdmitted);
      if (!ai->Grant || ai->Email.empty()) return notAdmitted;
      peer.AI = ai->Grant;
      peer.Label = ai_.Label(*ai->Grant);
      return std::nullopt;
    }
    if (s.HomeGroup && !peer.Relayed && !s.HomeGroup->Verify(peer.Certificate, base::WallNow())) {
      peer.Home = true;
      return std::nullopt;
    }
    if (s.AuthenticatePeer) {
      base::Result<std::string> label = s.AuthenticatePeer(ctx_, identity);
      if (!label.ok()) return clockText(label.error()).value_or(notAdmitted);
      peer.Label = *label;
      return std::nullopt;
    }
    if (s.Authenticate && !s.Authenticate(ctx_, peer.Fingerprint)) return std::nullopt;
    return notAdmitted;
  }

  const Server& server_;
  const base::Context ctx_;
  const SessionHandler handler_;
  const AIRules ai_;
  const std::shared_ptr<pairer> pairer_;
  std::mutex connMu_;
  std::set<std::shared_ptr<net::Conn>> conns_;  // under connMu_
  // Unfinished handshakes by source and in all; refusals not yet logged and
  // when the last line was written. Under connMu_.
  std::map<std::string, int> handshaking_;
  int handshakingAll_ = 0;
  int refused_ = 0;
  std::optional<base::TimePoint> loggedRefusal_;
  base::TaskGroup tasks_;
};

}  // namespace

int UpdateConnections() { return updateConnections.load(); }

base::Error Server::Serve(const base::Context& ctx, net::Listener& listener, SessionHandler handler) const {
  auto [serverCtx, cancel] = base::WithCancel(ctx);
  serverRun run(*this, serverCtx, std::move(handler));
  std::thread shutdown([&run, &listener, serverCtx = serverCtx] {
    (void)serverCtx.WaitDone();
    (void)listener.Close();
    run.closeAll();
  });
  base::Error acceptErr;
  for (;;) {
    base::Result<std::unique_ptr<net::Conn>> conn = listener.Accept();
    if (!conn.ok()) {
      acceptErr = conn.error();
      break;
    }
    run.accept(std::shared_ptr<net::Conn>(std::move(*conn)));
  }
  const bool ended = static_cast<bool>(serverCtx.Err());
  cancel();
  shutdown.join();
  run.wait();
  // A session paired while the shutdown ran has not been closed yet.
  run.closeAll();
  return ended ? base::Error() : acceptErr;
}

}  // namespace kiv::transport
