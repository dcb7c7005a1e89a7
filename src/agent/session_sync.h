#ifndef KIV_AGENT_SESSION_SYNC_H_
#define KIV_AGENT_SESSION_SYNC_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/sync.h"
#include "kivsync/hub.h"
#include "transport/session.h"

namespace kiv::agent {

// The sync controller of one screen or still session: answers each SyncOpen
// with a refusal or a membership in the agent's hub, waits for the viewer's
// sync channel and runs its link until it ends, then ends the membership. One
// attempt runs at a time; a SyncOpen during one restarts sync once it has
// ended. The session sets the fields when it makes it; open is called by its
// control reader and wait when the session ends. Any thread.
class sessionSync {
 public:
  sessionSync() = default;
  sessionSync(const sessionSync&) = delete;
  sessionSync& operator=(const sessionSync&) = delete;
  ~sessionSync() { wait(); }

  // The agent's hub; none when sync is unavailable.
  kivsync::Hub* hub = nullptr;
  transport::Session* session = nullptr;
  // How long the sync sender holds back its next piece.
  std::function<base::Duration()> busy;
  // Sync may also be opened when the control channel runs through the relay.
  bool relay = false;
  // Whether sync may be opened now.
  std::function<bool()> allowed;
  // How long the viewer has to open its sync channel, and the relay to open
  // a relayed one.
  base::Duration channelWait = std::chrono::seconds(15);
  base::Clock* clock = &base::SystemClock();
  // Where an attempt's sync channel arrives: the session's ExpectSyncContext
  // unless set (tests deliver channels themselves).
  std::function<std::shared_ptr<transport::SyncQueue>(const base::Context&, uint64_t)> expect;

  // Handles a viewer's SyncOpen; the error is that of sending a SyncState.
  base::Error open();

  // Starts no more attempts, ends the running one and waits until it has
  // ended, its membership included.
  void wait();

 private:
  struct attempt;

  base::Error refuse(uint8_t reason, const std::string& text);
  base::Error startLocked(uint64_t number);
  void run(const std::shared_ptr<attempt>& a);

  std::mutex mu_;
  bool running_ = false;
  uint64_t reopen_ = 0;
  uint64_t attempt_ = 0;
  base::CancelFunc cancel_;
  std::shared_ptr<base::Event> done_;
  bool ended_ = false;
  base::TaskGroup tasks_;  // last: joined before the rest goes
};

}  // namespace kiv::agent

#endif  // KIV_AGENT_SESSION_SYNC_H_
