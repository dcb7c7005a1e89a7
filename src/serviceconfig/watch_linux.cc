#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "serviceconfig/store.h"
#include "serviceconfig/watch.h"

namespace kiv::serviceconfig {
namespace {

// A save renames a temporary file over settings.json; another writer may
// write it in place or remove it. The folder itself may go as a whole.
constexpr uint32_t kFolderMask =
    IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// In the folder above, the relay folder's name comes and goes.
constexpr uint32_t kAboveMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

std::string_view nameOf(const inotify_event& ev) {
  return ev.len == 0 ? std::string_view() : std::string_view(ev.name, ::strnlen(ev.name, ev.len));
}

// The folder above path and path's name in it.
std::pair<std::string, std::string> split(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The watch of folder's events; -1 while the path is gone or holds a file,
// which the folder above tells the end of.
base::Result<int> watchFolder(int events, const std::string& folder) {
  const int wd = ::inotify_add_watch(events, folder.c_str(), kFolderMask);
  if (wd >= 0) return wd;
  if (errno == ENOENT || errno == ENOTDIR) return -1;
  return base::PathError("inotify_add_watch", folder, errno);
}

}  // namespace

SettingsWatch::SettingsWatch(int events, int stop, std::string folder, int above, int watched,
                             std::function<void()> changed, LostFunc lost)
    : events_(events),
      stop_(stop),
      folder_(std::move(folder)),
      name_(split(folder_).second),
      above_(above),
      watched_(watched),
      changed_(std::move(changed)),
      lost_(std::move(lost)),
      task_([this] { run(); }) {}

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

base::Error SettingsWatch::arm() {
  base::Result<int> wd = watchFolder(events_, folder_);
  if (!wd.ok()) return wd.error();
  if (*wd < 0) return {};
  if (watched_ >= 0 && watched_ != *wd) ::inotify_rm_watch(events_, watched_);
  watched_ = *wd;
  return {};
}

void SettingsWatch::forget() {
  // A folder renamed away would still be watched under its new name.
  if (watched_ >= 0) ::inotify_rm_watch(events_, watched_);
  watched_ = -1;
}

bool SettingsWatch::batch() {
  pollfd fds[2] = {{events_, POLLIN, 0}, {stop_, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return errno == EINTR;
  if (fds[1].revents != 0) return false;
  alignas(inotify_event) char buf[16 * 1024];
  const ssize_t n = ::read(events_, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  bool settings = false;
  bool arrived = false;
  base::Error lost;
  for (ssize_t at = 0; at < n;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    if ((ev->mask & IN_Q_OVERFLOW) != 0) {
      // Whatever came to the folder's name is unknown: look again.
      settings = arrived = true;
    } else if (ev->wd == above_) {
      if ((ev->mask & kSelfGone) != 0) {
        settings = true;
        lost = base::Error("serviceconfig: the folder above " + folder_ + " was removed or moved");
      } else if (nameOf(*ev) == name_) {
        settings = true;
        if ((ev->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
          forget();
        } else {
          arrived = true;
        }
      }
    } else if (ev->wd == watched_ && watched_ >= 0) {
      // Events of a folder no longer watched (its last IN_IGNORED among
      // them) say nothing of the path.
      if ((ev->mask & kSelfGone) != 0) {
        forget();
        settings = true;
      } else if (nameOf(*ev) == kSettingsFile) {
        settings = true;
      }
    }
  }
  // Armed before changed runs, so that what was written into the new folder
  // before its watch is read by this call and what comes after by the next.
  if (arrived && !lost) lost = arm();
  if (settings) changed_();
  if (!lost) return true;
  lost_(lost);
  return false;
}

base::Result<std::unique_ptr<SettingsWatch>> WatchSettings(const std::string& folder, std::function<void()> changed,
                                                          LostFunc lost) {
  const std::string above = split(folder).first;
  const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (events < 0) return base::PathError("inotify_init1", folder, errno);
  const int aboveWatch = ::inotify_add_watch(events, above.c_str(), kAboveMask);
  if (aboveWatch < 0) {
    const int err = errno;
    ::close(events);
    return base::PathError("inotify_add_watch", above, err);
  }
  // After the folder above: a folder made between the two is seen either way.
  base::Result<int> watched = watchFolder(events, folder);
  if (!watched.ok()) {
    ::close(events);
    return watched.error();
  }
  const int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    const int err = errno;
    ::close(events);
    return base::PathError("eventfd", folder, err);
  }
  return std::make_unique<SettingsWatch>(events, stop, folder, aboveWatch, *watched, std::move(changed),
                                         std::move(lost));
}

}  // namespace kiv::serviceconfig
