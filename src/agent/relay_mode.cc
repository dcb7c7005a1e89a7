/*
 * Runs the relay side of the agent. It holds the relay settings store in a folder, starts a relay
 * login for each listen cycle, decides how viewers are admitted and ends sessions that are no
 * longer trusted. rule is called each cycle: it starts the folder watch, reads the stored relay
 * and, when one is configured and TLS is available, starts an Agent whose callbacks are tied to
 * that cycle, merging its listener with the LAN one. mu_ guards the store, agent, fault, state and
 * active sessions. Edits made here or on disk by another program signal reload_ and changed_,
 * which waitRelay and observers of the view wait on.
 */
#include "agent/relay_mode.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "agent/host.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "base/wait.h"
#include "buildinfo/buildinfo.h"
#include "profile/collect.h"
#include "profile/watch.h"
#include "relay/endpoint.h"
#include "relay/socket.h"
#include "relay/system_info.h"
#include "relay/viewer_trust.h"
#include "transport/merged_listener.h"
#include "transport/relay_probe.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;

// The relay agent's Rest setting, the delay given to profile publishing, and the longest an AI
// grant renewal waits on the relay.
constexpr auto kRest = 60s;
constexpr auto kPublishDelay = 30s;
constexpr auto kRenewWait = 2s;

// rule returns this one error for each refusal; the specific reason is kept in fault_ through
// setFault.
const base::Error& errCannotServe() {
  static const base::Error err("relay mode is configured but cannot be used");
  return err;
}

base::Error unreadable() { return base::Error(std::string(kRelayUnreadable)); }

// Removes path; a file that is not there is no error.
base::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::PathError("remove", path, errno);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The folder watch's last call: it cannot follow the folder any more.
void watchLost(const base::Error& why) {
  base::Logf("[RELAY] the relay folder can no longer be watched; relay-config changes are read at the next start: {}",
             why);
}

// Moves the email and the grant out of the relay result, turning the grant into a shared const
// pointer for the transport layer.
transport::AIViewer toTransport(relay::AIViewer viewer) {
  return {std::move(viewer.Email), std::make_shared<const relay::AIGrant>(std::move(viewer.Grant))};
}

}  // namespace

// One listen cycle's relay login: the relay it started with, so that its
// callbacks never act for a relay set since, and the token its Enroll gave.
struct macRelay::cycle {
  // Taken from lastCycle_ when the cycle starts; it is compared with agentCycle_ to tell whether
  // this cycle's agent is still current.
  uint64_t serial = 0;
  std::string address;
  std::string pin;
  std::string fingerprint;  // the relay identity's key
  std::mutex mu;
  // The enrollment token Enroll handed out for this login. Enrolled drops the stored token only
  // while it still equals this one.
  std::string handed;  // under mu
};

// An empty folder marks the relay unreadable without touching the disk. Otherwise open creates the
// folder and loads the store, and its error shows up only through fault_ and the log.
macRelay::macRelay(std::string folder, relayOptions options)
    : folder_(std::move(folder)), options_(std::move(options)), ender_(*options_.clock) {
  if (folder_.empty()) {
    fault_ = kRelayUnreadable;
    return;
  }
  (void)open();
}

// ending_ is set first so that startWatch cannot begin a new watch. The existing watch is stopped
// outside the lock, the ending hook runs, and every task is waited for before the agent is
// dropped.
macRelay::~macRelay() {
  std::unique_ptr<serviceconfig::SettingsWatch> watch;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    watch = std::move(watch_);
  }
  // Outside the lock, which its calls take.
  if (watch) watch->Stop();
  if (options_.ending) options_.ending();
  tasks_.Wait();
  // An Agent left by a cycle is dropped while the fields its stopping
  // callbacks use are still here.
  std::shared_ptr<relay::Agent> agent;
  {
    std::lock_guard lock(mu_);
    agent = std::move(agent_);
  }
}

// Creates the folder and opens the store. Under the lock it then either installs the store or
// drops it and marks the relay unreadable.
base::Error macRelay::open() {
  base::Error err = base::MakeDirs(folder_);
  serviceconfig::Opened opened;
  if (!err) {
    opened = serviceconfig::Open(folder_, options_.clocks);
    err = opened.err;
  }
  std::lock_guard lock(mu_);
  if (opened.store) {
    // A store comes back with the error of writing fresh defaults; it is
    // usable all the same.
    store_ = opened.store;
    // Only the unreadable fault is cleared here; a TLS or start fault set by rule stays until the
    // next rule call.
    if (fault_ == kRelayUnreadable) fault_.clear();
    return {};
  }
  base::Logf("[RELAY] settings unreadable, serving nobody: {}", err);
  store_.reset();
  fault_ = kRelayUnreadable;
  return err;
}

