#ifndef KIV_INPUT_PERMISSION_H_
#define KIV_INPUT_PERMISSION_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "input/mac_backend.h"

namespace kiv::input {

// A readers-writer lock that lets a waiting writer in before new readers, so
// that a steady stream of injections cannot starve a change of the
// Accessibility state. Not recursive on either side.
class WriterPreferringMutex {
 public:
  WriterPreferringMutex() = default;
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // For tests: called each time a caller finds the lock taken and is about to
  // wait, with writer true for lock. A waiting writer already keeps new
  // readers out when it is called. It runs under the lock's own mutex, so it
  // must not take this lock. Unset by default; set before the lock is used.
  std::function<void(bool writer)> onWait;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writing_ = false;
};

// The gate between input injection and the Accessibility permission. It
// answers from a fresh check, cached for 1 s, keeps the backend's trusted
// flag in line with the answer, logs every change, and releases all held
// input when the permission returns. Injections run inside Admit, so the flag
// never changes in the middle of a batch. Any task may call it, but never
// Refresh from inside Admit.
class Permission {
 public:
  // One fresh Accessibility check: granted, or why it could not be told.
  using CheckFunc = std::function<base::Result<bool>()>;
  // Releases all held input (the hub's Reset).
  using ReleaseFunc = std::function<base::Error()>;
  // Writes one log line.
  using LogFunc = std::function<void(const std::string&)>;

  // backend and clock must outlive the gate.
  Permission(MacBackend& backend, ReleaseFunc release, CheckFunc check, base::Clock& clock,
             LogFunc logf);
  Permission(const Permission&) = delete;
  Permission& operator=(const Permission&) = delete;

  // The current answer: from a fresh check unless one finished while this
  // call waited for another, or, without force, one finished less than 1 s
  // ago. A failed check keeps the last known answer.
  bool Refresh(bool force);

  // Runs fn while no change of the trusted flag can happen, and returns its
  // error.
  base::Error Admit(const std::function<base::Error()>& fn);

  // The backend's trusted flag, without a check.
  bool Granted();

  // For tests: fn is called when a change of the flag (writer true) or an
  // injection (writer false) waits at the gate; see
  // WriterPreferringMutex::onWait.
  void OnGateWait(std::function<void(bool writer)> fn) { gate_.onWait = std::move(fn); }

 private:
  void flip(bool granted);

  MacBackend& backend_;
  ReleaseFunc release_;
  CheckFunc check_;
  base::Clock& clock_;
  LogFunc logf_;
  std::mutex checkMu_;
  std::optional<base::TimePoint> checked_;
  std::string failed_;
  WriterPreferringMutex gate_;
};

// The agent's gate: the steady clock and the standard log.
std::unique_ptr<Permission> NewPermission(MacBackend& backend, Permission::ReleaseFunc release,
                                          Permission::CheckFunc check);

}  // namespace kiv::input

#endif  // KIV_INPUT_PERMISSION_H_
