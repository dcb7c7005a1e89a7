#include "profile/linux_watch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "profile/collect.h"

namespace kiv::profile {
namespace {

// Netlink notices for links, addresses and routes of both families: the
// changes the network configuration's state follows.
int OpenNetlink() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The signed-in user changes when logind rewrites a seat's file (by
// renaming a new one into place) or when a login chowns the console.
int OpenConsoleWatch(const std::string& root) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  const std::string seats = root + "/run/systemd/seats";
  constexpr uint32_t kSeatEvents =
      IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ONLYDIR;
  const bool seatsWatched = inotify_add_watch(fd, seats.c_str(), kSeatEvents) >= 0;
  const std::string console = root + "/dev/console";
  const bool consoleWatched = inotify_add_watch(fd, console.c_str(), IN_ATTRIB) >= 0;
  if (!seatsWatched && !consoleWatched) {
    close(fd);
    return -1;
  }
  return fd;
}

void Drain(int fd) {
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void Notify(int fd) {
  const char one = 1;
  [[maybe_unused]] const ssize_t n = write(fd, &one, 1);
}

// The tick's state, shared with the clock's callback. The lock orders the
// callback against the stop, so no probe writes after StopWatch.
struct Tick {
  std::mutex mu;
  bool stopped = false;
  int fd = -1;
  std::function<std::string()> probe;
  std::string last;

  void Look() {
    std::lock_guard<std::mutex> lock(mu);
    if (stopped) return;
    std::string now = probe();
    if (now == last) return;
    last = std::move(now);
    Notify(fd);
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
  }
};

}  // namespace
}  // namespace kiv::profile

// The watcher: one thread polling the mount table (which the kernel marks on
// every mount and unmount), the netlink socket and the console watch, woken
// for its end by an event descriptor; and the tick on its clock.
struct kiv_profile_watcher {
  int fd = -1;
  int mounts = -1;
  int netlink = -1;
  int console = -1;
  int stop = -1;
  std::thread thread;
  std::shared_ptr<kiv::profile::Tick> tick;
  kiv::base::Timer tickTimer;
};

namespace kiv::profile {
namespace {

void Run(kiv_profile_watcher* w) {
  std::vector<pollfd> fds = {{w->stop, POLLIN, 0}, {w->mounts, POLLPRI, 0}};
  for (int fd : {w->netlink, w->console}) {
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  }
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    bool changed = (fds[1].revents & (POLLPRI | POLLERR)) != 0;
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Drain(fds[i].fd);
      changed = true;
    }
    if (changed) Notify(w->fd);
  }
}

void Free(kiv_profile_watcher* w) {
  for (int fd : {w->mounts, w->netlink, w->console, w->stop}) {
    if (fd >= 0) close(fd);
  }
  delete w;
}

}  // namespace

kiv_profile_watcher* StartWatch(int fd, WatchConfig config) {
  auto* w = new kiv_profile_watcher;
  w->fd = fd;
  w->mounts = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
  w->stop = eventfd(0, EFD_CLOEXEC);
  if (w->mounts < 0 || w->stop < 0) {
    Free(w);
    return nullptr;
  }
  if (config.Netlink) w->netlink = OpenNetlink();
  w->console = OpenConsoleWatch(config.Root);
  w->thread = std::thread(Run, w);
  if (config.Probe) {
    w->tick = std::make_shared<Tick>();
    w->tick->fd = fd;
    w->tick->last = config.Probe();
    w->tick->probe = std::move(config.Probe);
    std::weak_ptr<Tick> tick = w->tick;
    w->tickTimer = config.Clock->EveryFunc(config.Tick, [tick] {
      if (std::shared_ptr<Tick> t = tick.lock()) t->Look();
    });
  }
  return w;
}

void StopWatch(kiv_profile_watcher* watcher) {
  if (watcher == nullptr) return;
  if (watcher->tick) watcher->tick->Stop();
  watcher->tickTimer = base::Timer();
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(watcher->stop, &one, sizeof(one));
  watcher->thread.join();
  Free(watcher);
}

std::string DiskSpace(const ProfileSource& source) {
  std::string text;
  for (const proto::Disk& d : CollectDisks(source)) {
    text += fmt::format("{}\n{} {}\n", d.Mount, d.Size, d.Free.value_or(0));
  }
  return text;
}

}  // namespace kiv::profile
