#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "profile/linux_system.h"
#include "profile/native.h"
#include "sim/state.h"

namespace {

constexpr int kMaxDisplays = 16;
constexpr int kMaxModeSide = 65535;
constexpr uint32_t kMaxRefresh = 1000;

// Netlink notices for links, addresses and routes of both families: the
// changes the network configuration's state keys follow.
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

void Drain(int fd) {
  char buf[8192];
  while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

// The watcher: one thread polling the mount table (which the kernel marks
// on every mount and unmount) and the netlink socket, woken for its end by
// an event descriptor.
struct kiv_profile_watcher {
  int fd = -1;
  int mounts = -1;
  int netlink = -1;
  int stop = -1;
  std::thread thread;
};

namespace {

void Notify(int fd) {
  const char one = 1;
  [[maybe_unused]] const ssize_t n = write(fd, &one, 1);
}

void Watch(kiv_profile_watcher* w) {
  std::vector<pollfd> fds = {{w->stop, POLLIN, 0}, {w->mounts, POLLPRI, 0}};
  if (w->netlink >= 0) fds.push_back({w->netlink, POLLIN, 0});
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    bool changed = (fds[1].revents & (POLLPRI | POLLERR)) != 0;
    if (fds.size() > 2 && fds[2].revents != 0) {
      Drain(w->netlink);
      changed = true;
    }
    if (changed) Notify(w->fd);
  }
}

void Free(kiv_profile_watcher* w) {
  for (int fd : {w->mounts, w->netlink, w->stop}) {
    if (fd >= 0) close(fd);
  }
  delete w;
}

}  // namespace

extern "C" {

int kiv_primary_network(kiv_primary_net* out) { return kiv::profile::PrimaryNetworkAt("", out) ? 1 : 0; }

uint64_t kiv_link_speed(const char* iface) { return kiv::profile::LinkSpeedAt("", iface); }

int kiv_in6_flags(const char* iface, const uint8_t* addr) {
  return kiv::profile::In6FlagsAt("", iface, addr);
}

int kiv_displays(kiv_display* out, int max) {
  kiv::sim::Displays& displays = kiv::sim::State::Get().displays();
  const std::vector<kiv::sim::Display> active = displays.List();
  const uint32_t mainID = displays.MainID();
  const int limit = std::min(max, kMaxDisplays);
  int count = 0;
  for (const kiv::sim::Display& d : active) {
    if (count >= limit) break;
    // The simulated mode is kept as the display is oriented; a quarter
    // turn is undone to get the mode as the display reports it, and applied
    // again to the size.
    const bool quarter = d.Rotation % 180 != 0;
    const int modeW = quarter ? d.ModeHeight : d.ModeWidth;
    const int modeH = quarter ? d.ModeWidth : d.ModeHeight;
    const double pointsW = quarter ? d.Height : d.Width;
    if (modeW <= 0 || modeH <= 0 || modeW > kMaxModeSide || modeH > kMaxModeSide) continue;
    kiv_display& r = out[count++];
    r.width = static_cast<uint32_t>(quarter ? modeH : modeW);
    r.height = static_cast<uint32_t>(quarter ? modeW : modeH);
    r.scale = pointsW > 0 ? static_cast<uint32_t>(std::lround(modeW * 100.0 / pointsW)) : 0;
    r.refresh =
        d.RefreshHz > 0 && d.RefreshHz <= kMaxRefresh ? static_cast<uint32_t>(std::lround(d.RefreshHz)) : 0;
    r.primary = d.ID == mainID ? 1 : 0;
  }
  return count;
}

int kiv_gpus(kiv_gpu* out, int max) { return kiv::profile::GPUsAt("", out, max); }

int kiv_battery(int* percent, int* on_ac) { return kiv::profile::BatteryAt("", percent, on_ac); }

int kiv_disk_media(const char* bsd_name) { return kiv::profile::DiskMediaAt("", bsd_name); }

kiv_profile_watcher* kiv_profile_watch(int fd) {
  auto* w = new kiv_profile_watcher;
  w->fd = fd;
  w->mounts = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
  w->stop = eventfd(0, EFD_CLOEXEC);
  if (w->mounts < 0 || w->stop < 0) {
    Free(w);
    return nullptr;
  }
  // Without netlink the mount table alone still signals.
  w->netlink = OpenNetlink();
  w->thread = std::thread(Watch, w);
  return w;
}

void kiv_profile_watch_stop(kiv_profile_watcher* watcher) {
  if (watcher == nullptr) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(watcher->stop, &one, sizeof(one));
  watcher->thread.join();
  Free(watcher);
}

}  // extern "C"
