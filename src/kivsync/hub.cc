/*
 * Runs the agent side of the shared "Kiv Sync" folder and its "outgoing" subfolder for any number
 * of members. The first Open opens both folders, starts a watcher on each and creates a
 * cancellable context for hashing; the last Leave closes them again. Files a member sends arrive
 * through Begin and agentIncoming::Commit, are published under a free numbered name, and are
 * recorded in table_ by lowercased name, with each member's names_ mapping the offered name to
 * that key. Watcher reports push new or edited files to every live member's link, and removals
 * drop them. op_ serialises opening and closing, while mu_ guards the shared state; hashing runs
 * with mu_ released, and the state is checked again afterwards.
 */
#include "kivsync/hub.h"

#include <fmt/format.h>

#include <utility>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/unicode.h"
#include "kivsync/hash.h"
#include "proto/sync.h"

namespace kiv::kivsync {
namespace {

// Used when opts_.Settle is zero or negative.
constexpr base::Duration kDefaultSettle = std::chrono::seconds(2);
// publishLocked tries at most this many numbered names per file before failing with "no free
// name".
constexpr int kMaxNumbered = 999;
// Names past this many are logged each time they are skipped.
constexpr size_t kMaxUnsendable = 1024;

// Keys of table_, returns_ and names_ are lowercased, so names that differ only in case share one
// key.
std::string lower(std::string_view name) { return base::unicode::ToLower(name); }

// Adds a slash only when base lacks one: "/home" and "/home/" both give "/home/Kiv Sync".
std::string joinPath(const std::string& base, std::string_view name) {
  return base.ends_with("/") ? base + std::string(name) : base + "/" + std::string(name);
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// File names come from viewers or from any file system: the log shows them
// quoted, with their control characters and invalid bytes escaped.
std::string q(std::string_view name) { return base::gofmt::Quote(name); }

}  // namespace

// A file arriving from a member, held as an unnamed file of the received
// folder until it is published.
class agentIncoming final : public Incoming {
 public:
  // Holds the member by shared_ptr so Commit can still reach its hub and names_ after Begin has
  // returned.
  agentIncoming(std::shared_ptr<Member> m, std::unique_ptr<Temp> tmp, std::string name, const Digest& sum)
      : m_(std::move(m)), tmp_(std::move(tmp)), name_(std::move(name)), sum_(sum) {}

  // Abort, Write and Verify go straight to the temporary file; only Commit needs the hub's lock.
  void Abort() override { tmp_->Abort(); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return tmp_->Write(data); }
  base::Result<bool> Verify(const Digest& sum) override { return tmp_->Verify(sum); }
  base::Result<std::string> Commit() override;

 private:
  // The entry of this member's earlier copy under the offered name.
  std::shared_ptr<Hub::entry> earlierLocked();
  // Both helpers run with the hub's mu_ held; this one commits over the earlier copy's own name
  // and updates its entry.
  base::Result<std::string> replaceLocked(Hub::entry& e);
  base::Result<std::string> publishLocked();