std::unique_ptr<macRelay> openRelayAt(const std::string& folder, relayOptions options) {
  return std::make_unique<macRelay>(folder, std::move(options));
}

// The agent's relay lives in the relay folder under the identity directory, with file watching on.
// Without that directory it opens with an empty folder, which serves nobody.
std::unique_ptr<macRelay> openMacRelay(NoticeFunc notice) {
  relayOptions options;
  options.notice = std::move(notice);
  options.watch = serviceconfig::WatchSettings;
  base::Result<std::string> dir = identityDirectory();
  if (!dir.ok()) {
    base::Logf("[RELAY] settings unreadable, serving nobody: {}", dir.error());
    return openRelayAt("", std::move(options));
  }
  return openRelayAt(*dir + "/relay", std::move(options));
}

// An unchanged text returns without logging or notifying, so repeated rule calls with the same
// fault log it once. An empty text clears the fault without a log line but still notifies.
void macRelay::setFault(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    if (fault_ == text) return;
    fault_ = text;
  }
  if (!text.empty()) base::Logf("[RELAY] not serving: {}", text);
  changed_.Notify();
}

std::string macRelay::fault() const {
  std::lock_guard lock(mu_);
  return fault_;
}

std::shared_ptr<serviceconfig::Store> macRelay::currentStore() const {
  std::lock_guard lock(mu_);
  return store_;
}

std::shared_ptr<relay::Agent> macRelay::currentAgent() const {
  std::lock_guard lock(mu_);
  return agent_;
}

// One decision per listen cycle. With no store, the cycle is refused. With no configured relay,
// only the LAN listener serves. A configured relay needs TLS with a certificate chain and a
// started login; it then serves on the merged listener with the relay server's hooks.
base::Result<macRelay::Rule> macRelay::rule(const base::Context& ctx, net::Listener& lan, const std::string& host,
                                            const std::string& kivID, bool plaintext,
                                            const transport::Server& server) {
  startWatch();
  std::shared_ptr<serviceconfig::Store> store = currentStore();
  if (!store) {
    setFault(kRelayUnreadable);
    return errCannotServe();
  }
  if (!store->RelayConfig().Configured) {
    setFault("");
    return Rule{&lan, false, server, nullptr};
  }
  if (plaintext || !server.TLS || server.TLS->certificate.chain.empty()) {
    setFault(kRelayNeedsTLS);
    return errCannotServe();
  }
  if (base::Error err = start(ctx, store, host, kivID, server.TLS->certificate)) {
    base::Logf("[RELAY] not started: {}", err);
    setFault(kRelayNotStarted);
    return errCannotServe();
  }
  setFault("");
  std::shared_ptr<relay::Agent> agent = currentAgent();
  // The LAN listener belongs to the serving loop, which keeps it past the
  // merged one.
  std::shared_ptr<net::Listener> lanMember(&lan, [](net::Listener*) {});
  std::shared_ptr<net::Listener> relayMember(agent->Listener());
  std::shared_ptr<net::Listener> merged = transport::Listeners({lanMember, relayMember});
  // The merged listener is also returned as a shared pointer in the Rule, which keeps it alive
  // while its raw pointer is in use.
  return Rule{merged.get(), true, relayServer(server), merged};
}

