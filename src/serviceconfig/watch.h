#ifndef KIV_SERVICECONFIG_WATCH_H_
#define KIV_SERVICECONFIG_WATCH_H_

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/result.h"

namespace kiv::serviceconfig {

// Told, once, why a watch can no longer follow its folder.
using LostFunc = std::function<void(const base::Error& why)>;

// The kernel's file events of one relay folder, reduced to "settings.json
// may have changed". The watch follows the folder's path, not the folder:
// it also watches the folder above for the relay folder's name, so that a
// relay folder removed or renamed away counts as a change (settings.json is
// gone from its path), and a folder made or moved in under that name is
// watched anew, with one change reported once the new watch is in place,
// for what was written before it. changed runs on the watch's own task after
// each batch of such events and after a lost event queue. lost runs once on
// that task, after a last changed, when the path can no longer be followed
// (the folder above went or moved, or the kernel refused a new watch);
// nothing runs after it. The watch says nothing of who changed the file;
// the store tells another program's change from its own
// (Store::ChangedOnDisk).
class SettingsWatch {
 public:
  // Takes over the inotify descriptor events, already watching the folder
  // above as above (and folder as watched, -1 when it is not there), and
  // the event descriptor stop.
  SettingsWatch(int events, int stop, std::string folder, int above, int watched, std::function<void()> changed,
                LostFunc lost);
  SettingsWatch(const SettingsWatch&) = delete;
  SettingsWatch& operator=(const SettingsWatch&) = delete;
  ~SettingsWatch() { Stop(); }

  // Ends the watch and waits for its task, a running changed or lost
  // included. Any thread but theirs; later calls do nothing.
  void Stop();

 private:
  void run();
  // Waits for one batch of events and reports it; false once the watch ends.
  bool batch();
  // Watches whatever folder has the path now; an error when the kernel
  // refused, none when nothing (or no folder) has the path.
  base::Error arm();
  // Drops the watch of a folder that left the path.
  void forget();

  const int events_;
  const int stop_;
  const std::string folder_;
  const std::string name_;  // the folder's name in the folder above
  const int above_;
  int watched_;  // -1 while no folder is watched; only the task touches it
  const std::function<void()> changed_;
  const LostFunc lost_;
  std::thread task_;  // last: started when the rest is ready
};

// Watches folder's settings.json through the folder's removals, renames and
// recreations; fails when the folder above cannot be watched. changed and
// lost as SettingsWatch says.
base::Result<std::unique_ptr<SettingsWatch>> WatchSettings(const std::string& folder, std::function<void()> changed,
                                                          LostFunc lost);

}  // namespace kiv::serviceconfig

#endif  // KIV_SERVICECONFIG_WATCH_H_
