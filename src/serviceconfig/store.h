#ifndef KIV_SERVICECONFIG_STORE_H_
#define KIV_SERVICECONFIG_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/wait.h"
#include "net/crypto.h"
#include "net/x509.h"
#include "relay/ai_grant.h"
#include "relay/relay_clock.h"
#include "serviceconfig/deploy.h"
#include "serviceconfig/settings.h"

namespace kiv::serviceconfig {

// The files of the relay folder and their size limits.
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kCASetFile = "relay-cas.json";
inline constexpr size_t kMaxSettingsBytes = 65536;
inline constexpr size_t kMaxCASetBytes = 1048576;

// The refusals of the edits and decisions, compared by identity.
const base::Error& ErrStale();          // "Settings changed since this was opened, so nothing was saved. ..."
const base::Error& ErrNoRelay();        // "This computer has no relay configured; it admits viewers by trusted key."
const base::Error& ErrNotAuthorised();  // "not authorised"
const base::Error& ErrOutsideGrant();   // "This computer is outside the AI account's grant."
const base::Error& ErrNoLANAccess();    // "This AI account does not have LAN access."
const base::Error& ErrNotConfirmed();   // "The relay could not confirm this AI account's access."

// What RelayConfig reports: the stored relay, or empty values and
// Configured false when there is none.
struct RelayConfiguration {
  std::string Address;
  std::string Pin;
  std::string Enroll;
  std::vector<std::string> Emails;
  bool Configured = false;
};

// The group and generation of the stored CA set.
struct CAGenerationInfo {
  std::string Group;
  int64_t Generation = 0;
};

// Asks the relay to renew an AI viewer's grant certificate: context, the
// current certificate, its grant and whether the viewer is on the LAN.
using RenewFunc = std::function<base::Result<net::Certificate>(const base::Context&, const net::Certificate&,
                                                               const relay::AIGrant&, bool lan)>;

// The clocks the admission decisions read. Production keeps the defaults;
// tests pass their own.
struct Clocks {
  std::function<net::WallTime()> Wall = [] { return base::WallNow(); };
  relay::RelayClock* RelayClock = &relay::ProcessRelayClock();
};

struct Opened;

// This computer's relay enrollment, trusted e-mail list, group CA set and
// trusted-viewer list, on disk in one folder and in memory. One mutex guards
// everything; each operation holds it from start to end, file writes
// included, so saves never interleave. Another process may write the same
// folder (the relay-config command beside a running agent): every write
// holds an exclusive lock on the folder and first checks that settings.json
// is still what this store last read or wrote, failing with ErrStale and
// writing nothing when it is not (RelaySet and RelayRemove take it once
// for the edit and once for the CA set; AdmitAIViewer never holds it while it
// waits for the relay). Every result is a copy. Any thread may call any
// operation; only AdmitAIViewer calls out, to its renew step, without the
// lock, so a caller may hold its own lock around any call.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A deep copy of the settings; an editor passes its Revision back.
  Settings Snapshot() const;

  RelayConfiguration RelayConfig() const;

  // Whether settings.json differs from what this store last read or wrote:
  // another program changed it, or removed it or its folder (a file this
  // store never saw, still absent, is no change).
  bool ChangedOnDisk() const;

  // Stores the relay of an agent string "HOST:PORT#PIN!TOKEN", not yet
  // enrolled, and drops any home membership. The trusted list and the CA set
  // stay when the address and pin are those already stored; otherwise both
  // are emptied and relay-cas.json is deleted (an error of that deletion is
  // returned although the relay stays saved).
  base::Error RelaySet(uint64_t revision, std::string_view agentString);

  // Removes the relay (ErrNoRelay when there is none), empties the CA set and
  // deletes relay-cas.json.
  base::Error RelayRemove(uint64_t revision);

  // RelayRemove without the revision check; nothing happens without a relay.
  base::Error RemoveRelay();

  // Appends an address to the trusted list in its canonical form.
  base::Error EmailAdd(uint64_t revision, std::string_view text);

  // Removes an address given exactly as stored.
  base::Error EmailRemove(uint64_t revision, std::string_view address);

  // Applies a deployment: for the stored relay (same address and pin) the
  // token of an enrolled computer is not taken again and the list is
  // replaced or joined; another relay replaces the record, the list, the
  // home membership and the group's trust, which goes first, so that a
  // deletion that fails saves nothing. False, and nothing written, when
  // nothing would change.
  base::Result<bool> DeployRelay(uint64_t revision, const Deployment& deployment);

  // Drops the enrollment token after the relay accepted it; the revision
  // stays, so an edit prepared before still commits.
  base::Error Enrolled();

  CAGenerationInfo CAGeneration() const;

  // The CA set's member list.
  std::vector<std::string> Members() const;

  // Installs the group CA set the relay pushed and writes relay-cas.json; a
  // write error is returned while the new set stays in effect. The revision
  // stays.
  base::Error SetCASet(std::string_view groupID, int64_t generation, const std::vector<net::Bytes>& certificates,
                       const std::vector<std::string>& members);

  // Admission of a human viewer by cert (null: none) at time: with a relay,
  // a certificate under the group's CAs for a member on the trusted list,
  // giving its e-mail; without one, a LAN viewer whose key is in the
  // trusted-viewer list, giving no e-mail.
  base::Result<std::string> Admit(const net::Certificate& cert, bool relayed, net::WallTime time);