// The endpoint and identity are parsed before anything is shared, so a bad address, pin or
// certificate returns with the previous agent untouched. Under the lock, the new cycle takes the
// next serial, becomes current and starts from an empty connection state.
base::Error macRelay::start(const base::Context& ctx, const std::shared_ptr<serviceconfig::Store>& store,
                            const std::string& host, const std::string& kivID, const net::TlsCertificate& cert) {
  serviceconfig::RelayConfiguration config = store->RelayConfig();
  if (!config.Configured) return base::Error("relay: no relay is stored");
  KIV_ASSIGN_OR_RETURN(relay::Endpoint endpoint, relay::ParseEndpoint(config.Address, config.Pin));
  KIV_ASSIGN_OR_RETURN(relay::Identity identity, relay::IdentityOf(cert));

  auto c = std::make_shared<cycle>();
  c->address = config.Address;
  c->pin = config.Pin;
  c->fingerprint = identity.Fingerprint();
  relay::AgentConfig config2 = callbacks(c, host, kivID);
  config2.Endpoint = endpoint;
  config2.Identity = std::move(identity);
  auto agent = std::make_shared<relay::Agent>(std::move(config2));
  {
    std::lock_guard lock(mu_);
    c->serial = ++lastCycle_;
    agent_ = agent;
    agentCycle_ = c->serial;
    agentKey_ = c->fingerprint;
    address_ = endpoint.Address();
    state_ = {};
  }
  // Three tasks run per cycle: the login itself, the system profile reporter, and a watcher that
  // clears the agent once ctx is done.
  tasks_.Go([agent, ctx] { agent->Run(ctx); });
  tasks_.Go([this, agent, ctx, kivID] { report(ctx, agent, kivID); });
  tasks_.Go([this, c, ctx] {
    (void)ctx.WaitDone();
    {
      std::lock_guard lock(mu_);
      // A later start already owns agent_, and clearing it here would drop that newer cycle's
      // agent.
      if (agentCycle_ != c->serial) return;
      agent_.reset();
      agentCycle_ = 0;
      state_ = {};
    }
    changed_.Notify();
  });
  base::Logf("[RELAY] logging in at {}", endpoint.Address());
  return {};
}

// Callbacks that read or write relay settings go through bound. A login whose cycle is no longer
// current, or whose stored relay address or pin has changed since, hands out no token, reports no
// emails and stores no group.
relay::AgentConfig macRelay::callbacks(const std::shared_ptr<cycle>& c, const std::string& host,
                                         const std::string& kivID) {
  relay::AgentConfig config;
  config.Name = host;
  config.Rest = kRest;
  config.Logf = [](std::string_view line) { base::Log(line); };
  // Hands out the stored enrollment token and records it as this cycle's; an unbound cycle gets an
  // empty token.
  config.Enroll = [this, c]() -> std::string {
    std::lock_guard lock(mu_);
    if (!bound(*c)) return "";
    std::string token = store_->RelayConfig().Enroll;
    std::lock_guard handed(c->mu);
    c->handed = token;
    return token;
  };
  config.Enrolled = [this, c] {
    // The token is cleared through saveFresh, so a store that is stale on disk is reread and the
    // write tried once more.
    base::Error err = saveFresh([this, c]() -> base::Error {
      if (!store_) return {};
      serviceconfig::RelayConfiguration stored = store_->RelayConfig();
      std::lock_guard handed(c->mu);
      // Only the token this login sent was accepted; a token stored since
      // still waits for its own login.
      if (stored.Address != c->address || stored.Pin != c->pin || c->handed.empty() || stored.Enroll != c->handed) {
        return {};
      }
      return store_->Enrolled();
    });
    if (err) base::Logf("[RELAY] could not drop the enrollment token: {}", err);
  };
  config.TrustedEmails = [this, c]() -> std::vector<std::string> {
    std::lock_guard lock(mu_);
    if (!bound(*c)) return {};
    return store_->RelayConfig().Emails;
  };
  const std::string version = buildinfo::Release();
  // The system profile is collected afresh on each call.
  config.System = [version, kivID] { return relay::SystemFromProfile(kivID, profile::Collect(version)); };
  config.Group = [this, c](const relay::Group& group) { storeGroup(*c, group); };
  config.Generation = [this]() -> relay::GroupGeneration {
    std::shared_ptr<serviceconfig::Store> store = currentStore();
    if (!store) return {};
    serviceconfig::CAGenerationInfo info = store->CAGeneration();
    return {info.Group, info.Generation};
  };
  config.Admit = [this](const relay::Open& request) { return admitAnnounced(request); };
  config.End = [this](const std::string& relaySession) { relayEnded(relaySession); };
  config.State = [this, c](const relay::AgentState& state) { recordState(*c, state); };
  return config;
}

// True only when a store is held, this cycle is the current one, and the stored relay is still
// configured with this cycle's address and pin. Callers hold mu_, directly or through saveFresh.
bool macRelay::bound(const cycle& c) const {
  if (!store_ || agentCycle_ != c.serial) return false;
  serviceconfig::RelayConfiguration stored = store_->RelayConfig();
  return stored.Configured && stored.Address == c.address && stored.Pin == c.pin;
}

