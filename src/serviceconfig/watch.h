#ifndef KIV_SERVICECONFIG_WATCH_H_
#define KIV_SERVICECONFIG_WATCH_H_

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"

namespace kiv::serviceconfig {

// The kernel's file events of one relay folder, reduced to "settings.json
// may have changed": changed runs on the watch's own task after each batch
// of events that wrote, renamed into place or removed settings.json, and
// after a lost event queue. It says nothing of who changed the file; the
// store tells another program's change from its own (Store::ChangedOnDisk).
class SettingsWatch {
 public:
  SettingsWatch(int events, int stop, std::function<void()> changed);
  SettingsWatch(const SettingsWatch&) = delete;
  SettingsWatch& operator=(const SettingsWatch&) = delete;
  ~SettingsWatch() { Stop(); }

  // Ends the watch and waits for its task, a running changed included.
  // Any thread but changed's; later calls do nothing.
  void Stop();

 private:
  void run();
  // Waits for one batch of events; false once the watch ends.
  bool batch();

  const int events_;
  const int stop_;
  const std::function<void()> changed_;
  std::thread task_;  // last: started when the rest is ready
};

// Watches folder's settings.json; fails when the events cannot be had.
base::Result<std::unique_ptr<SettingsWatch>> WatchSettings(const std::string& folder,
                                                          std::function<void()> changed);

}  // namespace kiv::serviceconfig

#endif  // KIV_SERVICECONFIG_WATCH_H_
