/*
 * Implements native.h's C functions for Linux. Most of them forward to the root-relative readers
 * with an empty root, meaning the real system. IPv6 flags come from netlink first, and the proc
 * file is read only when netlink gives no answer. Displays come from the simulated display state.
 * The watcher is StartWatch with a probe of free disk space.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "profile/linux_system.h"
#include "profile/linux_watch.h"
#include "profile/native.h"
#include "profile/system_source.h"
#include "sim/state.h"

namespace {

// Cap on display records per call, the 16 that native.h promises.
constexpr int kMaxDisplays = 16;
// A mode with a side of 0 or less, or above this, is skipped rather than reported.
constexpr int kMaxModeSide = 65535;
// A refresh rate above this, or not above 0, is reported as 0, meaning unknown.
constexpr uint32_t kMaxRefresh = 1000;

}  // namespace

extern "C" {

int kiv_primary_network(kiv_primary_net* out) { return kiv::profile::PrimaryNetworkAt("", out) ? 1 : 0; }

uint64_t kiv_link_speed(const char* iface) { return kiv::profile::LinkSpeedAt("", iface); }

int kiv_in6_flags(const char* iface, const uint8_t* addr) {
  if (const std::optional<int> flags = kiv::profile::NetlinkIn6Flags(iface, addr)) return *flags;
  return kiv::profile::In6FlagsAt("", iface, addr);
}

int kiv_displays(kiv_display* out, int max) {
  kiv::sim::Displays& displays = kiv::sim::State::Get().displays();
  std::vector<kiv::sim::Display> active = displays.List();
  const uint32_t mainID = displays.MainID();
  // max is clamped to 0..16, so a negative max fills nothing. Skipped modes leave count below the
  // size of the kept list.
  active.resize(std::min<size_t>(active.size(), static_cast<size_t>(std::clamp(max, 0, kMaxDisplays))));
  int count = 0;
  for (const kiv::sim::Display& d : active) {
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
    // Pixels per point in percent: a 3024-pixel mode over 1512 points gives 200. Zero points gives
    // 0.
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
  kiv::profile::WatchConfig config;
  // Each tick builds a fresh source over the real root and reads free space anew. Root and Netlink
  // keep their defaults.
  config.Probe = [] { return kiv::profile::DiskSpace(kiv::profile::SystemSource()); };
  return kiv::profile::StartWatch(fd, std::move(config));
}

void kiv_profile_watch_stop(kiv_profile_watcher* watcher) { kiv::profile::StopWatch(watcher); }

}  // extern "C"