// The CA certificates are copied out first. The group is saved only for a bound cycle. After an
// attempted save, even a failed one, the group is logged, sessions the new trust refuses are
// ended, and observers are notified.
void macRelay::storeGroup(const cycle& c, const relay::Group& group) {
  std::vector<net::Bytes> certificates;
  certificates.reserve(group.CAs.size());
  for (const relay::CA& ca : group.CAs) certificates.push_back(ca.Certificate);
  bool stored = false;
  base::Error err = saveFresh([&]() -> base::Error {
    stored = bound(c);
    if (!stored) return {};
    return store_->SetCASet(group.GroupID, group.Generation, certificates, group.Members);
  });
  if (!stored) return;
  if (err) base::Logf("[RELAY] could not save the group: {}", err);
  base::Logf("[RELAY] group generation {}: {} CA(s), {} member(s)", group.Generation, certificates.size(),
             group.Members.size());
  endUntrusted();
  changed_.Notify();
}

// Keeps the latest state of a bound login for View. Only an error is logged, using the address
// read under the lock.
void macRelay::recordState(const cycle& c, const relay::AgentState& state) {
  std::string address;
  {
    std::lock_guard lock(mu_);
    if (!bound(c)) return;
    state_ = state;
    address = address_;
  }
  if (!state.Error.empty()) base::Logf("[RELAY] {} · not connected ({})", address, state.Error);
  changed_.Notify();
}

// Publishes the system profile to this agent while ctx lasts, triggered by system change notices
// when they are available. When they are not, Publish is given no trigger.
void macRelay::report(const base::Context& ctx, const std::shared_ptr<relay::Agent>& agent,
                      const std::string& kivID) {
  base::Result<profile::Watch> watch = profile::Changes(ctx);
  std::shared_ptr<profile::Notices> trigger;
  if (watch.ok()) {
    trigger = watch->Changes;
  } else {
    base::Logf("[RELAY] system notifications unavailable: {}", watch.error());
  }
  const std::string version = buildinfo::Release();
  (void)profile::Publish(
      ctx, trigger, kPublishDelay, [&version] { return profile::Collect(version); },
      [&agent, &kivID](const proto::Profile& p) {
        agent->UpdateSystem(relay::SystemFromProfile(kivID, p));
        return base::Error();
      });
  if (watch.ok()) watch->Stop();
}

// Turns a copy of the LAN server into the relay one: client certificates required, no home group,
// Still set, and admission through this relay's peer, AI and renewal hooks. rule checked
// beforehand that TLS is present, so s.TLS is set.
transport::Server macRelay::relayServer(const transport::Server& lan) {
  transport::Server s = lan;
  // Every viewer presents a certificate; the hooks judge it, since the
  // TLS layer verifies nothing.
  s.TLS->clientAuth = net::ClientAuth::kRequire;
  s.HomeGroup = nullptr;
  s.Still = true;
  s.AuthenticatePeer = [this](const base::Context&, const transport::PeerIdentity& peer) { return admitPeer(peer); };
  s.AuthenticateAI = [this](const base::Context& ctx, const transport::PeerIdentity& peer) {
    return admitAI(ctx, peer);
  };
  s.RenewAI = [this](const base::Context& ctx, const net::Certificate& cert, const relay::AIGrant& grant, bool lanFlag) {
    return renewAI(ctx, cert, grant, lanFlag);
  };
  // The LAN prompt is captured by value, so the consent hook does not depend on the LAN server
  // outliving it.
  auto authorize = lan.Authorize;
  s.Consent = [authorize](const base::Context& ctx, const std::shared_ptr<transport::Session>& session) -> base::Error {
    // Without a prompt nobody is asked, and a viewer nobody was asked about
    // is not let in.
    if (!authorize) return base::Error("agent: no connection-request prompt");
    proto::Hello hello = session->ClientHello;
    if (session->AI) {
      // An AI session reaches the prompt as "NAME (AI) for PARENT", with the hostname cleared.
      hello.Username = session->AI->Name + " (AI) for " + session->AI->ParentName;
      hello.Hostname.clear();
    }
    return authorize(ctx, hello, session->Video->Conn->RemoteAddr(), session->Authenticated);
  };
  return s;
}

