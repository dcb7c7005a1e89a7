/*
 * Pairs incoming video and control channels into sessions keyed by the Hello's session ID, with
 * every table change under the pairer's one mutex. add validates the Hello, finds or creates the
 * session, checks that the new channel matches the first one's metadata, identity and, for AI
 * viewers, route, answers it, and returns the session once both slots are filled. A half-pair
 * timer closes sessions still missing a channel. addSync later hands a sync channel to a handled
 * session through the session's sync queue. Every close path marks the session closed and cancels
 * it under the lock, then closes its connections after the lock is released, through Closing.
 */
#include "transport/pairer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "net/conn.h"
#include "transport/relay_probe.h"

namespace kiv::transport {
namespace {

// The all-zero session ID is refused by checkHello.
bool zeroID(const proto::SessionID& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// Role and SessionID are left out: the two channels of one session differ in role, and the ID
// already matched to find the session.
bool sameMetadata(const proto::Hello& a, const proto::Hello& b) {
  return a.Kind == b.Kind && a.Hostname == b.Hostname && a.Username == b.Username && a.KivID == b.KivID &&
         a.Description == b.Description && a.Codecs == b.Codecs;
}

}  // namespace

pairer::pairer(base::Context ctx, proto::Hello hello, int limit, bool authorize, AIRules ai,
               base::Clock& clock)
    : limit_(std::max(limit, 1)),
      ctx_(std::move(ctx)),
      hello_(std::move(hello)),
      authorize_(authorize),
      ai_(std::move(ai)),
      clock_(clock) {}

// The send's own error is ignored; the refusal is returned either way, with the same text the
// viewer was sent.
base::Error pairer::refuse(Peer& peer, uint8_t code, std::string_view text) {
  (void)peer.Send(proto::Status{code, std::string(text)});
  return base::Error(std::string(text));
}

base::Error pairer::checkHello(Peer& peer, const proto::Hello& hello) {
  const bool roleOK = hello.Role == proto::ChannelRole::Video || hello.Role == proto::ChannelRole::Control;
  if (zeroID(hello.SessionID) || !roleOK || hello.Kind > proto::SessionKind::Still ||
      (hello.Kind == proto::SessionKind::Screen && hello.Codecs.empty())) {
    return refuse(peer, 2, kInvalidSessionHello);
  }
  bool common = false;
  // Every offered codec must have a value from 1 to 3 whatever the kind, so one out-of-range entry
  // refuses the Hello even if another entry is shared; common turns true once any offered codec is
  // also in the agent's list.
  for (proto::Codec codec : hello.Codecs) {
    const auto value = static_cast<uint8_t>(codec);
    if (value == 0 || value > 3) return refuse(peer, 2, kInvalidCodec);
    if (std::find(hello_.Codecs.begin(), hello_.Codecs.end(), codec) != hello_.Codecs.end()) common = true;
  }
  if (hello.Kind == proto::SessionKind::Screen && !common) return refuse(peer, 2, kNoCommonCodec);
  return base::Error();
}

// The session's context derives from the server context, so cancelling the server cancels every
// session. claimed_ keeps the Hello as sent for comparing the partner, while ClientHello is
// rewritten: an AI viewer shows the grant's label with no hostname and is view-only unless the
// rules allow control, and another viewer with a label shows that label as username.
std::shared_ptr<Session> pairer::create(const std::shared_ptr<Peer>& peer, const proto::Hello& hello,
                                        base::Duration timeout, bool authenticated) {
  auto session = std::make_shared<Session>();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  session->Context = ctx;
  session->cancel_ = cancel;
  session->ID = hello.SessionID;
  session->ClientHello = hello;
  session->claimed_ = hello;
  session->ViewerFingerprint = peer->Fingerprint;
  session->ViewerEmail = peer->Label;
  session->ViewerCertificate = peer->Certificate;
  session->AI = peer->AI;
  session->ViewerHome = peer->Home;
  session->Authenticated = authenticated;
  if (peer->AI) {
    session->aiLabel_ = ai_.Label(*peer->AI);
    session->ClientHello.Username = session->aiLabel_;
    session->ClientHello.Hostname.clear();
    session->SetViewOnly(!ai_.Control(*peer->AI));
  } else if (!peer->Label.empty()) {
    session->ClientHello.Username = peer->Label;
  }
  // Both callbacks hold weak pointers, so neither the stored close hook nor the timer keeps the
  // pairer or the session alive.
  std::weak_ptr<pairer> weakPairer = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  session->close_ = [weakPairer, weakSession] {
    std::shared_ptr<Session> s = weakSession.lock();
    if (!s) return;
    if (std::shared_ptr<pairer> p = weakPairer.lock()) {
      p->close(*s);
      return;
    }
    // The server run is over; nothing can pair into the session any more.
    s->cancel_();
    // Without a pairer there is no table or lock, so the channels are closed here directly instead
    // of through Closing.
    if (s->Video) (void)s->Video->Conn->Close();
    if (s->Control) (void)s->Control->Conn->Close();
  };
  sessions_[hello.SessionID] = session;
  // expire takes the lock and closes only if a slot is still empty; a partner that completes the
  // session first, under the same lock, leaves the timer nothing to do.
  session->halfPairTimer_ = clock_.AfterFunc(timeout, [weakPairer, weakSession] {
    std::shared_ptr<pairer> p = weakPairer.lock();
    std::shared_ptr<Session> s = weakSession.lock();
    if (p && s) p->expire(*s);
  });
  return session;
}

bool pairer::sameIdentity(const Session& session, const Peer& peer) const {
  if (peer.Fingerprint != session.ViewerFingerprint || peer.Label != session.ViewerEmail ||
      peer.Home != session.ViewerHome) {
    return false;
  }
  if (!peer.AI && !session.AI) return true;
  if (!peer.AI || !session.AI) return false;
  // Without a Same rule, two AI grants count as the same only when they are the same object.
  return ai_.Same ? ai_.Same(peer.AI.get(), session.AI.get()) : peer.AI == session.AI;
}

base::Error pairer::answer(Peer& peer, const proto::Hello& hello, proto::ChannelRole role, uint8_t code,
                           std::string_view text) {
  // The answer copies the agent's Hello but echoes the viewer's kind and session ID with this
  // channel's role, then sends a Status; a failed Hello write sends no Status.
  proto::Hello own = hello_;
  own.Kind = hello.Kind;
  own.Role = role;
  own.SessionID = hello.SessionID;
  KIV_RETURN_IF_ERROR(peer.Send(own));
  return peer.Send(proto::Status{code, std::string(text)});
}

base::Result<std::shared_ptr<Session>> pairer::add(const std::shared_ptr<Peer>& peer, const proto::Hello& hello,
                                                   base::Duration timeout, bool authenticated) {
  // closing is declared before the lock, so its destructor, which closes connections, runs after
  // the lock is released.
  Closing closing;
  std::lock_guard lock(mu_);
  KIV_RETURN_IF_ERROR(checkHello(*peer, hello));
  std::shared_ptr<Session> session;
  if (auto it = sessions_.find(hello.SessionID); it != sessions_.end()) {
    session = it->second;
  } else {
    // The limit counts table entries: with limit 4 and 4 sessions in the table a new ID is
    // refused, while channels for IDs already present still pair. Status code 1 appears only here;
    // the other refusals send 2.
    if (sessions_.size() >= static_cast<size_t>(limit_)) return refuse(*peer, 1, kBusy);
    session = create(peer, hello, timeout, authenticated);
  }
  // A session just created passes these checks and the route check, since claimed_ and its
  // identity came from this very channel.
  if (!sameMetadata(hello, session->claimed_)) return refuse(*peer, 2, kMetadataDiffers);
  if (!sameIdentity(*session, *peer)) return refuse(*peer, 2, kIdentitiesDiffer);
  if (peer->AI) {
    for (const std::shared_ptr<Peer>& present : {session->Video, session->Control}) {
      if (present && !ai_.SameRoute(*present->Conn, *peer->Conn)) return refuse(*peer, 2, kAIRoutesDiffer);
    }
  }
  const bool video = hello.Role == proto::ChannelRole::Video;
  std::shared_ptr<Peer>& slot = video ? session->Video : session->Control;
  const std::shared_ptr<Peer>& other = video ? session->Control : session->Video;
  if (slot) return refuse(*peer, 2, kDuplicateChannel);

  // Only the completing channel can be told to wait: with authorize set, a first video channel
  // gets Accepted with code 0 and its control partner gets the waiting text with code 3.
  const bool waiting = authorize_ && other;
  const base::Error answered = waiting ? answer(*peer, hello, hello.Role, 3, kWaitingForPermission)
                                       : answer(*peer, hello, hello.Role, 0, kAccepted);
  // A failed answer closes the whole session, including a partner already in its slot, and returns
  // the write error.
  if (answered) {
    closeLocked(*session, closing);
    return answered;
  }
  slot = peer;
  // Null tells the caller this was the first channel; the session stays in the table for its
  // partner.
  if (!other) return std::shared_ptr<Session>();
  // handling_ keeps closeLocked from erasing the session, so it counts toward the limit until
  // remove; stopping the timer under the lock means expire cannot close it afterwards.
  session->handling_ = true;
  session->halfPairTimer_.Stop();
  return session;
}

base::Error pairer::syncDecision(Session& session, const Peer& peer, std::shared_ptr<SyncQueue>& queue,
                                 std::optional<base::Context>& syncContext) {
  std::lock_guard lock(session.syncMu_);
  // Refused unless a sync is pending and both the session and its sync context are still live.
  if (!session.syncWait_ || session.Context.Err() || !session.syncContext_ || session.syncContext_->Err()) {
    return base::Error(std::string(kSyncNotRequested));
  }
  const net::Conn& control = *session.Control->Conn;
  // Both channels must be relayed or both direct; relayed ones must share one nonempty relay
  // session, and the attempt must equal syncExpected_, where 0 matches no attempt.
  const bool syncRelayed = Relayed(*peer.Conn).has_value();
  if (syncRelayed != Relayed(control).has_value()) return base::Error(std::string(kSyncRouteDiffers));
  if (syncRelayed) {
    const std::optional<std::string> controlSession = RelaySessionOf(control);
    const std::optional<std::string> syncSession = RelaySessionOf(*peer.Conn);
    const std::optional<uint64_t> attempt = SyncAttemptOf(*peer.Conn);
    if (!controlSession || controlSession->empty() || !syncSession || !attempt ||
        *controlSession != *syncSession) {
      return base::Error(std::string(kRelaySessionDiffers));
    }
    if (session.syncExpected_ == 0 || *attempt != session.syncExpected_) {
      return base::Error(std::string(kSyncAttemptDiffers));
    }
  }
  // Moving syncWait_ out makes the pending sync single-use: a second sync channel finds it empty
  // and is refused as not requested.
  queue = std::move(session.syncWait_);
  syncContext = session.syncContext_;
  return base::Error();
}

base::Error pairer::addSync(const std::shared_ptr<Peer>& peer, const proto::Hello& hello) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(hello.SessionID);
  const bool syncKind = hello.Kind == proto::SessionKind::Screen || hello.Kind == proto::SessionKind::Still;
  // A sync channel needs a live, fully paired session already being handled, of Screen or Still
  // kind matching the session's own.
  if (it == sessions_.end() || it->second->closed_ || !it->second->handling_ || !it->second->Video ||
      !it->second->Control || !syncKind || hello.Kind != it->second->ClientHello.Kind) {
    return refuse(*peer, 2, kNoSyncSession);
  }
  Session& session = *it->second;
  if (!sameIdentity(session, *peer)) return refuse(*peer, 2, kIdentitiesDiffer);
  std::shared_ptr<SyncQueue> queue;
  std::optional<base::Context> syncContext;
  if (base::Error refused = syncDecision(session, *peer, queue, syncContext)) {
    return refuse(*peer, 2, refused.Text());
  }
  std::shared_ptr<net::Conn> conn = peer->Conn;
  (void)base::AfterFunc(*syncContext, [conn] { (void)conn->Close(); });
  KIV_RETURN_IF_ERROR(answer(*peer, hello, proto::ChannelRole::Sync, 0, kAccepted));
  KIV_RETURN_IF_ERROR(peer->Conn->SetDeadline(net::Deadline{}));
  std::shared_ptr<Peer> delivered = peer;
  (void)queue->TryPush(delivered);
  return base::Error();
}

// Copies the pointers under the lock so callers can walk them without it.
std::vector<std::shared_ptr<Session>> pairer::sessions() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Session>> all;
  for (const auto& [id, session] : sessions_) all.push_back(session);
  return all;
}

