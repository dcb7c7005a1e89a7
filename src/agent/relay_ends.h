#ifndef KIV_AGENT_RELAY_ENDS_H_
#define KIV_AGENT_RELAY_ENDS_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "transport/session.h"

namespace kiv::agent {

// What a viewer is told, as Status 2, when its session ends from outside.
inline constexpr std::string_view kEndedByRelayAdmin = "Session ended by relay admin.";
inline constexpr std::string_view kNoLongerAuthorised = "This viewer is no longer authorised.";

// The longest an ended session stays open while its viewer is told why.
inline constexpr auto kEndWait = std::chrono::seconds(2);

// Ends sessions with a reason: each on a task of its own that sends the
// text on the video and then the control channel and closes the session,
// which a timer closes anyway kEndWait after the end began. Thread-safe; the
// destructor waits for the tasks, which end within kEndWait of their start.
class sessionEnder {
 public:
  explicit sessionEnder(base::Clock& clock) : clock_(clock) {}
  sessionEnder(const sessionEnder&) = delete;
  sessionEnder& operator=(const sessionEnder&) = delete;
  ~sessionEnder() { tasks_.Wait(); }

  void end(const std::shared_ptr<transport::Session>& session, std::string_view text);

 private:
  base::Clock& clock_;
  base::TaskGroup tasks_;
};

// Ends, with kEndedByRelayAdmin, each session whose control channel carries
// relaySession exactly, logging "[RELAY] ending session %x: %s"; an empty
// ID ends nothing. The number of sessions being ended.
int endRelayed(sessionEnder& ender, const std::vector<std::shared_ptr<transport::Session>>& sessions,
               std::string_view relaySession);

}  // namespace kiv::agent

#endif  // KIV_AGENT_RELAY_ENDS_H_
