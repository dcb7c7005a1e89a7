#ifndef KIV_AGENT_RELAY_MODE_H_
#define KIV_AGENT_RELAY_MODE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/relay_ends.h"
#include "agentui/relay_control.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/sync.h"
#include "net/conn.h"
#include "proto/hello.h"
#include "relay/agent.h"
#include "serviceconfig/store.h"
#include "serviceconfig/watch.h"
#include "transport/server.h"
#include "transport/session.h"

namespace kiv::agent {

// Shows a notice to the person at the Mac: title and text.
using NoticeFunc = std::function<void(const std::string& title, const std::string& text)>;

// The fault texts of the relay mode.
inline constexpr std::string_view kRelayUnreadable = "Relay settings unreadable: repair or Disconnect relay";
inline constexpr std::string_view kRelayNeedsTLS =
    "Relay mode requires TLS: start without --no-tls or Disconnect relay";
inline constexpr std::string_view kRelayNotStarted = "Relay could not start: repair or Disconnect relay";

// Starts a watch of the relay folder, as serviceconfig::WatchSettings does.
using WatchFunc = std::function<base::Result<std::unique_ptr<serviceconfig::SettingsWatch>>(
    const std::string& folder, std::function<void()> changed, serviceconfig::LostFunc lost)>;

// What a relay mode runs on besides its folder. Production keeps the
// defaults; tests shorten the retry and pass their own clocks.
struct relayOptions {
  NoticeFunc notice;
  // The clock of the retry ticker, the renewal deadline and the session ends.
  base::Clock* clock = &base::SystemClock();
  base::Duration retry = std::chrono::seconds(10);
  serviceconfig::Clocks clocks;
  // From the first listen cycle on, watch the relay folder with this for
  // another program's changes of settings.json; none: no watch (the agent's
  // own mode passes serviceconfig::WatchSettings).
  WatchFunc watch;
  // Tests only: called by the destructor once no watch can start any more,
  // before it waits for the tasks.
  std::function<void()> ending;
};

// The agent's relay mode: joins the relay settings store to the serving
// loop, the relay client and the relay window. Per listen cycle it serves
// the LAN alone, the LAN and the relay, or nobody; it keeps every live
// session for relay-ordered and trust-change ends. Thread-safe: its lock
// guards the fields below it and is taken before the store's, never after.
// It must outlive every server its rule built, and every cycle context it
// was given must end before it is destroyed.
class macRelay final : public agentui::RelayControl {
 public:
  macRelay(std::string folder, relayOptions options);
  macRelay(const macRelay&) = delete;
  macRelay& operator=(const macRelay&) = delete;
  // Waits for the tasks of the cycles and of the session ends.
  ~macRelay() override;

  // What rule decided for one listen cycle. merged owns the listener to
  // serve when the relay is merged; listener is valid while the Rule and
  // the LAN listener live.
  struct Rule {
    net::Listener* listener = nullptr;
    bool relay = false;
    transport::Server server;
    std::shared_ptr<net::Listener> merged;
  };

  // The listener, relay flag and server of the listen cycle ctx: the LAN
  // listener and server unchanged while no relay is stored; with one, the
  // LAN and the cycle's relay agent merged under the relay-mode server. When
  // nobody may be served, the fault is set and the error is "relay mode is
  // configured but cannot be used".
  base::Result<Rule> rule(const base::Context& ctx, net::Listener& lan, const std::string& host,
                          const std::string& kivID, bool plaintext, const transport::Server& server);

  // Raised when the relay is set or removed: the order to start a new cycle.
  base::Signal& reload() { return reload_; }

  // Records a live session under its ID; the function removes it again.
  std::function<void()> track(const std::shared_ptr<transport::Session>& session);

  // The relay settings store; null while the settings are unreadable.
  std::shared_ptr<serviceconfig::Store> settingsStore() const { return currentStore(); }

  // The reason why nobody is served; empty while the agent serves.
  std::string fault() const;

  // Installs a store once settings.json is there and readable again; true
  // when it did.
  bool retry();

  // The retry ticker's period and clock.
  base::Duration retryPeriod() const { return options_.retry; }
  base::Clock& clock() const { return *options_.clock; }

  base::Error AddEmail(std::string_view text) override;
  base::Signal& Changed() override { return changed_; }
  base::Error RemoveEmail(std::string_view text) override;
  base::Error RemoveRelay() override;
  base::Error SetRelay(std::string_view text) override;
  agentui::RelayView View() override;

  // The relay agent's End callback: ends the sessions of relaySession.
  void relayEnded(const std::string& relaySession);

  // Ends every human session whose viewer the store no longer admits and
  // every AI session whose grant the store no longer trusts.
  void endUntrusted();

 private:
  struct cycle;

