#ifndef KIV_PROFILE_LINUX_WATCH_H_
#define KIV_PROFILE_LINUX_WATCH_H_

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "profile/native.h"
#include "profile/source.h"

namespace kiv::profile {

// How often the watcher looks again at what Linux sends no event for to an
// ordinary user: the free space of the reported volumes. It matches the
// latency a file-system event stream would have.
inline constexpr std::chrono::seconds kWatchTick(2);

// What one Linux watcher watches, beside the mount table, which it always
// follows.
struct WatchConfig {
  // The folder that /run/systemd/seats and /dev/console are watched under
  // ("" for the real ones): the signed-in user changes there.
  std::string Root;
  // Network configuration notices through netlink. When the netlink socket
  // cannot be opened the other watches still signal.
  bool Netlink = true;
  // The tick: every Tick of Clock, Probe is taken again and a value that
  // differs from the one before signals. No Probe, no tick. Probe runs on a
  // thread of the clock and never after the watcher has stopped.
  base::Clock* Clock = &base::SystemClock();
  base::Duration Tick = kWatchTick;
  std::function<std::string()> Probe;
};

// Starts a watcher that writes one byte of value 1 to fd for every change it
// sees; null when the mount table cannot be followed. Stopped and freed by
// StopWatch.
kiv_profile_watcher* StartWatch(int fd, WatchConfig config);

// Stops and frees a watcher of StartWatch; once it returns nothing writes to
// its descriptor any more. Does nothing for null.
void StopWatch(kiv_profile_watcher* watcher);

// The tick's probe over source: mount, size and free bytes of every volume
// the profile reports, as one text.
std::string DiskSpace(const ProfileSource& source);

}  // namespace kiv::profile

#endif  // KIV_PROFILE_LINUX_WATCH_H_
