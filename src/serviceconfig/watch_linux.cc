#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/files.h"
#include "serviceconfig/store.h"
#include "serviceconfig/watch.h"

namespace kiv::serviceconfig {
namespace {

// A save renames a temporary file over settings.json; another writer may
// write it in place or remove it.
constexpr uint32_t kMask = IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_ONLYDIR;
// Events after which no event can be trusted to have come.
constexpr uint32_t kLost = IN_Q_OVERFLOW | IN_IGNORED;

}  // namespace

SettingsWatch::SettingsWatch(int events, int stop, std::function<void()> changed)
    : events_(events), stop_(stop), changed_(std::move(changed)), task_([this] { run(); }) {}

void SettingsWatch::Stop() {
  if (!task_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  task_.join();
  ::close(events_);
  ::close(stop_);
}

void SettingsWatch::run() {
  while (batch()) {
  }
}

bool SettingsWatch::batch() {
  pollfd fds[2] = {{events_, POLLIN, 0}, {stop_, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return errno == EINTR;
  if (fds[1].revents != 0) return false;
  alignas(inotify_event) char buf[16 * 1024];
  const ssize_t n = ::read(events_, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  bool settings = false;
  bool gone = false;
  for (ssize_t at = 0; at < n;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    if ((ev->mask & kLost) != 0) settings = true;
    // The folder itself went: no further event will come.
    if ((ev->mask & IN_IGNORED) != 0) gone = true;
    if (ev->len != 0 && std::string_view(ev->name, ::strnlen(ev->name, ev->len)) == kSettingsFile) settings = true;
  }
  if (settings) changed_();
  return !gone;
}

base::Result<std::unique_ptr<SettingsWatch>> WatchSettings(const std::string& folder,
                                                          std::function<void()> changed) {
  const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (events < 0) return base::PathError("inotify_init1", folder, errno);
  if (::inotify_add_watch(events, folder.c_str(), kMask) < 0) {
    const int err = errno;
    ::close(events);
    return base::PathError("inotify_add_watch", folder, err);
  }
  const int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    const int err = errno;
    ::close(events);
    return base::PathError("eventfd", folder, err);
  }
  return std::make_unique<SettingsWatch>(events, stop, std::move(changed));
}

}  // namespace kiv::serviceconfig
