/*
 * Implements the simulated Mac's power and console state as two process-wide singletons, each
 * guarding its own fields with its own mutex. Power hands out assertion ids from a counter,
 * answers a stored status instead of holding a refused kind, and stores only the exceptions, that
 * is displays offline or asleep. Online and Console::Current both consult the shared State before
 * taking the local lock.
 */
#include "sim/power.h"

#include "sim/state.h"

namespace kiv::sim {

namespace {

void mark(std::set<uint32_t>& displays, uint32_t display, bool in) {
  if (in) {
    displays.insert(display);
  } else {
    displays.erase(display);
  }
}

}  // namespace

Power& Power::Get() {
  static Power power;
  return power;
}

int Power::Take(const Assertion& assertion, uint32_t* id) {
  std::lock_guard lock(mu_);
  // The refusal is checked before an id is drawn, so a refused Take leaves both *id and next_
  // untouched.
  if (auto it = refusals_.find(assertion.Kind); it != refusals_.end()) return it->second;
  *id = ++next_;
  held_.emplace(*id, assertion);
  return 0;
}

int Power::Release(uint32_t id) {
  std::lock_guard lock(mu_);
  // erase returns how many entries it removed: 1 for a held id, 0 otherwise, so a second Release
  // of one id answers kBadArgument.
  return held_.erase(id) == 1 ? 0 : kBadArgument;
}

std::vector<Power::Assertion> Power::Held() const {
  std::lock_guard lock(mu_);
  std::vector<Assertion> out;
  out.reserve(held_.size());
  // held_ is keyed by increasing ids, so map order is oldest first.
  for (const auto& entry : held_) out.push_back(entry.second);
  return out;
}

void Power::Refuse(const std::string& kind, int status) {
  std::lock_guard lock(mu_);
  if (status == 0) {
    refusals_.erase(kind);
  } else {
    refusals_[kind] = status;
  }
}

void Power::SetOnline(uint32_t display, bool online) {
  std::lock_guard lock(mu_);
  // Only offline displays are stored, hence the inverted flag.
  mark(offline_, display, !online);
}

void Power::SetAsleep(uint32_t display, bool asleep) {
  std::lock_guard lock(mu_);
  mark(asleep_, display, asleep);
}

bool Power::Online(uint32_t display) const {
  // The display list is checked outside mu_, so a display State lacks is offline whatever offline_
  // holds.
  if (!State::Get().displays().Find(display)) return false;
  std::lock_guard lock(mu_);
  return offline_.count(display) == 0;
}

bool Power::Asleep(uint32_t display) const {
  std::lock_guard lock(mu_);
  return asleep_.count(display) != 0;
}

// next_ is kept, so ids go on rising after a reset.
void Power::Reset() {
  std::lock_guard lock(mu_);
  held_.clear();
  refusals_.clear();
  offline_.clear();
  asleep_.clear();
}

Console& Console::Get() {
  static Console console;
  return console;
}

std::optional<Console::Dictionary> Console::Current() const {
  if (!State::Get().GuiSession()) return std::nullopt;
  std::lock_guard lock(mu_);
  Dictionary d{{kOnConsoleKey, onConsole_}};
  // The locked key is absent, not false, while unlocked.
  if (locked_) d[kScreenIsLockedKey] = true;
  return d;
}

void Console::SetLocked(bool locked) {
  std::lock_guard lock(mu_);
  locked_ = locked;
}

void Console::SetOnConsole(bool onConsole) {
  std::lock_guard lock(mu_);
  onConsole_ = onConsole;
}

void Console::Reset() {
  std::lock_guard lock(mu_);
  locked_ = false;
  onConsole_ = true;
}

}  // namespace kiv::sim