  std::shared_ptr<Member> m_;
  std::unique_ptr<Temp> tmp_;
  // The name as offered, before numbering; names_ is keyed by its lowercase form.
  std::string name_;
  // The offered digest, kept in the entry so a later check can tell whether the file still holds
  // what was sent.
  Digest sum_;
};

// Without a given starter, links start through StartLink; target_ is set here and again each time
// the folders open.
Hub::Hub(AgentOptions opts, base::Clock& clock, Platform& platform, LinkStarter startLink)
    : opts_(std::move(opts)),
      clock_(clock),
      platform_(platform),
      startLink_(startLink ? std::move(startLink) : LinkStarter(&StartLink)) {
  target_ = {opts_.Base, joinPath(opts_.Base, "Kiv Sync")};
}

Hub::~Hub() {
  std::unique_lock op(op_);
  if (received_) closeLocked(op);
}

void Hub::logf(std::string_view line) const {
  if (opts_.Logf) opts_.Logf(line);
}

// Creates or checks both folders and closes them again at once, without watchers; it does nothing
// when they are already open, and received is closed even when outgoing fails.
base::Error Hub::Prepare() {
  std::lock_guard op(op_);
  {
    std::lock_guard lock(mu_);
    if (received_) return {};
  }
  KIV_ASSIGN_OR_RETURN(auto received, OpenFolder(opts_.Base, "", {"Kiv Sync"}, platform_));
  base::Result<std::shared_ptr<Folder>> outgoing = OpenFolder(opts_.Base, "", {"Kiv Sync", "outgoing"}, platform_);
  received->Close();
  if (!outgoing.ok()) return outgoing.error();
  (*outgoing)->Close();
  return {};
}

// Reason 0 is success, 3 a sync folder that is a link and 6 any other failure; on success the
// third field is target_.Label, otherwise a message.
Hub::opened Hub::Open(const std::string& label, std::function<void(uint8_t, const std::string&)> notify) {
  std::unique_lock op(op_);
  bool closed;
  {
    std::lock_guard lock(mu_);
    // op_ stays held for the whole call, so neither another Open nor a Leave can change this
    // between the check and the opening below.
    closed = !received_;
  }
  if (closed) {
    base::Result<std::shared_ptr<Folder>> received = OpenFolder(opts_.Base, "", {"Kiv Sync"}, platform_);
    // outgoing is tried only if received opened; otherwise it carries received's error, so one
    // check covers both.
    base::Result<std::shared_ptr<Folder>> outgoing =
        received.ok() ? OpenFolder(opts_.Base, "", {"Kiv Sync", "outgoing"}, platform_) : received;
    if (!outgoing.ok()) {
      if (received.ok()) (*received)->Close();
      if (outgoing.error().Is(ErrIsLink())) return {nullptr, 3, "The sync folder on this computer is a link."};
      logf(fmt::format("[SYNC] folder: {}", base::gofmt::ErrorText(outgoing.error())));
      return {nullptr, 6, "The sync folder could not be opened."};
    }
    // open_ is the parent of every member's hash context, so closeHashes_ ends all hashing when
    // the folders close.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    {
      std::lock_guard lock(mu_);
      received_ = *received;
      outgoing_ = *outgoing;
      target_ = {opts_.Base, joinPath(opts_.Base, "Kiv Sync")};
      // A fresh open starts with empty tables; entries from an earlier session are not carried
      // over.
      table_.clear();
      returns_.clear();
      open_ = ctx;
      closeHashes_ = cancel;
    }
    const base::Duration settle = opts_.Settle > base::Duration(0) ? opts_.Settle : kDefaultSettle;
    base::Result<std::unique_ptr<Watcher>> first =
        Watch(*received, settle, [this](const Change& c) { receivedChanged(c); }, clock_);
    // The second watcher starts only if the first did; otherwise it takes the first's error and
    // the failure path below runs.
    base::Result<std::unique_ptr<Watcher>> second =
        first.ok() ? Watch(*outgoing, settle, [this](const Change& c) { outgoingChanged(c); }, clock_)
                   : base::Result<std::unique_ptr<Watcher>>(first.error());
    // The first watcher is stored before second is checked, so closeLocked stops it too.
    if (first.ok()) watchers_.push_back(std::move(*first));
    if (!second.ok()) {
      closeLocked(op);
      logf(fmt::format("[SYNC] watch: {}", base::gofmt::ErrorText(second.error())));
      return {nullptr, 6, "The sync folder could not be watched."};
    }
    watchers_.push_back(std::move(*second));
    logf(fmt::format("[SYNC] started in {}", (*received)->Path()));
  }
  auto member = std::make_shared<Member>(*this, label, std::move(notify));
  std::lock_guard lock(mu_);
  // Each member's hash context derives from open_, so either its own Leave or the folders' closing
  // ends its hashing.
  std::tie(member->hashes_, member->endHashes_) = base::WithCancel(open_);
  members_.insert(member.get());
  return {member, 0, target_.Label};
}

// Called with op held and mu free: the watchers' tasks take mu.
void Hub::detachLocked(std::unique_lock<std::mutex>&) {
  // Cancelling first ends any hashFile running on open_ or on a member context derived from it.
  if (closeHashes_) closeHashes_();
  for (auto& w : watchers_) w->Stop();
  watchers_.clear();
  std::lock_guard lock(mu_);
  // A null received_ is what Begin, Commit and the change handlers test to see the folders closed.
  received_.reset();
  outgoing_.reset();
  table_.clear();
  returns_.clear();
}

void Hub::closeLocked(std::unique_lock<std::mutex>& op) {
  detachLocked(op);
  logf("[SYNC] stopped; viewers' files removed, local files retained");
}

// 0 while the folders are closed; links read this through cfg.FreeBytes.
uint64_t Hub::free() {
  std::lock_guard lock(mu_);
  return received_ ? received_->Free() : 0;
}

// Called with mu_ held whenever a tracked file is gone, replaced or removed, so every attached
// link hears of it.
void Hub::dropLocked(const std::string& name) {
  for (Member* m : members_) {
    if (m->link_) m->link_->drop(name);
  }
}

void Hub::sendBackLocked(const std::shared_ptr<Folder>& folder, const std::string& name) {
  // The open function holds the folder only weakly, so a queued send does not keep a closed folder
  // alive; it fails with ErrClosed instead.
  std::weak_ptr<Folder> weak = folder;
  OpenFunc open = [weak, name]() -> base::Result<Opened> {
    std::shared_ptr<Folder> f = weak.lock();
    if (!f) return ErrClosed();
    KIV_ASSIGN_OR_RETURN(auto file, f->OpenRead(name, Match::ExactAmongCases));
    return Opened{std::move(file.first), file.second.Size};
  };
  // Members that have left or have no link are skipped, and a refused push is only logged.
  for (Member* m : members_) {
    if (!m->live_ || !m->link_) continue;
    if (!m->link_->push(name, false, 0, open)) {
      logf(fmt::format("[SYNC] {} not sent to {}: queue full", q(name), m->label_));
    }
  }
}

bool Hub::sendableLocked(const std::string& name) {
  if (proto::ValidSyncName(name)) return true;
  notSentLocked(name, "not a valid sync name");
  return false;
}

void Hub::notSentLocked(const std::string& name, std::string_view why) {
  // unsendable_ keeps repeated reports of a name out of the log.
  if (unsendable_.contains(name)) return;
  if (unsendable_.size() < kMaxUnsendable) unsendable_.insert(name);
  logf(fmt::format("[SYNC] {} not sent: {}", q(name), why));
}

// returns_ keeps the last change seen for each outgoing name, and a new or changed file is pushed
// to every live member.
void Hub::outgoingChanged(const Change& change) {
  std::lock_guard lock(mu_);
  if (!outgoing_) return;
  const std::string key = lower(change.Name);
  auto it = returns_.find(key);
  // Only a name already in returns_ is dropped from the links; one never sent is ignored.
  if (change.Gone) {
    if (it == returns_.end()) return;
    returns_.erase(it);
    dropLocked(change.Name);
    return;
  }
  // A viewer's file system holds one of names that differ only in case.
  for (const std::string& other : change.Others) {
    notSentLocked(other, fmt::format("{} has the same name in another case", q(change.Name)));
  }
  // A report with the same size, time and exact name is a repeat; a rename that changes only case
  // differs in Name and is sent.
  if (it != returns_.end() && it->second.Size == change.Size && it->second.ModTime == change.ModTime &&
      it->second.Name == change.Name) {
    return;
  }
  // A name that other file systems allow and sync does not would end every
  // viewer's link: such a file stays on this computer.
  if (!sendableLocked(change.Name)) return;
  // The cap applies only to new names; changes to names already in returns_ are still sent.
  if (it == returns_.end() && returns_.size() >= kMaxTableFiles) {
    logf(fmt::format("[SYNC] {} not sent: more than {} files in outgoing", q(change.Name), kMaxTableFiles));
    return;
  }
  returns_[key] = change;
  sendBackLocked(outgoing_, change.Name);
}

// Only files in table_, those the hub published for members, are followed; the person's own files
// in the folder are ignored.
void Hub::receivedChanged(const Change& change) {
  std::unique_lock lock(mu_);
  if (!received_) return;
  const std::string key = lower(change.Name);
  auto it = table_.find(key);
  if (it == table_.end()) return;
  std::shared_ptr<entry> e = it->second;
  // The member's names_ keeps its mapping, but earlierLocked then finds no entry, so a re-send is
  // published afresh.
  if (change.Gone) {
    table_.erase(it);
    dropLocked(e->name);
    return;
  }
  // Beside a file whose name differs from it only in case, the viewer's file
  // and the person's cannot be told apart: the entry waits until one goes.
  if (!change.Others.empty()) return;
  if (e->info.Size == change.Size && e->info.ModTime == change.ModTime && e->info.Name == change.Name) return;
  // The same size may mean the file was only touched: it is hashed with mu_ released, and if it
  // still matches the entry's digest, only the stored info is refreshed, keeping its recorded
  // name.
  if (e->info.Size == change.Size) {
    std::shared_ptr<Folder> folder = received_;
    base::Context ctx = open_;
    lock.unlock();
    base::Result<Digest> sum = hashFile(*folder, change.Name, ctx);
    lock.lock();
    auto now = table_.find(key);
    // While mu_ was free, the folders may have closed or reopened, or the entry been erased or
    // replaced; any of these abandons this change.
    if (received_ != folder || now == table_.end() || now->second != e) return;
    if (sum.ok() && *sum == e->sum) {
      const std::string name = e->info.Name;
      e->info = change;
      e->info.Name = name;
      return;
    }
  }
  // The person edited the file, so it goes to every member; e->sum and e->size stay the viewer's,
  // so unchanged later returns false and the edited file is kept.
  if (!sendableLocked(change.Name)) return;
  e->name = change.Name;
  e->info = change;
  sendBackLocked(received_, change.Name);
}

// True only for a plain file of the recorded size and digest whose size and time did not change
// while it was hashed; a failed first Stat is returned as an error, while a failed hash or second
// Stat gives false.
base::Result<bool> Hub::unchanged(Folder& folder, const entry& e, const base::Context& ctx) {
  KIV_ASSIGN_OR_RETURN(Info before, folder.Stat(e.name));
  if (before.Size != e.size || before.Dir || before.Link) return false;
  base::Result<Digest> sum = hashFile(folder, e.name, ctx);
  if (!sum.ok() || *sum != e.sum) return false;
  base::Result<Info> after = folder.Stat(e.name);
  return after.ok() && after->Size == before.Size && after->ModTime == before.ModTime;
}

// A file already gone is passed over without a log line, and an edited one is kept and logged.
void Hub::deleteReceived(Folder& folder, const entry& e) {
  base::Result<bool> same = unchanged(folder, e, base::Context::Background());
  if (!same.ok()) {
    if (!same.error().Is(base::ErrNotExist())) {
      logf(fmt::format("[SYNC] remove {}: {}", q(e.name), base::gofmt::ErrorText(same.error())));
    }
    return;
  }
  if (!*same) {
    logf(fmt::format("[SYNC] kept {}: changed on this computer", q(e.name)));
    return;
  }
  base::Error err = folder.Remove(e.name);
  if (err && !err.Is(base::ErrNotExist())) {
    logf(fmt::format("[SYNC] remove {}: {}", q(e.name), base::gofmt::ErrorText(err)));
  }
}

// Callbacks hold the member weakly but the hub by reference, so the hub must outlive the link; a
// link started for a member that has already left is stopped at once and still returned.
std::shared_ptr<Link> Member::Start(const base::Context& ctx, std::shared_ptr<transport::Peer> channel,
                                    std::function<base::Duration()> busy) {
  std::weak_ptr<Member> self = weak_from_this();
  Hub& hub = hub_;
  const std::string label = label_;
  LinkConfig cfg;
  cfg.Peer = std::move(channel);
  cfg.Sink = shared_from_this();
  cfg.Remove = [self](const std::string& name) {
    if (auto m = self.lock()) m->remove(name);
  };
  cfg.FreeBytes = [&hub] { return hub.free(); };
  cfg.Priority = [&hub, label](bool high) {
    hub.logf(fmt::format("[SYNC] {} priority high={}", label, boolText(high)));
  };
  cfg.Busy = std::move(busy);
  cfg.Progress = [&hub, label](const Progress& p) {
    if (!p.Final) return;
    hub.logf(fmt::format("[SYNC] {} {} outgoing={} status={} bytes={} err={}", label, q(p.Name), boolText(p.Outgoing),
                         p.Status, p.Bytes, base::gofmt::ErrorText(p.Err)));
  };
  std::shared_ptr<Link> link;
  bool attached = false;
  {
    // Started under mu: the link's first message, the free space, asks the
    // hub and so goes out only once the link is attached. A viewer that has
    // it is sent every file the hub hears of from then on.
    std::lock_guard lock(hub_.mu_);
    link = hub_.startLink_(ctx, std::move(cfg), hub_.clock_);
    // live_ is false once Leave has begun.
    if (live_) {
      link_ = link;
      attached = true;
    }
  }
  // The link's receive task may be waiting for mu in Begin.
  if (!attached) link->Stop();
  return link;
}

// The declared size is not used here; a name this member already stored skips the table cap, since
// its copy may replace the earlier one.
std::pair<std::unique_ptr<Incoming>, uint8_t> Member::Begin(const std::string& name, int64_t, const Digest& sum) {
  std::lock_guard lock(hub_.mu_);
  if (!live_ || !hub_.received_) return {nullptr, kStatusStopped};
  if (!names_.contains(lower(name)) && hub_.table_.size() >= kMaxTableFiles) return {nullptr, kStatusTooMany};
  base::Result<std::unique_ptr<Temp>> tmp = hub_.received_->CreateTemp();
  if (!tmp.ok()) {
    hub_.logf(fmt::format("[SYNC] receive {}: {}", q(name), base::gofmt::ErrorText(tmp.error())));
    return {nullptr, kStatusLocalFailure};
  }
  return {std::make_unique<agentIncoming>(shared_from_this(), std::move(*tmp), name, sum), kStatusProgress};
}

base::Result<std::string> agentIncoming::Commit() {
  Hub& hub = m_->hub_;
  std::unique_lock lock(hub.mu_);
  if (!m_->live_ || !hub.received_) {
    tmp_->Abort();
    return ErrSyncStopped();
  }
  KIV_RETURN_IF_ERROR(tmp_->MarkReceived());
  std::shared_ptr<Hub::entry> earlier = earlierLocked();
  if (!earlier) return publishLocked();
  // The person may have edited the earlier copy before the watcher reported
  // it: only a copy that still holds what this viewer sent is replaced, and
  // an edited one is kept beside the new copy.
  const Hub::entry was = *earlier;
  std::shared_ptr<Folder> folder = hub.received_;
  const base::Context ctx = m_->hashes_;
  lock.unlock();
  base::Result<bool> same = hub.unchanged(*folder, was, ctx);
  // A missing earlier copy may be replaced; any other error keeps it, and the new file is
  // published beside it.
  const bool replace = same.ok() ? *same : same.error().Is(base::ErrNotExist());
  lock.lock();
  // During the hash, the member may have left or the folders closed or reopened; the temporary
  // file is then aborted.
  if (!m_->live_ || hub.received_ != folder) {
    tmp_->Abort();
    return ErrSyncStopped();
  }
  // Replaced only if the mapping still leads to the same entry object; otherwise the new copy gets
  // a numbered name.
  if (replace && earlierLocked() == earlier) return replaceLocked(*earlier);
  return publishLocked();
}

// Null when the member never stored this name, when its entry was erased, or when the key now
// belongs to another member.
std::shared_ptr<Hub::entry> agentIncoming::earlierLocked() {
  auto mapped = m_->names_.find(lower(name_));
  if (mapped == m_->names_.end()) return nullptr;
  auto it = m_->hub_.table_.find(mapped->second);
  if (it == m_->hub_.table_.end() || it->second->owner != m_.get()) return nullptr;
  return it->second;
}

base::Result<std::string> agentIncoming::replaceLocked(Hub::entry& e) {
  // Only here is the file committed with true, over the earlier copy's own name; the entry keeps
  // its key and owner.
  KIV_ASSIGN_OR_RETURN(Info info, tmp_->Commit(e.name, true));
  e.info = info;
  e.sum = sum_;
  e.size = info.Size;
  m_->hub_.dropLocked(e.name);
  return e.name;
}

base::Result<std::string> agentIncoming::publishLocked() {
  Hub& hub = m_->hub_;
  // Each n gives Numbered(name_, n); a key already in table_ is skipped without touching the disk,
  // and a name that exists on disk but not in the table, such as a person's file, is skipped on
  // ErrNameExists.
  for (int n = 1; n <= kMaxNumbered; n++) {
    const std::string candidate = Numbered(name_, n);
    const std::string key = lower(candidate);
    if (hub.table_.contains(key)) continue;
    base::Result<Info> info = tmp_->Commit(candidate, false);
    if (!info.ok()) {
      if (info.error().Is(ErrNameExists())) continue;
      return info.error();
    }
    // size is the committed size that unchanged later compares against.
    hub.table_[key] = std::make_shared<Hub::entry>(Hub::entry{candidate, m_.get(), *info, sum_, info->Size});
    // A later remove or re-send of the offered name finds the numbered copy through this mapping.
    m_->names_[lower(name_)] = key;
    return candidate;
  }
  return base::Error("no free name");
}

// The mapping is erased even when the entry has gone or belongs to another member; the file itself
// is deleted outside mu_, and only if unchanged.
void Member::remove(const std::string& name) {
  std::shared_ptr<Hub::entry> owned;
  std::shared_ptr<Folder> folder;
  {
    std::lock_guard lock(hub_.mu_);
    if (!live_ || !hub_.received_) return;
    auto mapped = names_.find(lower(name));
    if (mapped == names_.end()) return;
    const std::string stored = mapped->second;
    names_.erase(mapped);
    auto it = hub_.table_.find(stored);
    if (it == hub_.table_.end() || it->second->owner != this) return;
    owned = it->second;
    hub_.table_.erase(it);
    hub_.dropLocked(owned->name);
    folder = hub_.received_;
  }
  hub_.deleteReceived(*folder, *owned);
}

// Clearing live_ first makes Begin, Commit, Start and sendBackLocked turn this member away from
// then on.
void Member::Leave() {
  std::vector<Hub::entry> owned;
  std::shared_ptr<Folder> folder;
  bool closed = false;
  {
    std::unique_lock op(hub_.op_);
    std::shared_ptr<Link> link;
    base::CancelFunc endHashes;
    {
      std::lock_guard lock(hub_.mu_);
      // A second Leave, or one for a member never added, returns here.
      if (!hub_.members_.contains(this)) return;
      live_ = false;
      link = std::move(link_);
      endHashes = endHashes_;
    }
    // A re-sent copy being checked must not hold up the link's end.
    if (endHashes) endHashes();
    if (link) link->Stop();
    bool last;
    {
      std::lock_guard lock(hub_.mu_);
      hub_.members_.erase(this);
      for (auto it = hub_.table_.begin(); it != hub_.table_.end();) {
        if (it->second->owner != this) {
          ++it;
          continue;
        }
        // Entries are copied, since their files are deleted after both locks are released.
        owned.push_back(*it->second);
        hub_.dropLocked(it->second->name);
        it = hub_.table_.erase(it);
      }
      folder = hub_.received_;
      last = hub_.members_.empty();
    }
    // The last member closes the folders while op_ is still held, so no Open can slip in between.
    if (last && folder) {
      hub_.detachLocked(op);
      closed = true;
    }
  }
  // Hashing large files must hold up neither the watchers and links nor
  // another viewer's SyncOpen; this member's reference keeps the folder open.
  if (folder) {
    // Each file is deleted only if it still holds this member's data.
    for (const Hub::entry& e : owned) hub_.deleteReceived(*folder, e);
  }
  if (closed) hub_.logf("[SYNC] stopped; viewers' files removed, local files retained");
}

}  // namespace kiv::kivsync
