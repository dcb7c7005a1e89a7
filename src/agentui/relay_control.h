#ifndef KIV_AGENTUI_RELAY_CONTROL_H_
#define KIV_AGENTUI_RELAY_CONTROL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/signal.h"

namespace kiv::agentui {

// What the relay window shows: whether a relay is configured (or the
// settings are at fault), the status line, the trusted e-mail list and the
// fault text (empty while the agent serves).
struct RelayView {
  bool Configured = false;
  std::string Line;
  std::vector<std::string> Emails;
  std::string Fault;

  bool operator==(const RelayView&) const = default;
};

// The relay window's operations on the agent's relay mode. Each failure is
// an error whose text the window shows; an operation that fails raises no
// signal. Any thread; the window calls them from its action task.
class RelayControl {
 public:
  virtual ~RelayControl() = default;

  // Trusts one more viewer e-mail address.
  virtual base::Error AddEmail(std::string_view text) = 0;
  // Raised whenever View may give something new.
  virtual base::Signal& Changed() = 0;
  // Stops trusting an address, typed in any letter case.
  virtual base::Error RemoveEmail(std::string_view text) = 0;
  // Disconnects this computer from its relay.
  virtual base::Error RemoveRelay() = 0;
  // Enrolls this computer with a relay agent string.
  virtual base::Error SetRelay(std::string_view text) = 0;
  virtual RelayView View() = 0;
};

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_RELAY_CONTROL_H_
