/*
 * Turns a source's stream of changed names into settled reports for one folder. Each name gets a
 * pending entry under its lower-case form, with a settle timer whose firing comes back through a
 * queue to the watcher's own task, and only that task touches pending_, known_ and rounds_. A
 * firing whose round still matches looks at the file again, then reports it, retimes it or drops
 * it. known_ keeps what was last reported, so removals and unchanged files are told apart.
 */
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
  // Stop cancels this context, which lets a timer's push into the wake queue give up once the task
  // no longer drains it.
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
    // Index 0 is the stop event, 1 a settle timer's firing and 2 a name from the source.
    const size_t which = base::Wait(stop_, timers_->wake.Receive(&woke), src_->names().Receive(&name));
    if (which == 0) break;
    if (which == 1) {
      if (woke) check(*woke);
      continue;
    }
    // No name means the source closed its queue, and the watcher ends with it.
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
  // Reported files missing from the listing are reported gone at once, without waiting a settle
  // time.
  for (auto it = known_.begin(); it != known_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    Change change = it->second;
    change.Gone = true;
    change.Others.clear();
    it = known_.erase(it);
    emit_(change);
  }
}

void Watcher::arm(const std::string& name, const Info* listed) {
  if (proto::SkipSyncName(name)) return;
  const std::string key = base::unicode::ToLower(name);
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    // At the cap only new names are dropped; a name already pending is still re-armed.
    if (pending_.size() >= kMaxPending) return;
    it = pending_.emplace(key, pending{}).first;
  }
  pending& p = it->second;
  restart(key, p);
  p.name = name;
  // A listing has just looked at the entry; looking again would cost a
  // listing per name.
  base::Result<Info> info = listed ? base::Result<Info>(*listed) : folder_->Stat(name);
  // With have false, the first successful look only records the file and retimes it.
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
  Change change = it->second;
  change.Gone = true;
  change.Others.clear();
  known_.erase(it);
  emit_(change);
}

void Watcher::check(const wakeup& woke) {
  const auto& [key, round] = woke;
  auto it = pending_.find(key);
  // A replaced timer or a dropped entry lands here and is ignored.
  if (it == pending_.end() || it->second.round != round) return;
  pending& p = it->second;
  base::Result<Change> now = look(key, p.name);
  // An error other than a missing file is tried again a settle time later.
  if (!now.ok() && !now.error().Is(base::ErrNotExist())) return restart(key, p);
  if (!now.ok() || now->Dir || now->Link) {
    pending_.erase(it);
    return gone(key);
  }
  // Two looks one settle time apart must agree. For example, writes at 0, 30 and 60 ms with a 50
  // ms settle time give one report, at 110 ms.
  if (!p.have || now->Name != p.last.Name || now->Size != p.last.Size || now->ModTime != p.last.ModTime) {
    p.last = *now;
    p.have = true;
    return restart(key, p);
  }
  // While Settled returns true for the exact name, the entry stays pending; the tests expect a
  // file with a second hard link never to be reported.
  if (folder_->Settled(now->Name, Match::ExactAmongCases)) return restart(key, p);
  pending_.erase(it);
  auto seen = known_.find(key);
  // A file touched with the same size and time is not reported again, but a new case of its name
  // or new Others is.
  if (seen != known_.end() && seen->second.Size == now->Size && seen->second.ModTime == now->ModTime &&
      seen->second.Name == now->Name && seen->second.Others == now->Others) {
    return;
  }
  known_[key] = *now;
  emit_(*now);
}

// How the file that key stands for looks now. Of several files whose names
// differ only in case, the one reported before stays the one reported while
// it is there, else the first in the folder's order is; the others go with
// it in Others.
base::Result<Change> Watcher::look(const std::string& key, const std::string& name) {
  Change now;
  base::Result<Info> info = folder_->Stat(name);
  if (info.ok()) {
    static_cast<Info&>(now) = *info;
    return now;
  }
  // Only a name that matches several files differing in case falls back to a listing.
  if (!info.error().Is(ErrAmbiguous())) return info.error();
  KIV_ASSIGN_OR_RETURN(std::vector<Info> listed, folder_->List());
  std::vector<const Info*> files;
  for (const Info& entry : listed) {
    if (entry.Dir || entry.Link || proto::SkipSyncName(entry.Name)) continue;
    if (base::unicode::ToLower(entry.Name) == key) files.push_back(&entry);
  }
  if (files.empty()) return base::ErrNotExist();
  const Info* chosen = files.front();
  auto seen = known_.find(key);
  // The name reported before wins over the folder's order, so reports do not flip between case
  // variants.
  for (const Info* file : files) {
    if (seen != known_.end() && file->Name == seen->second.Name) chosen = file;
  }
  static_cast<Info&>(now) = *chosen;
  for (const Info* file : files) {
    if (file != chosen) now.Others.push_back(file->Name);
  }
  return now;
}

base::Result<std::unique_ptr<Watcher>> Watch(const std::shared_ptr<Folder>& folder, base::Duration settle,
                                             Watcher::Emit emit, base::Clock& clock) {
  KIV_ASSIGN_OR_RETURN(std::unique_ptr<source> src, StartInotifySource(folder));
  return std::make_unique<Watcher>(folder, settle, std::move(emit), std::move(src), clock);
}

}  // namespace kiv::kivsync