base::Error macRelay::admitAnnounced(const relay::Open& request) {
  base::Result<net::Certificate> cert = net::Certificate::FromDer(request.Certificate);
  // The announcement is refused unless its certificate parses and the certificate's key
  // fingerprint equals the announced viewer.
  if (!cert.ok() || cert->PublicKeyFingerprint() != request.Viewer) return relay::ErrNotTrusted();
  std::shared_ptr<serviceconfig::Store> store;
  std::string fingerprint;
  {
    std::lock_guard lock(mu_);
    store = store_;
    // With no agent running, the fingerprint stays empty and the store judges the announcement
    // against that.
    if (agent_) fingerprint = agent_->Fingerprint();
  }
  if (!store) return relay::ErrNotTrusted();
  return store->Announced(*cert, fingerprint);
}

base::Result<std::string> macRelay::admitPeer(const transport::PeerIdentity& peer) {
  std::optional<std::string> announced = transport::Relayed(*peer.Conn);
  // A relayed connection must carry the key it was announced with. A direct connection has no
  // announcement and is admitted by the store as not relayed, at the current wall clock time.
  if (announced && *announced != peer.Fingerprint) return base::Error("relayed peer is not the announced key");
  std::shared_ptr<serviceconfig::Store> store = currentStore();
  if (!store) return relay::ErrNotTrusted();
  return store->Admit(peer.Certificate, announced.has_value(), options_.clocks.Wall());
}

base::Result<transport::AIViewer> macRelay::admitAI(const base::Context& ctx, const transport::PeerIdentity& peer) {
  std::optional<std::string> announced = transport::Relayed(*peer.Conn);
  if (announced && *announced != peer.Fingerprint) return relay::ErrNotTrusted();
  std::shared_ptr<serviceconfig::Store> store;
  std::shared_ptr<relay::Agent> agent;
  {
    std::lock_guard lock(mu_);
    store = store_;
    agent = agent_;
  }
  // Both a store and a running agent are needed, since the grant is checked against the agent's
  // fingerprint.
  if (!store || !agent) return relay::ErrNotTrusted();
  serviceconfig::RenewFunc renew = [this](const base::Context& c, const net::Certificate& cert,
                                          const relay::AIGrant& grant, bool lan) { return renewAI(c, cert, grant, lan); };
  KIV_ASSIGN_OR_RETURN(relay::AIViewer viewer,
                       store->AdmitAIViewer(ctx, peer.Certificate, agent->Fingerprint(), announced.has_value(), renew));
  return toTransport(std::move(viewer));
}

// Asks the relay to renew the grant within kRenewWait, then records the renewed certificate in the
// store. If recording fails, the renewal is not returned.
base::Result<net::Certificate> macRelay::renewAI(const base::Context& ctx, const net::Certificate& cert,
                                                 const relay::AIGrant& grant, bool lan) {
  std::shared_ptr<serviceconfig::Store> store;
  std::shared_ptr<relay::Agent> agent;
  {
    std::lock_guard lock(mu_);
    store = store_;
    agent = agent_;
  }
  if (!store || !agent) return base::Error("relay login unavailable");
  auto [renewCtx, cancel] = base::WithTimeout(ctx, *options_.clock, kRenewWait);
  base::Result<net::Certificate> renewed = agent->RenewAIGrant(renewCtx, cert, grant, lan);
  // Releases the timeout as soon as the renewal answers, instead of leaving it until kRenewWait
  // passes.
  cancel();
  if (!renewed.ok()) return renewed.error();
  KIV_RETURN_IF_ERROR(store->RenewedAI(*renewed, cert, grant, agent->Fingerprint(), lan));
  return renewed;
}

// Registers the session under its ID, replacing any entry with the same ID, and returns the
// function that removes it again.
std::function<void()> macRelay::track(const std::shared_ptr<transport::Session>& session) {
  std::lock_guard lock(mu_);
  active_[session->ID] = session;
  return [this, session] {
    std::lock_guard inner(mu_);
    auto it = active_.find(session->ID);
    // Only this session's own entry: another with the same ID may have
    // taken its place.
    if (it != active_.end() && it->second == session) active_.erase(it);
  };
}

// Called on each waitRelay tick to reopen an unreadable store. It does nothing while a store is
// held or when no folder is set.
bool macRelay::retry() {
  {
    std::lock_guard lock(mu_);
    if (store_ || folder_.empty()) return false;
  }
  // A deleted file stays deleted: Open would write fresh defaults.
  if (!exists(folder_ + "/" + std::string(serviceconfig::kSettingsFile))) return false;
  serviceconfig::Opened opened = serviceconfig::Open(folder_, options_.clocks);
  if (!opened.store) return false;
  {
    std::lock_guard lock(mu_);
    store_ = opened.store;
  }
  base::Log("[RELAY] settings readable again");
  setFault("");
  return true;
}

