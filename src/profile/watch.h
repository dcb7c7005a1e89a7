#ifndef KIV_PROFILE_WATCH_H_
#define KIV_PROFILE_WATCH_H_

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"
#include "proto/profile.h"

namespace kiv::profile {

// One change notice; it carries nothing.
struct Notice {};

// The one-slot channel of change notices: a full channel drops a new
// notice, so any burst of changes waits there as one.
using Notices = base::Queue<Notice>;

// A running change watch: its notices and the function that ends it. The
// stop function may be called any number of times from any thread; it
// returns once the watch has ended and released the system's resources.
// It must be called before the watch is dropped.
struct Watch {
  std::shared_ptr<Notices> Changes;
  std::function<void()> Stop;
};

// "native profile notifications unavailable": the system watcher could
// not start.
const base::Error& ErrNotificationsUnavailable();

// Starts watching the network configuration, the mounted file systems, the
// signed-in user and the volumes' free space until ctx ends or the watch is
// stopped. Fails with the pipe's error or
// ErrNotificationsUnavailable().
base::Result<Watch> Changes(const base::Context& ctx);

// Sends the profile at once and again debounce after the first notice of
// each burst, but only when its JSON differs from the last one sent (disks
// compared in mount-point order). Runs on the caller's thread, and so do
// collect and send. Returns ctx's error once it ends, the first error of
// Validate or send, and no error when notices is closed. Null notices
// never signal: the profile is sent once.
base::Error Publish(const base::Context& ctx, const std::shared_ptr<Notices>& notices,
                    base::Duration debounce, const std::function<proto::Profile()>& collect,
                    const std::function<base::Error(const proto::Profile&)>& send,
                    base::Clock& clock = base::SystemClock());

}  // namespace kiv::profile

#endif  // KIV_PROFILE_WATCH_H_
