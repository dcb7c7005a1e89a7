#ifndef KIV_AGENT_RELAY_MODE_H_
#define KIV_AGENT_RELAY_MODE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "net/conn.h"
#include "transport/server.h"
#include "transport/session.h"

namespace kiv::agent {

// The agent's relay mode on the folder "relay" of the identity directory. This
// build keeps no relay settings: the mode serves the LAN only, and is at
// fault when its folder cannot be made. Thread-safe.
class macRelay {
 public:
  macRelay() = default;
  macRelay(const macRelay&) = delete;
  macRelay& operator=(const macRelay&) = delete;

  // What rule decided for one listen cycle.
  struct Rule {
    net::Listener* listener = nullptr;
    bool relay = false;
    transport::Server server;
  };

  // The listener, relay flag and server of a listen cycle: with no relay
  // configured the LAN listener and the server unchanged, relay off; at fault
  // "relay mode is configured but cannot be used".
  base::Result<Rule> rule(const base::Context& ctx, net::Listener& lan, const std::string& host,
                          const std::string& kivID, bool plaintext, const transport::Server& server);

  // Sent when the relay is set or removed: the order to start a new cycle.
  base::Signal& reload() { return reload_; }

  // Records a live session for relay-ordered ends; the function removes it.
  std::function<void()> track(const std::shared_ptr<transport::Session>& session);

  // The folder could not be made or read; empty when there is no fault.
  std::string fault() const;

  // Tries the folder again: true when it is usable now.
  bool reopen();

 private:
  friend std::unique_ptr<macRelay> openMacRelay();
  mutable std::mutex mu_;
  std::string folder_;
  std::string fault_;
  base::Signal reload_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::weak_ptr<transport::Session>> live_;
};

// The relay mode on identityDirectory()/relay (made with mode 0700). Never
// fails: an unusable folder logs "[RELAY] settings unreadable, serving nobody:
// %v" and leaves the mode at fault.
std::unique_ptr<macRelay> openMacRelay();

// While the relay mode is at fault: wakes every 10 s to try its folder again
// and answers true once it works ("[RELAY] settings readable again") or on a
// reload ("[RELAY] settings changed; trying again"); false when ctx ended.
bool waitRelay(const base::Context& ctx, macRelay& relay);

// The relay-config command. Until relay settings are part of the agent it
// reads and writes nothing and fails with a sentence saying so and naming
// the file.
base::Error deployRelayFile(const std::string& path);

}  // namespace kiv::agent

#endif  // KIV_AGENT_RELAY_MODE_H_