  // Whether fingerprint names a trusted viewer; only while no relay is
  // stored. time plays no part in the list's rule.
  base::Error Authenticate(std::string_view fingerprint, net::WallTime time);

  // The full AI check at time with the given tolerance. agentFingerprint is
  // the fingerprint of this computer's relay identity.
  base::Result<relay::AIViewer> AdmitAI(const net::Certificate& cert, std::string_view agentFingerprint, bool relayed,
                                        net::WallTime time, base::Duration tolerance);

  // The AI check without the certificate's validity window.
  base::Result<relay::AIViewer> TrustAI(const net::Certificate& cert, std::string_view agentFingerprint, bool relayed);

  // AdmitAI by the relay clock: 5 s of tolerance once it has learned its
  // skew, 300 s before.
  base::Result<relay::AIViewer> AdmitAIPeer(const net::Certificate& cert, std::string_view agentFingerprint,
                                            bool relayed);

  // The admission of an AI viewer's connection: TrustAI, the relay's
  // confirmation through renew (never under the store's lock), then
  // AdmitAIPeer.
  base::Result<relay::AIViewer> AdmitAIViewer(const base::Context& ctx, const net::Certificate& cert,
                                              std::string_view agentFingerprint, bool relayed, const RenewFunc& renew);

  // A viewer the relay announces before it opens the data connections. An AI
  // certificate teaches the relay clock its skew.
  base::Error Announced(const net::Certificate& cert, std::string_view agentFingerprint);

  // Checks the certificate the relay returned for a renewal of current's
  // grant; the relay clock learns from it. A ClockError comes back as it
  // is, every other refusal as relay::ErrRevoked().
  base::Error RenewedAI(const net::Certificate& renewed, const net::Certificate& current, const relay::AIGrant& grant,
                        std::string_view agentFingerprint, bool lan);

 private:
  friend Opened Open(const std::string& folder, Clocks clocks);
  friend Opened Reread(const std::string& folder, Clocks clocks);

  // Open's and Reread's steps; create writes the defaults of a missing
  // settings.json.
  static Opened open(const std::string& folder, Clocks clocks, bool create);

  // The relay group's CA set as relay-cas.json holds it.
  struct caSet {
    std::string Group;
    int64_t Generation = 0;
    std::vector<net::Bytes> Certificates;
    std::vector<std::string> Members;
  };

  // The check step of an AI decision, run under the lock with the parsed
  // CAs, the members and the trusted list.
  using aiCheck = std::function<base::Result<relay::AIViewer>(const std::vector<net::Certificate>& cas,
                                                              const std::vector<std::string>& members,
                                                              const std::vector<std::string>& trusted)>;

  Store(std::string folder, Clocks clocks);

  std::string path(std::string_view name) const;

  // Validates, writes settings.json atomically and only then installs s.
  // The caller holds mu_.
  base::Error save(const Settings& s);

  // Runs step under the folder's exclusive lock, which every save of any
  // process takes.
  base::Error locked(const std::function<base::Error()>& step) const;

  // Runs write under the folder's lock once settings.json is found as this
  // store left it; ErrStale otherwise. The caller holds mu_.
  base::Error guarded(const std::function<base::Error()>& write);

  // Checks revision, runs edit on a copy of the settings, counts the
  // revision up and saves.
  base::Error commit(uint64_t revision, const std::function<base::Error(Settings&)>& edit);

  // Deletes relay-cas.json; a missing file is no error. The caller holds mu_.
  base::Error removeCASetFile();

  // Empties the CA set and deletes its file. The caller holds mu_.
  base::Error clearCASet();

  // Reads relay-cas.json at Open; anything unusable leaves the set empty.
  void loadCASet();

  // What every AI decision shares: a stored relay, check's verdict, a grant
  // that names this computer or its group, and the LAN right off the relay.
  base::Result<relay::AIViewer> aiDecision(std::string_view agentFingerprint, bool relayed, const aiCheck& check);

  mutable std::mutex mu_;
  const std::string folder_;
  Settings settings_;
  // settings.json as this store last read or wrote it; none while absent.
  std::optional<std::string> onDisk_;
  caSet cas_;
  std::vector<net::Certificate> parsed_;
  const Clocks clocks_;
};

// What Open gives: the store, or null when the settings cannot be used, and
// the error. A missing settings.json is created with the defaults; a failure
// to write it comes back beside a usable store.
struct Opened {
  std::shared_ptr<Store> store;
  base::Error err;
  // settings.json was not there: the store holds the defaults.
  bool missing = false;
};

// Opens the store on the existing relay folder: settings.json (at most
// 65,536 bytes) must decode and validate, or Open fails with the reason;
// relay-cas.json is used when it can be and ignored otherwise. First, under
// the folder's lock, it removes the temporary files of saves that were
// killed midway.
Opened Open(const std::string& folder, Clocks clocks = {});

// Open for a folder another program changed, without writing settings.json:
// a missing file (or folder) gives a store of the defaults and stays
// missing, so that a file that program is replacing is never written over.
Opened Reread(const std::string& folder, Clocks clocks = {});

// Logs "[RELAY] <what> refused: <error>" when err is a clock difference;
// other errors are not logged here.
void logClock(std::string_view what, const base::Error& err);

}  // namespace kiv::serviceconfig

#endif  // KIV_SERVICECONFIG_STORE_H_
