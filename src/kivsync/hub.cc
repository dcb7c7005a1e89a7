#include "kivsync/hub.h"

#include <fmt/format.h>

#include <utility>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/unicode.h"
#include "kivsync/hash.h"

namespace kiv::kivsync {
namespace {

constexpr base::Duration kDefaultSettle = std::chrono::seconds(2);
constexpr int kMaxNumbered = 999;

std::string lower(std::string_view name) { return base::unicode::ToLower(name); }

std::string joinPath(const std::string& base, std::string_view name) {
  return base.ends_with("/") ? base + std::string(name) : base + "/" + std::string(name);
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// A file arriving from a member, held as an unnamed file of the received
// folder until it is published.
class agentIncoming final : public Incoming {
 public:
  agentIncoming(std::shared_ptr<Member> m, std::unique_ptr<Temp> tmp, std::string name, const Digest& sum)
      : m_(std::move(m)), tmp_(std::move(tmp)), name_(std::move(name)), sum_(sum) {}

  void Abort() override { tmp_->Abort(); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return tmp_->Write(data); }
  base::Result<bool> Verify(const Digest& sum) override { return tmp_->Verify(sum); }
  base::Result<std::string> Commit() override;

 private:
  base::Result<std::string> replaceLocked(Hub::entry& e);
  base::Result<std::string> publishLocked();

  std::shared_ptr<Member> m_;
  std::unique_ptr<Temp> tmp_;
  std::string name_;
  Digest sum_;
};

Hub::Hub(AgentOptions opts, base::Clock& clock, Platform& platform)
    : opts_(std::move(opts)), clock_(clock), platform_(platform) {
  target_ = {opts_.Base, joinPath(opts_.Base, "Kiv Sync")};
}

Hub::~Hub() {
  std::unique_lock op(op_);
  if (received_) closeLocked(op);
}

void Hub::logf(std::string_view line) const {
  if (opts_.Logf) opts_.Logf(line);
}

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

Hub::opened Hub::Open(const std::string& label, std::function<void(uint8_t, const std::string&)> notify) {
  std::unique_lock op(op_);
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = !received_;
  }
  if (closed) {
    base::Result<std::shared_ptr<Folder>> received = OpenFolder(opts_.Base, "", {"Kiv Sync"}, platform_);
    base::Result<std::shared_ptr<Folder>> outgoing =
        received.ok() ? OpenFolder(opts_.Base, "", {"Kiv Sync", "outgoing"}, platform_) : received;
    if (!outgoing.ok()) {
      if (received.ok()) (*received)->Close();
      if (outgoing.error().Is(ErrIsLink())) return {nullptr, 3, "The sync folder on this computer is a link."};
      logf(fmt::format("[SYNC] folder: {}", base::gofmt::ErrorText(outgoing.error())));
      return {nullptr, 6, "The sync folder could not be opened."};
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    {
      std::lock_guard lock(mu_);
      received_ = *received;
      outgoing_ = *outgoing;
      target_ = {opts_.Base, joinPath(opts_.Base, "Kiv Sync")};
      table_.clear();
      returns_.clear();
      open_ = ctx;
      closeHashes_ = cancel;
    }
    const base::Duration settle = opts_.Settle > base::Duration(0) ? opts_.Settle : kDefaultSettle;
    base::Result<std::unique_ptr<Watcher>> first =
        Watch(*received, settle, [this](const Change& c) { receivedChanged(c); }, clock_);
    base::Result<std::unique_ptr<Watcher>> second =
        first.ok() ? Watch(*outgoing, settle, [this](const Change& c) { outgoingChanged(c); }, clock_)
                   : base::Result<std::unique_ptr<Watcher>>(first.error());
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
  members_.insert(member.get());
  return {member, 0, target_.Label};
}

// Called with op held and mu free: the watchers' tasks take mu.
void Hub::closeLocked(std::unique_lock<std::mutex>&) {
  if (closeHashes_) closeHashes_();
  for (auto& w : watchers_) w->Stop();
  watchers_.clear();
  std::shared_ptr<Folder> received;
  std::shared_ptr<Folder> outgoing;
  {
    std::lock_guard lock(mu_);
    received = std::move(received_);
    outgoing = std::move(outgoing_);
    table_.clear();
    returns_.clear();
  }
  if (received) received->Close();
  if (outgoing) outgoing->Close();
  logf("[SYNC] stopped; viewers' files removed, local files retained");
}

uint64_t Hub::free() {
  std::lock_guard lock(mu_);
  return received_ ? received_->Free() : 0;
}

void Hub::dropLocked(const std::string& name) {
  for (Member* m : members_) {
    if (m->link_) m->link_->drop(name);
  }
}

void Hub::sendBackLocked(const std::shared_ptr<Folder>& folder, const std::string& name) {
  std::weak_ptr<Folder> weak = folder;
  OpenFunc open = [weak, name]() -> base::Result<Opened> {
    std::shared_ptr<Folder> f = weak.lock();
    if (!f) return ErrClosed();
    KIV_ASSIGN_OR_RETURN(auto file, f->OpenRead(name));
    return Opened{std::move(file.first), file.second.Size};
  };
  for (Member* m : members_) {
    if (!m->live_ || !m->link_) continue;
    if (!m->link_->push(name, false, 0, open)) {
      logf(fmt::format("[SYNC] {} not sent to {}: queue full", name, m->label_));
    }
  }
}

void Hub::outgoingChanged(const Change& change) {
  std::lock_guard lock(mu_);
  if (!outgoing_) return;
  const std::string key = lower(change.Name);
  auto it = returns_.find(key);
  if (change.Gone) {
    if (it == returns_.end()) return;
    returns_.erase(it);
    dropLocked(change.Name);
    return;
  }
  if (it != returns_.end() && it->second.Size == change.Size && it->second.ModTime == change.ModTime &&
      it->second.Name == change.Name) {
    return;
  }
  if (it == returns_.end() && returns_.size() >= kMaxTableFiles) {
    logf(fmt::format("[SYNC] {} not sent: more than {} files in outgoing", change.Name, kMaxTableFiles));
    return;
  }
  returns_[key] = change;
  sendBackLocked(outgoing_, change.Name);
}

void Hub::receivedChanged(const Change& change) {
  std::unique_lock lock(mu_);
  if (!received_) return;
  const std::string key = lower(change.Name);
  auto it = table_.find(key);
  if (it == table_.end()) return;
  std::shared_ptr<entry> e = it->second;
  if (change.Gone) {
    table_.erase(it);
    dropLocked(e->name);
    return;
  }
  if (e->info.Size == change.Size && e->info.ModTime == change.ModTime && e->info.Name == change.Name) return;
  if (e->info.Size == change.Size) {
    std::shared_ptr<Folder> folder = received_;
    base::Context ctx = open_;
    lock.unlock();
    base::Result<Digest> sum = hashFile(*folder, change.Name, ctx);
    lock.lock();
    auto now = table_.find(key);
    if (received_ != folder || now == table_.end() || now->second != e) return;
    if (sum.ok() && *sum == e->sum) {
      const std::string name = e->info.Name;
      e->info = change;
      e->info.Name = name;
      return;
    }
  }
  e->name = change.Name;
  e->info = change;
  sendBackLocked(received_, change.Name);
}

void Hub::deleteReceived(const std::shared_ptr<Folder>& folder, const entry& e) {
  base::Result<Info> before = folder->Stat(e.name);
  if (!before.ok()) {
    if (!before.error().Is(base::ErrNotExist())) {
      logf(fmt::format("[SYNC] remove {}: {}", e.name, base::gofmt::ErrorText(before.error())));
    }
    return;
  }
  bool same = before->Size == e.size && !before->Dir && !before->Link;
  if (same) {
    base::Result<Digest> sum = hashFile(*folder, e.name, base::Context::Background());
    base::Result<Info> after = folder->Stat(e.name);
    same = sum.ok() && *sum == e.sum && after.ok() && after->Size == before->Size &&
           after->ModTime == before->ModTime;
  }
  if (!same) {
    logf(fmt::format("[SYNC] kept {}: changed on this computer", e.name));
    return;
  }
  base::Error err = folder->Remove(e.name);
  if (err && !err.Is(base::ErrNotExist())) {
    logf(fmt::format("[SYNC] remove {}: {}", e.name, base::gofmt::ErrorText(err)));
  }
}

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
    hub.logf(fmt::format("[SYNC] {} {} outgoing={} status={} bytes={} err={}", label, p.Name, boolText(p.Outgoing),
                         p.Status, p.Bytes, base::gofmt::ErrorText(p.Err)));
  };
  std::shared_ptr<Link> link = StartLink(ctx, std::move(cfg), hub_.clock_);
  bool attached = false;
  {
    std::lock_guard lock(hub_.mu_);
    if (live_) {
      link_ = link;
      attached = true;
    }
  }
  // The link's receive task may be waiting for mu in Begin.
  if (!attached) link->Stop();
  return link;
}

std::pair<std::unique_ptr<Incoming>, uint8_t> Member::Begin(const std::string& name, int64_t, const Digest& sum) {
  std::lock_guard lock(hub_.mu_);
  if (!live_ || !hub_.received_) return {nullptr, kStatusStopped};
  if (!names_.contains(lower(name)) && hub_.table_.size() >= kMaxTableFiles) return {nullptr, kStatusTooMany};
  base::Result<std::unique_ptr<Temp>> tmp = hub_.received_->CreateTemp();
  if (!tmp.ok()) {
    hub_.logf(fmt::format("[SYNC] receive {}: {}", name, base::gofmt::ErrorText(tmp.error())));
    return {nullptr, kStatusLocalFailure};
  }
  return {std::make_unique<agentIncoming>(shared_from_this(), std::move(*tmp), name, sum), kStatusProgress};
}

base::Result<std::string> agentIncoming::Commit() {
  Hub& hub = m_->hub_;
  std::lock_guard lock(hub.mu_);
  if (!m_->live_ || !hub.received_) {
    tmp_->Abort();
    return ErrSyncStopped();
  }
  KIV_RETURN_IF_ERROR(tmp_->MarkReceived());
  auto mapped = m_->names_.find(lower(name_));
  if (mapped != m_->names_.end()) {
    auto it = hub.table_.find(mapped->second);
    if (it != hub.table_.end() && it->second->owner == m_.get()) return replaceLocked(*it->second);
  }
  return publishLocked();
}

base::Result<std::string> agentIncoming::replaceLocked(Hub::entry& e) {
  KIV_ASSIGN_OR_RETURN(Info info, tmp_->Commit(e.name, true));
  e.info = info;
  e.sum = sum_;
  e.size = info.Size;
  m_->hub_.dropLocked(e.name);
  return e.name;
}

base::Result<std::string> agentIncoming::publishLocked() {
  Hub& hub = m_->hub_;
  for (int n = 1; n <= kMaxNumbered; n++) {
    const std::string candidate = Numbered(name_, n);
    const std::string key = lower(candidate);
    if (hub.table_.contains(key)) continue;
    base::Result<Info> info = tmp_->Commit(candidate, false);
    if (!info.ok()) {
      if (info.error().Is(ErrNameExists())) continue;
      return info.error();
    }
    hub.table_[key] = std::make_shared<Hub::entry>(Hub::entry{candidate, m_.get(), *info, sum_, info->Size});
    m_->names_[lower(name_)] = key;
    return candidate;
  }
  return base::Error("no free name");
}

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
  hub_.deleteReceived(folder, *owned);
}

void Member::Leave() {
  std::unique_lock op(hub_.op_);
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(hub_.mu_);
    if (!hub_.members_.contains(this)) return;
    live_ = false;
    link = std::move(link_);
  }
  if (link) link->Stop();
  std::vector<std::shared_ptr<Hub::entry>> owned;
  std::shared_ptr<Folder> folder;
  bool last;
  {
    std::lock_guard lock(hub_.mu_);
    hub_.members_.erase(this);
    for (auto it = hub_.table_.begin(); it != hub_.table_.end();) {
      if (it->second->owner != this) {
        ++it;
        continue;
      }
      owned.push_back(it->second);
      hub_.dropLocked(it->second->name);
      it = hub_.table_.erase(it);
    }
    folder = hub_.received_;
    last = hub_.members_.empty();
  }
  // Hashing a large file must not hold up the watchers and links.
  if (folder) {
    for (const auto& e : owned) hub_.deleteReceived(folder, *e);
  }
  if (last && folder) hub_.closeLocked(op);
}

}  // namespace kiv::kivsync
