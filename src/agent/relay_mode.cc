#include "agent/relay_mode.h"

#include <chrono>

#include "agent/host.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/wait.h"

namespace kiv::agent {
namespace {

constexpr auto kRetry = std::chrono::seconds(10);

base::Error makeFolder(std::string* folder) {
  KIV_ASSIGN_OR_RETURN(std::string dir, identityDirectory());
  *folder = dir + "/relay";
  return base::MakeDirs(*folder);
}

}  // namespace

std::unique_ptr<macRelay> openMacRelay() {
  auto relay = std::make_unique<macRelay>();
  if (base::Error err = makeFolder(&relay->folder_)) {
    base::Logf("[RELAY] settings unreadable, serving nobody: {}", err);
    relay->fault_ = err.Text();
  }
  return relay;
}

base::Result<macRelay::Rule> macRelay::rule(const base::Context& /*ctx*/, net::Listener& lan,
                                            const std::string& /*host*/,
                                            const std::string& /*kivID*/, bool /*plaintext*/,
                                            const transport::Server& server) {
  if (!fault().empty()) return base::Error("relay mode is configured but cannot be used");
  return Rule{&lan, false, server};
}

std::function<void()> macRelay::track(const std::shared_ptr<transport::Session>& session) {
  std::lock_guard lock(mu_);
  uint64_t id = ++next_;
  live_[id] = session;
  return [this, id] {
    std::lock_guard inner(mu_);
    live_.erase(id);
  };
}

std::string macRelay::fault() const {
  std::lock_guard lock(mu_);
  return fault_;
}

bool macRelay::reopen() {
  std::string folder;
  base::Error err = makeFolder(&folder);
  std::lock_guard lock(mu_);
  if (err) return false;
  folder_ = folder;
  fault_.clear();
  return true;
}

bool waitRelay(const base::Context& ctx, macRelay& relay) {
  for (;;) {
    size_t which = base::Wait(ctx.Done(), relay.reload(), base::After(base::SystemClock(), kRetry));
    if (which == 0) return false;
    if (which == 1) {
      base::Log("[RELAY] settings changed; trying again");
      return true;
    }
    if (relay.reopen()) {
      base::Log("[RELAY] settings readable again");
      return true;
    }
  }
}

base::Error deployRelayFile(const std::string& path) {
  return base::Error("relay-config: Relay settings are not part of this agent yet, so " + path +
                     " was not applied.");
}

}  // namespace kiv::agent
