/*
 * Implements a writer-preferring readers-writer lock and the Accessibility gate built on it.
 * Refresh runs fresh checks one at a time under checkMu_, reuses each result for kCacheTime, and
 * calls flip only when the answer differs from the backend's trusted flag. flip takes the gate
 * exclusively, so it waits for every Admit call in progress and keeps new ones out until the flag
 * is set, the change logged and, on a grant, held input released. Admit holds the gate shared
 * around each injection.
 */
#include "input/permission.h"

#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/log.h"

namespace kiv::input {
namespace {

constexpr auto kCacheTime = std::chrono::seconds(1);

}  // namespace

void WriterPreferringMutex::lock() {
  std::unique_lock lock(mu_);
  // Counting this writer before it waits makes lock_shared refuse new readers at once, which is
  // what gives writers their preference.
  ++writersWaiting_;
  const auto free = [this] { return !writing_ && readers_ == 0; };
  if (!free() && onWait) onWait(true);
  cv_.wait(lock, free);
  --writersWaiting_;
  writing_ = true;
}

void WriterPreferringMutex::unlock() {
  std::lock_guard lock(mu_);
  writing_ = false;
  cv_.notify_all();
}

void WriterPreferringMutex::lock_shared() {
  std::unique_lock lock(mu_);
  const auto free = [this] { return !writing_ && writersWaiting_ == 0; };
  if (!free() && onWait) onWait(false);
  cv_.wait(lock, free);
  ++readers_;
}

void WriterPreferringMutex::unlock_shared() {
  std::lock_guard lock(mu_);
  // Only the last reader leaving wakes the waiters, since a writer cannot enter while any reader
  // remains.
  if (--readers_ == 0) cv_.notify_all();
}

Permission::Permission(MacBackend& backend, ReleaseFunc release, CheckFunc check,
                       base::Clock& clock, LogFunc logf)
    : backend_(backend),
      release_(std::move(release)),
      check_(std::move(check)),
      clock_(clock),
      logf_(std::move(logf)) {}

bool Permission::Refresh(bool force) {
  // t0 is read before taking checkMu_. If another caller's check finished while this one waited
  // for the lock, checked_ lies after t0, and that answer is reused even with force.
  base::TimePoint t0 = clock_.Now();
  std::lock_guard lock(checkMu_);
  if (checked_ && (*checked_ > t0 || (!force && clock_.Now() - *checked_ < kCacheTime))) {
    return Granted();
  }
  base::Result<bool> answer = check_();
  checked_ = clock_.Now();
  if (!answer.ok()) {
    if (answer.error().Text() != failed_) {
      failed_ = answer.error().Text();
      logf_(fmt::format("[PERMISSION] Accessibility check failed: {}; keeping granted={}",
                        answer.error(), Granted()));
    }
    return Granted();
  }
  failed_.clear();
  if (*answer != Granted()) flip(*answer);
  return *answer;
}

void Permission::flip(bool granted) {
  std::unique_lock gate(gate_);
  backend_.setTrusted(granted);
  if (!granted) {
    logf_("[PERMISSION] Accessibility not granted (fresh check)");
    return;
  }
  logf_("[PERMISSION] Accessibility granted (fresh check)");
  if (base::Error err = release_()) {
    logf_(fmt::format("[INPUT] release after Accessibility returned: {}", err));
  }
}

base::Error Permission::Admit(const std::function<base::Error()>& fn) {
  std::shared_lock gate(gate_);
  return fn();
}

bool Permission::Granted() { return backend_.Trusted(); }

std::unique_ptr<Permission> NewPermission(MacBackend& backend, Permission::ReleaseFunc release,
                                          Permission::CheckFunc check) {
  return std::make_unique<Permission>(backend, std::move(release), std::move(check),
                                      base::SystemClock(),
                                      [](const std::string& line) { base::Log(line); });
}

}  // namespace kiv::input
