/*
 * Shares post-it state between the panel's controller and the menu. One mutex-guarded link holds
 * the target callable and the line's exists and shown flags. forwardPostit copies the target under
 * the lock and calls it outside the lock, so a slow or concurrent SetPostitTarget never runs while
 * the lock is held. SetPostitLine raises the signal that the menu waits on, and withPostit reads
 * the flags to add the line.
 */
#include "agentui/postit_link.h"

#include <memory>
#include <mutex>
#include <utility>

namespace kiv::agentui {
namespace {

struct Link {
  std::mutex mu;
  std::shared_ptr<const PostitTarget> target;
  bool exists = false;
  bool shown = false;
  base::Signal changed;
};

Link& link() {
  // Never destroyed: the menu loops may run while the process ends.
  static Link* l = new Link();
  return *l;
}

}  // namespace

void SetPostitTarget(PostitTarget target) {
  std::shared_ptr<const PostitTarget> next;
  // An empty function is stored as a null pointer, so forwardPostit returns false.
  if (target) next = std::make_shared<const PostitTarget>(std::move(target));
  std::lock_guard<std::mutex> lock(link().mu);
  link().target = std::move(next);
}

bool forwardPostit(int32_t action, uint64_t token) {
  std::shared_ptr<const PostitTarget> target;
  {
    std::lock_guard<std::mutex> lock(link().mu);
    target = link().target;
  }
  // The shared_ptr copy keeps the callable alive during the call even if it is replaced meanwhile.
  return target && (*target)(action, token);
}

void SetPostitLine(bool exists, bool shown) {
  {
    std::lock_guard<std::mutex> lock(link().mu);
    link().exists = exists;
    link().shown = shown;
  }
  // Notified after the lock is released.
  link().changed.Notify();
}

base::Signal& PostitSignal() { return link().changed; }

std::vector<MenuItem> withPostit(std::vector<MenuItem> lines) {
  bool exists, shown;
  {
    std::lock_guard<std::mutex> lock(link().mu);
    exists = link().exists;
    shown = link().shown;
  }
  // The Post-it line goes just before the first Do not disturb line; when there is none, the lines
  // come back unchanged.
  if (!exists) return lines;
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    if (it->Kind == MenuKind::DoNotDisturb) {
      lines.insert(it, MenuItem{MenuKind::Postit, "Post-it", 0, true, shown});
      break;
    }
  }
  return lines;
}

}  // namespace kiv::agentui
