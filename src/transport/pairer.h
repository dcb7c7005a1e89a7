#ifndef KIV_TRANSPORT_PAIRER_H_
#define KIV_TRANSPORT_PAIRER_H_

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "net/conn.h"
#include "proto/hello.h"
#include "transport/ai_rules.h"
#include "transport/peer.h"
#include "transport/session.h"

namespace kiv::transport {

// The pairer's answers, each sent as a Status on the channel being paired
// and returned as an error of the same text.
inline constexpr std::string_view kInvalidSessionHello = "Invalid session Hello";
inline constexpr std::string_view kInvalidCodec = "Invalid codec capability";
inline constexpr std::string_view kNoCommonCodec = "No common video codec";
inline constexpr std::string_view kBusy = "Agent is busy: all viewer slots are occupied";
inline constexpr std::string_view kMetadataDiffers = "Session channel metadata differs";
inline constexpr std::string_view kIdentitiesDiffer = "Session viewer identities differ";
inline constexpr std::string_view kAIRoutesDiffer = "AI session channel routes differ";
inline constexpr std::string_view kDuplicateChannel = "Duplicate session channel";
inline constexpr std::string_view kNoSyncSession = "No session for this sync connection";
inline constexpr std::string_view kSyncNotRequested = "Sync was not requested";
inline constexpr std::string_view kSyncRouteDiffers = "Sync route differs";
inline constexpr std::string_view kRelaySessionDiffers = "Relay session differs";
inline constexpr std::string_view kSyncAttemptDiffers = "Sync attempt differs";
inline constexpr std::string_view kAccepted = "Accepted";
inline constexpr std::string_view kWaitingForPermission = "Waiting for permission on the remote computer";

// Joins the video and control channels of one server run into sessions by
// their session ID, keeps the session limit, answers every channel with the
// agent's Hello and a Status, and hands sync channels to the sessions that
// expect them. One lock serialises every operation, including the answers'
// writes; no hook ever runs under it. Any thread.
class pairer : public std::enable_shared_from_this<pairer> {
 public:
  // ctx is the server context, parent of every session's; hello the agent's
  // Hello template; limit the most sessions (below 1 counts as 1);
  // authorize whether a consent hook decides; clock times half pairs.
  pairer(base::Context ctx, proto::Hello hello, int limit, bool authorize, AIRules ai,
         base::Clock& clock = base::SystemClock());
  pairer(const pairer&) = delete;
  pairer& operator=(const pairer&) = delete;

  // Pairs a video or control channel. Returns the session when this channel
  // completed it, null when it is the first channel, or the refusal the
  // viewer has been sent. timeout is how long a first channel waits for its
  // partner. authenticated says the viewer was vouched for.
  base::Result<std::shared_ptr<Session>> add(const std::shared_ptr<Peer>& peer, const proto::Hello& hello,
                                             base::Duration timeout, bool authenticated);

  // Hands a sync channel to its session; an error when refused (the viewer
  // has been answered).
  base::Error addSync(const std::shared_ptr<Peer>& peer, const proto::Hello& hello);

  // Every session in the table.
  std::vector<std::shared_ptr<Session>> sessions();

  // Closes the session of id, if any.
  void closeID(const proto::SessionID& id);

  // Takes a handled session out of the table once its handler is done.
  void remove(const std::shared_ptr<Session>& session);

  // Closes a session whose completing channel could not take it over (its
  // handler never runs) and frees its slot at once.
  void discard(const std::shared_ptr<Session>& session);

  // Close of a session: marks it closed and cancels it under the lock, then
  // closes its channels after releasing the lock.
  void close(Session& session);

 private:
  // Connections of closed sessions, closed when it goes out of scope.
  // Declared before the lock it outlives: a TLS channel's close writes its
  // close_notify, which must never happen under the pairer's lock.
  class Closing {
   public:
    Closing() = default;
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;
    ~Closing();
    void add(const Session& session);

   private:
    std::vector<std::shared_ptr<net::Conn>> conns_;
  };

  // Marks the session closed, takes it out of the table unless it is being
  // handled and cancels it; its channels go to closing. The caller holds
  // the lock.
  void closeLocked(Session& session, Closing& closing);
  // The half-pair timer: closes the session when a channel is still
  // missing, checked and closed in one hold of the lock.
  void expire(Session& session);
  base::Error refuse(Peer& peer, uint8_t code, std::string_view text);
  base::Error checkHello(Peer& peer, const proto::Hello& hello);
  std::shared_ptr<Session> create(const std::shared_ptr<Peer>& peer, const proto::Hello& hello,
                                  base::Duration timeout, bool authenticated);
  bool sameIdentity(const Session& session, const Peer& peer) const;
  base::Error answer(Peer& peer, const proto::Hello& hello, proto::ChannelRole role, uint8_t code,
                     std::string_view text);
  base::Error syncDecision(Session& session, const Peer& peer, std::shared_ptr<SyncQueue>& queue,
                           std::optional<base::Context>& syncContext);

  std::mutex mu_;
  std::map<proto::SessionID, std::shared_ptr<Session>> sessions_;  // under mu_
  const int limit_;
  const base::Context ctx_;
  const proto::Hello hello_;
  const bool authorize_;
  const AIRules ai_;
  base::Clock& clock_;
};

}  // namespace kiv::transport

#endif  // KIV_TRANSPORT_PAIRER_H_