// Replaces stale with what is on disk unless another thread has already replaced it, checking both
// before and after the read, which runs outside the lock. Returns whether a store is held
// afterwards.
bool macRelay::reread(const std::shared_ptr<serviceconfig::Store>& stale) {
  {
    std::lock_guard lock(mu_);
    if (store_ != stale) return store_ != nullptr;
  }
  // Written by the other program, the folder stays as it left it.
  serviceconfig::Opened opened = serviceconfig::Reread(folder_, options_.clocks);
  {
    std::lock_guard lock(mu_);
    if (store_ != stale) return store_ != nullptr;
    store_ = opened.store;
    if (!store_) {
      fault_ = kRelayUnreadable;
    } else if (fault_ == kRelayUnreadable) {
      fault_.clear();
    }
  }
  if (!opened.store) {
    base::Logf("[RELAY] settings unreadable, serving nobody: {}", opened.err);
    return false;
  }
  // A missing file still yields a store, so serving goes on rather than stopping.
  if (opened.missing) {
    // As a fresh folder would be, until the other program writes it again.
    base::Log("[RELAY] settings.json was removed by another program; serving on the default settings");
  } else {
    base::Log("[RELAY] settings changed by another program; read them again");
  }
  return true;
}

void macRelay::startWatch() {
  // Called from rule on every cycle; watching_ limits it to one start.
  std::lock_guard lock(mu_);
  // A watch started once the destructor has begun would call into what it
  // is taking down.
  if (!options_.watch || watching_ || ending_ || folder_.empty()) return;
  watching_ = true;
  // Started under the lock, so that the destructor finds it or keeps it from
  // starting; its calls wait for the lock meanwhile.
  base::Result<std::unique_ptr<serviceconfig::SettingsWatch>> watch = options_.watch(
      folder_, [this] { settingsChanged(); }, watchLost);
  if (!watch.ok()) {
    // watching_ stays set, so a watch that failed to start is not tried again by later cycles.
    base::Logf("[RELAY] changes of the relay settings by other programs are read only at the next edit: {}",
               watch.error());
    return;
  }
  watch_ = std::move(*watch);
}

// Only a change this store did not write itself leads anywhere. A reread that leaves no store
// restarts serving.
void macRelay::settingsChanged() {
  std::shared_ptr<serviceconfig::Store> stale = currentStore();
  // The agent's own saves leave the file as its store has it.
  if (!stale || !stale->ChangedOnDisk()) return;
  serviceconfig::Settings before = stale->Snapshot();
  if (!reread(stale)) {
    restart();
    return;
  }
  std::shared_ptr<serviceconfig::Store> fresh = currentStore();
  if (!fresh) return;
  const serviceconfig::Settings after = fresh->Snapshot();
  // The revision differs after any reread, so it is copied across to compare content alone. Equal
  // content does nothing; a change only in trusted emails updates the list in place; any other
  // change restarts.
  before.Revision = after.Revision;
  if (before == after) return;
  if (before.Relay && after.Relay) {
    before.Relay->Emails = after.Relay->Emails;
    // A revoked address is shut out at once, as the relay window's Remove
    // does, although relay-config never tells a running agent.
    if (before == after) {
      emailsChanged();
      return;
    }
  }
  restart();
}

// reload_ wakes waitRelay to begin a new cycle, and changed_ tells observers that the view may
// have changed.
void macRelay::restart() {
  reload_.Notify();
  changed_.Notify();
}

// Runs write under mu_ against the current store. On a stale-revision error, it rereads the file,
// runs write once more if a store is then held, and restarts.
base::Error macRelay::saveFresh(const std::function<base::Error()>& write) {
  std::shared_ptr<serviceconfig::Store> used;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    used = store_;
    err = write();
  }
  // A write that failed for another reason, or that ran with no store, returns its error without a
  // restart.
  if (!used || !err.Is(serviceconfig::ErrStale())) return err;
  if (reread(used)) {
    std::lock_guard lock(mu_);
    err = write();
  }
  // Only now, so that the next cycle's login finds the write done.
  restart();
  return err;
}