  // Opens the store on the folder: made with mode 0700, then Open.
  // The error when no store could be installed.
  base::Error open();
  void setFault(std::string_view text);
  std::shared_ptr<serviceconfig::Store> currentStore() const;
  std::shared_ptr<relay::Agent> currentAgent() const;

  base::Error start(const base::Context& ctx, const std::shared_ptr<serviceconfig::Store>& store,
                    const std::string& host, const std::string& kivID, const net::TlsCertificate& cert);
  relay::AgentConfig callbacks(const std::shared_ptr<cycle>& c, const std::string& host,
                                 const std::string& kivID);
  void report(const base::Context& ctx, const std::shared_ptr<relay::Agent>& agent, const std::string& kivID);
  transport::Server relayServer(const transport::Server& lan);

  // Whether cycle c's callbacks may act: its agent is the current one and
  // the stored relay is the one it started with. The caller holds mu_.
  bool bound(const cycle& c) const;
  void storeGroup(const cycle& c, const relay::Group& group);
  void recordState(const cycle& c, const relay::AgentState& state);

  base::Error admitAnnounced(const relay::Open& request);
  base::Result<std::string> admitPeer(const transport::PeerIdentity& peer);
  base::Result<transport::AIViewer> admitAI(const base::Context& ctx, const transport::PeerIdentity& peer);
  base::Result<net::Certificate> renewAI(const base::Context& ctx, const net::Certificate& cert,
                                         const relay::AIGrant& grant, bool lan);

  // After AddEmail or RemoveEmail: reports the list, re-checks the sessions.
  void emailsChanged();

  // Starts the folder watch once, when the options ask for it and the
  // destructor has not begun.
  void startWatch();
  // The folder watch's call: when another program changed settings.json (or
  // removed it or its folder: then the defaults hold), reads it again; a
  // change of the trusted list alone is applied at once, any other change
  // restarts serving.
  void settingsChanged();

  // Reads the folder again, writing nothing, once a write to stale or the
  // folder watch found that another program (relay-config) changed
  // settings.json: the fresh store (the defaults while the file is gone), or
  // the unreadable state when it cannot be used. Nothing when another task
  // replaced stale already. True when a store is installed.
  bool reread(const std::shared_ptr<serviceconfig::Store>& stale);
  // Raises reload and changed: serving starts again on the stored settings.
  void restart();
  // Runs write under the lock; when it found settings.json changed by
  // another program, runs it once more on the store read again and then
  // restarts serving. Write's last error.
  base::Error saveFresh(const std::function<base::Error()>& write);
  // After an edit of store failed with err: a stale store is read again and
  // serving restarts. err unchanged.
  base::Error edited(const std::shared_ptr<serviceconfig::Store>& store, base::Error err);
  // After a saved relay change: a failed deletion of the old group's CA set,
  // logged and worded for the window; none stays none.
  base::Error trustKept(base::Error err);

  std::string line(const serviceconfig::RelayConfiguration& config, const std::string& address,
                   const relay::AgentState& state, bool running, size_t members) const;

  const std::string folder_;
  const relayOptions options_;
  base::Signal reload_;
  base::Signal changed_;
  sessionEnder ender_;

  mutable std::mutex mu_;
  std::shared_ptr<serviceconfig::Store> store_;
  std::string fault_;
  std::shared_ptr<relay::Agent> agent_;
  uint64_t agentCycle_ = 0;  // the cycle agent_ belongs to
  uint64_t lastCycle_ = 0;
  std::string address_;
  // The relay identity's key, kept between cycles for the AI re-check.
  std::string agentKey_;
  relay::AgentState state_;
  std::map<proto::SessionID, std::shared_ptr<transport::Session>> active_;
  bool watching_ = false;
  bool ending_ = false;  // the destructor has begun
  // Stopped first by the destructor: its calls use everything here.
  std::unique_ptr<serviceconfig::SettingsWatch> watch_;

  // Last member: the cycles' tasks end before the fields they use go.
  base::TaskGroup tasks_;
};

// The relay mode on identityDirectory()/relay (made with mode 0700). Never
// fails: unreadable settings log "[RELAY] settings unreadable, serving
// nobody: %v" and leave the mode at fault.
std::unique_ptr<macRelay> openMacRelay(NoticeFunc notice = {});

// The same on a given folder; an empty folder stands for an identity
// directory that could not be found.
std::unique_ptr<macRelay> openRelayAt(const std::string& folder, relayOptions options = {});

// After rule failed: waits for a retry tick that finds the settings readable
// again or for a reload ("[RELAY] settings changed; trying again"), then
// true; false once ctx ended.
bool waitRelay(const base::Context& ctx, macRelay& relay);

}  // namespace kiv::agent

#endif  // KIV_AGENT_RELAY_MODE_H_
