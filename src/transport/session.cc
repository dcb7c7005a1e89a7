#include "transport/session.h"

#include <utility>

#include "transport/relay_probe.h"

namespace kiv::transport {

void Session::Close() {
  // Copied so that a close that drops the last owner of the session does
  // not destroy the function while it runs.
  std::function<void()> close = close_;
  if (close) close();
}

std::function<void()> Session::CloseFunction() { return close_; }

std::string Session::ClaimedName() const { return AI ? aiLabel_ : claimed_.Username; }

std::string Session::RelaySession() const {
  if (!Control || !Relayed(*Control->Conn)) return "";
  return RelaySessionOf(*Control->Conn).value_or("");
}

std::shared_ptr<SyncQueue> Session::ExpectSyncContext(const base::Context& ctx, uint64_t attempt) {
  std::lock_guard lock(syncMu_);
  syncExpected_ = attempt;
  syncContext_ = ctx;
  syncWait_ = std::make_shared<SyncQueue>(1);
  return syncWait_;
}

base::Error Session::AcceptRelaySync(const base::Context& ctx, uint64_t attempt) {
  if (Control) {
    if (auto* probe = dynamic_cast<AcceptSyncProbe*>(&Beneath(*Control->Conn))) {
      return probe->AcceptSync(ctx, attempt);
    }
  }
  return base::Error("this session has no sync connection");
}

}  // namespace kiv::transport