base::Error macRelay::edited(const std::shared_ptr<serviceconfig::Store>& store, base::Error err) {
  // Every edit names the store's current revision, so a stale one means
  // another program changed settings.json: the edit was prepared on what
  // that program replaced, and the person tries again on what is there now.
  if (err.Is(serviceconfig::ErrStale())) {
    (void)reread(store);
    restart();
  }
  return err;
}

// A missing error passes through unchanged; any other is logged and wrapped with the old group's
// trust as context.
base::Error macRelay::trustKept(base::Error err) {
  if (!err) return err;
  base::Logf("[RELAY] could not clear the old group's trust: {}", err);
  return base::Error::Wrap(err, "the old group's trust could not be cleared");
}

// Blocks until a new cycle should begin. It returns true when a tick reopened the store or a
// reload was signalled, and false when ctx ends. Ticks that reopen nothing keep it waiting.
bool waitRelay(const base::Context& ctx, macRelay& relay) {
  base::Ticker ticker(relay.clock(), relay.retryPeriod());
  for (;;) {
    size_t which = base::Wait(ticker, relay.reload(), ctx.Done());
    if (which == 0 && relay.retry()) return true;
    if (which == 1) {
      base::Log("[RELAY] settings changed; trying again");
      return true;
    }
    if (which == 2) return false;
  }
}

// While the agent runs, the parsed endpoint address is shown, otherwise the stored one. Connected
// with 1 member reads "ADDR · connected · 1 person in its group", and with 3 members "3 people".
// Not connected reads "ADDR · not connected (ERROR)" or, with no error, "ADDR · connecting".
std::string macRelay::line(const serviceconfig::RelayConfiguration& config, const std::string& address,
                           const relay::AgentState& state, bool running, size_t members) const {
  std::string text = running ? address : config.Address;
  if (state.Connected) {
    text += " · connected · ";
    text += members == 1 ? "1 person" : std::to_string(members) + " people";
    return text + " in its group";
  }
  if (!state.Error.empty()) return text + " · not connected (" + state.Error + ")";
  return text + " · connecting";
}

// Takes a snapshot under the lock and builds the view outside it. With no store only the fault
// shows. With a fault, the fault shows along with the stored emails. With no relay, the local
// network text shows. Otherwise the status line shows.
agentui::RelayView macRelay::View() {
  std::shared_ptr<serviceconfig::Store> store;
  std::string fault;
  std::string address;
  relay::AgentState state;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    store = store_;
    fault = fault_;
    address = address_;
    state = state_;
    running = agent_ != nullptr;
  }
  // The trusted list of an unreadable store is shown as empty.
  if (!store) return {true, fault, {}, fault};
  serviceconfig::RelayConfiguration config = store->RelayConfig();
  if (!fault.empty()) return {true, fault, config.Emails, fault};
  if (!config.Configured) {
    return {false, "Not connected to a relay. This Mac is reached on the local network.", {}, ""};
  }
  return {true, line(config, address, state, running, store->Members().size()), config.Emails, ""};
}

// Success is judged by whether the revision moved, not by err. The store can save the new relay
// and still report a failure to clear the old group's trust, which trustKept then logs and wraps.
base::Error macRelay::SetRelay(std::string_view text) {
  std::shared_ptr<serviceconfig::Store> store = currentStore();
  if (!store) return unreadable();
  base::Error err;
  bool saved = false;
  {
    // Held so that a login's Enrolled never drops a token stored meanwhile.
    std::lock_guard lock(mu_);
    const uint64_t revision = store->Snapshot().Revision;
    err = store->RelaySet(revision, base::utf8::TrimSpace(text));
    saved = store->Snapshot().Revision != revision;
  }
  if (!saved) {
    base::Logf("[RELAY] relay not set: {}", err);
    return edited(store, err);
  }
  base::Logf("[RELAY] relay set: {}", store->RelayConfig().Address);
  // The new relay is saved, so serving moves to it whatever became of the
  // old group's trust.
  err = trustKept(err);
  restart();
  return err;
}