void pairer::closeID(const proto::SessionID& id) {
  std::shared_ptr<Session> session;
  Closing closing;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    session = it->second;
    closeLocked(*session, closing);
  }
  session->cancel_();
}

// Erases only if the entry is this very session, so a newer session that reuses the ID stays.
void pairer::remove(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session->ID);
  if (it != sessions_.end() && it->second == session) sessions_.erase(it);
}

// Unlike closeLocked, this erases even a session marked as handled, freeing its slot at once.
void pairer::discard(const std::shared_ptr<Session>& session) {
  {
    Closing closing;
    std::lock_guard lock(mu_);
    closeLocked(*session, closing);
    auto it = sessions_.find(session->ID);
    if (it != sessions_.end() && it->second == session) sessions_.erase(it);
  }
  session->cancel_();
}

// Runs when the owning scope ends, after its lock is released, so no connection close happens
// under the pairer's lock.
pairer::Closing::~Closing() {
  for (const std::shared_ptr<net::Conn>& conn : conns_) (void)conn->Close();
}

void pairer::Closing::add(const Session& session) {
  if (session.Video) conns_.push_back(session.Video->Conn);
  if (session.Control) conns_.push_back(session.Control->Conn);
}

void pairer::closeLocked(Session& session, Closing& closing) {
  // A second close of the same session does nothing and gathers no channels.
  if (session.closed_) return;
  session.closed_ = true;
  if (!session.handling_) {
    auto it = sessions_.find(session.ID);
    if (it != sessions_.end() && it->second.get() == &session) sessions_.erase(it);
  }
  session.cancel_();
  closing.add(session);
}

void pairer::close(Session& session) {
  {
    Closing closing;
    std::lock_guard lock(mu_);
    closeLocked(session, closing);
  }
  session.cancel_();
}

void pairer::expire(Session& session) {
  Closing closing;
  std::lock_guard lock(mu_);
  // The missing-channel check and the close share one hold of the lock, so a partner paired just
  // before is never closed here.
  if (!session.Video || !session.Control) closeLocked(session, closing);
}

}  // namespace kiv::transport
