#include "kivsync/watcher.h"

#include <set>

#include "base/files.h"
#include "base/unicode.h"
#include "base/wait.h"
#include "proto/sync.h"

namespace kiv::kivsync {

Watcher::Watcher(std::shared_ptr<Folder> folder, base::Duration settle, Emit emit, std::unique_ptr<source> src,
                 base::Clock& clock)
    : folder_(std::move(folder)),
      settle_(settle),
      emit_(std::move(emit)),
      src_(std::move(src)),
      clock_(clock),
      timers_(std::make_shared<timers>()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  timers_->stopping = ctx;
  cancelTimers_ = cancel;
  task_ = std::thread([this] { run(); });
}

void Watcher::Stop() {
  std::call_once(stopOnce_, [this] {
    cancelTimers_();
    stop_.Set();
    task_.join();
  });
}

void Watcher::run() {
  rescan();
  for (;;) {
    std::optional<wakeup> woke;
    std::optional<std::string> name;
    const size_t which = base::Wait(stop_, timers_->wake.Receive(&woke), src_->names().Receive(&name));
    if (which == 0) break;
    if (which == 1) {
      if (woke) check(*woke);
      continue;
    }
    if (!name) break;
    if (name->empty()) {
      rescan();
    } else {
      arm(*name);
    }
  }
  src_->close();
  pending_.clear();
}

void Watcher::rescan() {
  base::Result<std::vector<Info>> listed = folder_->List();
  if (!listed.ok()) return;
  std::set<std::string> seen;
  for (const Info& info : *listed) {
    seen.insert(base::unicode::ToLower(info.Name));
    arm(info.Name, &info);
  }
  for (auto it = known_.begin(); it != known_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    Change change;
    static_cast<Info&>(change) = it->second;
    change.Gone = true;
    it = known_.erase(it);
    emit_(change);
  }
}

void Watcher::arm(const std::string& name, const Info* listed) {
  if (proto::SkipSyncName(name)) return;
  const std::string key = base::unicode::ToLower(name);
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    if (pending_.size() >= kMaxPending) return;
    it = pending_.emplace(key, pending{}).first;
  }
  pending& p = it->second;
  restart(key, p);
  p.name = name;
  // A listing has just looked at the entry; looking again would cost a
  // listing per name.
  base::Result<Info> info = listed ? base::Result<Info>(*listed) : folder_->Stat(name);
  p.have = info.ok();
  if (p.have) p.last = *info;
}

// A fresh settle timer for the entry; the one it replaces is stopped, and
// should it have fired already its round no longer matches.
void Watcher::restart(const std::string& key, pending& p) {
  p.round = ++rounds_;
  p.timer = clock_.AfterFunc(settle_, [t = timers_, woke = wakeup{key, p.round}]() mutable {
    (void)t->wake.Push(t->stopping, woke);
  });
}

void Watcher::gone(const std::string& key) {
  auto it = known_.find(key);
  if (it == known_.end()) return;
  Change change;
  static_cast<Info&>(change) = it->second;
  change.Gone = true;
  known_.erase(it);
  emit_(change);
}

void Watcher::check(const wakeup& woke) {
  const auto& [key, round] = woke;
  auto it = pending_.find(key);
  if (it == pending_.end() || it->second.round != round) return;
  pending& p = it->second;
  base::Result<Info> info = folder_->Stat(p.name);
  if (!info.ok() && !info.error().Is(base::ErrNotExist())) return restart(key, p);
  if (!info.ok() || info->Dir || info->Link) {
    pending_.erase(it);
    return gone(key);
  }
  if (!p.have || info->Size != p.last.Size || info->ModTime != p.last.ModTime) {
    p.last = *info;
    p.have = true;
    return restart(key, p);
  }
  if (folder_->Settled(p.name)) return restart(key, p);
  pending_.erase(it);
  auto seen = known_.find(key);
  if (seen != known_.end() && seen->second.Size == info->Size && seen->second.ModTime == info->ModTime &&
      seen->second.Name == info->Name) {
    return;
  }
  known_[key] = *info;
  Change change;
  static_cast<Info&>(change) = *info;
  emit_(change);
}

base::Result<std::unique_ptr<Watcher>> Watch(const std::shared_ptr<Folder>& folder, base::Duration settle,
                                             Watcher::Emit emit, base::Clock& clock) {
  KIV_ASSIGN_OR_RETURN(std::unique_ptr<source> src, StartInotifySource(folder));
  return std::make_unique<Watcher>(folder, settle, std::move(emit), std::move(src), clock);
}

}  // namespace kiv::kivsync
