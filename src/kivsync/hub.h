#ifndef KIV_KIVSYNC_HUB_H_
#define KIV_KIVSYNC_HUB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "kivsync/folder.h"
#include "kivsync/link.h"
#include "kivsync/watcher.h"
#include "transport/peer.h"

namespace kiv::kivsync {

// Received files and outgoing files the hub keeps at most.
inline constexpr size_t kMaxTableFiles = 256;

struct AgentOptions {
  // Absolute path of the folder that holds "Kiv Sync".
  std::string Base;
  // How long a file must stay unchanged before it counts; 2 s when zero.
  base::Duration Settle{};
  // Where the hub's log lines go; none: nowhere.
  std::function<void(std::string_view line)> Logf;
};

// Where the hub keeps its files: Base, and Label, the received folder's
// full path.
struct destination {
  std::string Base;
  std::string Label;
};

class Member;

// Starts a member's link: StartLink, or a test's stand-in that looks at the
// hub as the link starts.
using LinkStarter = std::function<std::shared_ptr<Link>(const base::Context&, LinkConfig, base::Clock&)>;

// The agent-wide owner of "Kiv Sync" and its "outgoing" folder while any
// viewer syncs: stores what the members' links receive, sends the person's
// outgoing files (and received files the person edits) to every member, and
// deletes what a member sent when it leaves, unless the file was changed on
// this computer since. Lock order: op, then mu, then a link's queue or a
// folder. Outlives its members. Any thread.
class Hub {
 public:
  // The folders are reached through platform; the members' links are
  // started by startLink, StartLink when none is given.
  explicit Hub(AgentOptions opts, base::Clock& clock = base::SystemClock(),
               Platform& platform = SystemPlatform(), LinkStarter startLink = nullptr);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();

  // Creates both folders, once.
  base::Error Prepare();

  struct opened {
    std::shared_ptr<Member> member;  // none unless reason is 0
    uint8_t reason = 0;
    std::string text;
  };
  // A new member for the viewer label; reason 0 and the received folder's
  // path, or a reason and text to refuse the viewer with. notify tells the
  // viewer a SyncState; it is called without the hub's locks.
  opened Open(const std::string& label, std::function<void(uint8_t, const std::string&)> notify);

  // Free bytes on the received folder's volume; 0 while closed.
  uint64_t free();

  // The watchers' reports.
  void receivedChanged(const Change& change);
  void outgoingChanged(const Change& change);

 private:
  friend class Member;
  friend class agentIncoming;
  // Tests only: tells whether the locks are held, without taking them.
  friend class HubProbe;

  struct entry {
    std::string name;
    Member* owner = nullptr;
    Info info;
    Digest sum{};
    int64_t size = 0;  // as received
  };
  using table = std::unordered_map<std::string, std::shared_ptr<entry>>;

  void logf(std::string_view line) const;
  // Stops the watchers and forgets the folders and tables: the hub is closed.
  // A leaving member may still be deleting its files through the folders;
  // the last reference closes them.
  void detachLocked(std::unique_lock<std::mutex>& op);
  void closeLocked(std::unique_lock<std::mutex>& op);
  void sendBackLocked(const std::shared_ptr<Folder>& folder, const std::string& name);
  void dropLocked(const std::string& name);
  // Whether name may go to the viewers. A name that breaks the sync name
  // rule is skipped, and logged the first time only.
  bool sendableLocked(const std::string& name);
  // Logs that name was not sent and why, the first time only.
  void notSentLocked(const std::string& name, std::string_view why);
  // Whether e's file still holds what its sender sent: its size and digest,
  // and the same size and time after the hash as before. ErrNotExist() when
  // it is gone. Without mu.
  base::Result<bool> unchanged(Folder& folder, const entry& e, const base::Context& ctx);
  // Deletes a viewer's file unless it changed since it was received;
  // without mu.
  void deleteReceived(Folder& folder, const entry& e);

  const AgentOptions opts_;
  base::Clock& clock_;
  Platform& platform_;
  const LinkStarter startLink_;
  destination target_;  // under mu_

  std::mutex op_;
  std::mutex mu_;
  std::shared_ptr<Folder> received_;  // under mu_
  std::shared_ptr<Folder> outgoing_;  // under mu_
  std::vector<std::unique_ptr<Watcher>> watchers_;  // under op_
  table table_;                       // under mu_
  std::unordered_map<std::string, Info> returns_;  // under mu_
  std::set<Member*> members_;          // under mu_
  std::set<std::string> unsendable_;   // names logged as not sent; under mu_
  // Ends the hashes of an open hub when it closes.
  base::Context open_;
  base::CancelFunc closeHashes_;
};

// One viewer in the hub while its sync attempt runs. Its fields are guarded
// by the hub's mu. The link's sink.
class Member final : public Sink, public std::enable_shared_from_this<Member> {
 public:
  Member(Hub& hub, std::string label, std::function<void(uint8_t, const std::string&)> notify)
      : hub_(hub), label_(std::move(label)), notify_(std::move(notify)) {}

  // Runs the member's link on channel until ctx ends; busy paces its sends.
  // The link's first SyncFree goes out once it is attached: from then on it
  // is sent every file the hub hears of, and never one heard of before.
  std::shared_ptr<Link> Start(const base::Context& ctx, std::shared_ptr<transport::Peer> channel,
                              std::function<base::Duration()> busy);
  // Ends the membership: stops the link and deletes the member's files.
  void Leave();

  std::pair<std::unique_ptr<Incoming>, uint8_t> Begin(const std::string& name, int64_t size,
                                                      const Digest& sum) override;
  // The viewer's SyncRemove of a name it sent.
  void remove(const std::string& name);

  const std::string& label() const { return label_; }

 private:
  friend class Hub;
  friend class agentIncoming;

  Hub& hub_;
  const std::string label_;
  std::unordered_map<std::string, std::string> names_;  // offered to stored, lower case
  bool live_ = true;
  std::shared_ptr<Link> link_;
  // Ends the hashes made for this member once it leaves or the hub closes.
  base::Context hashes_;
  base::CancelFunc endHashes_;
  const std::function<void(uint8_t, const std::string&)> notify_;
};

}  // namespace kiv::kivsync

#endif  // KIV_KIVSYNC_HUB_H_