// With a store, the relay is removed through it, just as SetRelay sets one.
base::Error macRelay::RemoveRelay() {
  if (std::shared_ptr<serviceconfig::Store> store = currentStore()) {
    base::Error err;
    bool saved = false;
    {
      std::lock_guard lock(mu_);
      const uint64_t revision = store->Snapshot().Revision;
      err = store->RelayRemove(revision);
      saved = store->Snapshot().Revision != revision;
    }
    if (!saved) return edited(store, err);
    setFault("");
    base::Log("[RELAY] relay removed");
    err = trustKept(err);
    restart();
    return err;
  }
  // Without a store, the settings and CA files are deleted and the folder is opened again from
  // scratch. A failure at any step returns before the restart.
  if (folder_.empty()) return unreadable();
  KIV_RETURN_IF_ERROR(removeFile(folder_ + "/" + std::string(serviceconfig::kSettingsFile)));
  KIV_RETURN_IF_ERROR(removeFile(folder_ + "/" + std::string(serviceconfig::kCASetFile)));
  KIV_RETURN_IF_ERROR(open());
  base::Log("[RELAY] unreadable relay settings deleted; relay removed");
  restart();
  return {};
}

// A failed add goes through edited, which rereads on a stale revision. A successful one reports
// the new list and ends sessions it no longer trusts.
base::Error macRelay::AddEmail(std::string_view text) {
  std::shared_ptr<serviceconfig::Store> store = currentStore();
  if (!store) return unreadable();
  if (base::Error err = store->EmailAdd(store->Snapshot().Revision, text)) return edited(store, err);
  emailsChanged();
  return {};
}

base::Error macRelay::RemoveEmail(std::string_view text) {
  std::shared_ptr<serviceconfig::Store> store = currentStore();
  if (!store) return unreadable();
  const std::string_view typed = base::utf8::TrimSpace(text);
  const std::vector<std::string> stored = store->RelayConfig().Emails;
  // The address as typed wins over one that differs only in letter case:
  // the local parts "bob" and "Bob" are different people.
  std::string picked(typed);
  // For example, with "Bob@x" stored and "bob@x" typed, there is no exact match, so the fold match
  // "Bob@x" is removed. If "bob@x" were stored too, it would be removed as typed.
  if (std::find(stored.begin(), stored.end(), typed) == stored.end()) {
    for (const std::string& address : stored) {
      if (base::unicode::EqualFold(address, typed)) {
        picked = address;
        break;
      }
    }
  }
  if (base::Error err = store->EmailRemove(store->Snapshot().Revision, picked)) return edited(store, err);
  emailsChanged();
  return {};
}

// Updates the running login's list and then re-checks every tracked session. Failing to report the
// list is only logged.
void macRelay::emailsChanged() {
  std::shared_ptr<serviceconfig::Store> store;
  std::shared_ptr<relay::Agent> agent;
  {
    std::lock_guard lock(mu_);
    store = store_;
    agent = agent_;
  }
  if (!store) return;
  std::vector<std::string> list = store->RelayConfig().Emails;
  base::Logf("[RELAY] trusted list now has {} address(es)", list.size());
  if (agent) {
    if (base::Error err = agent->UpdateEmails(list)) base::Logf("[RELAY] could not report the trusted list: {}", err);
  }
  endUntrusted();
  changed_.Notify();
}

// Copies the active sessions under the lock and ends those of that relay session outside it. A
// notice is posted only when at least one session was ended.
void macRelay::relayEnded(const std::string& relaySession) {
  std::vector<std::shared_ptr<transport::Session>> sessions;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, session] : active_) sessions.push_back(session);
  }
  if (endRelayed(ender_, sessions, relaySession) > 0 && options_.notice) {
    options_.notice("Kiv Remote", std::string(kEndedByRelayAdmin));
  }
}

// Only sessions with a viewer email are re-checked. With no store, every such session is ended.
void macRelay::endUntrusted() {
  std::vector<std::shared_ptr<transport::Session>> picked;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, session] : active_) {
      if (session->ViewerEmail.empty()) continue;
      bool refused = !store_;
      if (store_ && session->AI) {
        // An AI grant is re-checked by the AI rule on its real route; its
        // expiry is the renewal's matter, and the human rule refuses every
        // grant.
        const bool relayed = session->Control && transport::Relayed(*session->Control->Conn).has_value();
        refused = !store_->TrustAI(session->ViewerCertificate, agentKey_, relayed).ok();
      } else if (store_) {
        refused = !store_->Admit(session->ViewerCertificate, true, options_.clocks.Wall()).ok();
      }
      if (refused) picked.push_back(session);
    }
  }
  // Ending happens outside the lock, each session on a task of its own.
  for (const std::shared_ptr<transport::Session>& session : picked) ender_.end(session, kNoLongerAuthorised);
}

}  // namespace kiv::agent
