#ifndef KIV_TRANSPORT_SESSION_H_
#define KIV_TRANSPORT_SESSION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "net/x509.h"
#include "proto/hello.h"
#include "transport/peer.h"

namespace kiv::transport {

class pairer;

// Where an accepted sync channel is delivered: one slot.
using SyncQueue = base::Queue<std::shared_ptr<Peer>>;

// One viewer session: its video and control channels, who the viewer is and
// the context every task working for it follows. Made by the pairer; the
// identity fields never change once the session is shared. Close may be
// called from any task, any number of times.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The channels; both are present once the session reaches its handler.
  std::shared_ptr<Peer> Video;
  std::shared_ptr<Peer> Control;
  proto::SessionID ID{};
  // The first channel's Hello with the name the agent shows: the AI label
  // and no host name for an AI viewer, else the viewer's label when it has
  // one.
  proto::Hello ClientHello;
  std::string ViewerFingerprint;
  std::string ViewerEmail;
  net::Certificate ViewerCertificate;
  std::shared_ptr<const relay::AIGrant> AI;
  bool ViewerHome = false;
  // The viewer was vouched for (home group, a certificate hook, an AI grant
  // or the relay) rather than let through to consent alone.
  bool Authenticated = false;
  // Ends when the session is closed or the server run ends.
  base::Context Context;

  // Cancels Context and closes both channels; never waits.
  void Close();
  // Close as a plain callback that may outlive the session.
  std::function<void()> CloseFunction();

  bool ViewOnly() const { return viewOnly_.load(); }
  void SetViewOnly(bool viewOnly) { viewOnly_.store(viewOnly); }

  // The AI label for an AI session, else the user name of the first
  // channel's Hello as the viewer claimed it.
  std::string ClaimedName() const;

  // The relay session of the control channel's connection; empty when the
  // control channel is not relayed.
  std::string RelaySession() const;

  // Expects a sync channel while ctx lives (attempt is the relay's attempt
  // number for a relayed one) and returns the queue it will be delivered
  // on. A later call replaces the expectation and its queue.
  std::shared_ptr<SyncQueue> ExpectSyncContext(const base::Context& ctx, uint64_t attempt);

  // Asks the relay beneath the control channel to open the sync channel;
  // "this session has no sync connection" for a channel without a relay.
  base::Error AcceptRelaySync(const base::Context& ctx, uint64_t attempt);

 private:
  friend class pairer;

  proto::Hello claimed_;
  std::string aiLabel_;
  std::function<void()> close_;
  base::CancelFunc cancel_;
  bool closed_ = false;    // under the pairer's lock
  bool handling_ = false;  // under the pairer's lock
  std::atomic<bool> viewOnly_{false};
  base::Timer halfPairTimer_;

  std::mutex syncMu_;
  std::shared_ptr<SyncQueue> syncWait_;      // under syncMu_
  uint64_t syncExpected_ = 0;                // under syncMu_
  std::optional<base::Context> syncContext_;  // under syncMu_
};

}  // namespace kiv::transport

#endif  // KIV_TRANSPORT_SESSION_H_
