/*
 * Reads the running Linux system for profile collection. Files under root go through the
 * linux_system helpers. getifaddrs, the user database and the displays come from the process
 * itself. Interfaces folds getifaddrs' list, which holds separate entries for an interface's link
 * and for each of its addresses, into one Iface per name in first-seen order. On failure each
 * member answers an empty value or nullopt rather than failing.
 */
#include "profile/system_source.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "profile/linux_system.h"

namespace kiv::profile {
namespace {

// Finds the interface by name, or appends a new one with every flag false, so repeated getifaddrs
// entries merge into it.
Iface& Entry(std::vector<Iface>& list, const char* name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Iface& i) { return i.Name == name; });
  if (it != list.end()) return *it;
  list.push_back(Iface{name, false, false, false, {}, {}});
  return list.back();
}

void AddAddress(Iface& iface, const ifaddrs& entry) {
  IfAddr a;
  a.Family = entry.ifa_addr->sa_family;
  a.HasMask = entry.ifa_netmask != nullptr;
  // Only the 4 bytes of an IPv4 address are copied; the other 12 stay zero.
  if (a.Family == AF_INET) {
    std::memcpy(a.Bytes, &reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr, 4);
  } else {
    std::memcpy(a.Bytes, &reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr)->sin6_addr, 16);
  }
  iface.Addrs.push_back(a);
}

// A hardware address of 6, 8 or 20 bytes (Ethernet, EUI-64, InfiniBand).
// Tunnels report their IPv4 end point or nothing as their "hardware"
// address; that is none. The C library leaves room for 24 bytes after the
// link header, beyond the 8 that sockaddr_ll declares.
std::vector<uint8_t> HardwareAddress(const sockaddr_ll& ll) {
  if (ll.sll_halen != 6 && ll.sll_halen != 8 && ll.sll_halen != 20) return {};
  // Reading through a byte pointer at sll_addr's offset takes all 20 bytes of an InfiniBand
  // address, though the field declares only 8.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&ll) + offsetof(sockaddr_ll, sll_addr);
  return std::vector<uint8_t>(bytes, bytes + ll.sll_halen);
}

}  // namespace

std::string SystemSource::OSVersion() const { return ReadOSRelease(root_).ProductVersion; }
std::string SystemSource::OSBuild() const {
  return ReadLine(root_ + "/proc/sys/kernel/osrelease").value_or("");
}
std::string SystemSource::Model() const {
  return ReadLine(root_ + "/sys/class/dmi/id/product_name").value_or("");
}
std::string SystemSource::CPU() const { return ReadCPUInfo(root_).Model; }

uint32_t SystemSource::Cores() const {
  if (const uint32_t cores = ReadCPUInfo(root_).Cores; cores != 0) return cores;
  if (const uint32_t cores = ReadTopologyCores(root_); cores != 0) return cores;
  // With a test root the host's processor count is not used, so a root laid out without core data
  // gives 0.
  if (!root_.empty()) return 0;
  // Without any topology (some virtual machines), count what runs.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint32_t>(online) : 0;
}

uint64_t SystemSource::RAM() const { return ReadMemTotal(root_); }
int64_t SystemSource::BootTime() const { return ReadBootTime(root_); }
std::optional<uint32_t> SystemSource::ConsoleOwner() const { return ReadConsoleOwner(root_); }

std::optional<std::string> SystemSource::UserName(uint32_t uid) const {
  passwd pw{};
  passwd* found = nullptr;
  // A buffer that is too small and a uid with no entry both give nullopt.
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(pw.pw_name);
}

std::optional<size_t> SystemSource::MountCount() const {
  // Each call reads the mount table anew, so the count can differ from a later Mounts call.
  const std::optional<std::vector<MountEntry>> mounts = ReadMounts(root_);
  if (!mounts) return std::nullopt;
  return mounts->size();
}

std::optional<std::vector<Volume>> SystemSource::Mounts() const {
  const std::optional<std::vector<MountEntry>> mounts = ReadMounts(root_);
  if (!mounts) return std::nullopt;
  std::vector<Volume> volumes;
  for (const MountEntry& m : *mounts) {
    // Local means NetworkFileSystem does not name the type.
    volumes.push_back(Volume{m.Device, m.Point, !NetworkFileSystem(m.Type), m.ReadOnly});
  }
  return volumes;
}

std::optional<FSStats> SystemSource::StatFS(const std::string& point) const {
  struct statvfs st {};
  // The point is joined to root, so "/" under a test root stats the root folder itself.
  if (statvfs((root_ + point).c_str(), &st) != 0) return std::nullopt;
  // statvfs counts f_blocks and f_bfree in units of f_frsize. f_bfree is used rather than
  // f_bavail.
  return FSStats{st.f_blocks, st.f_bfree, st.f_frsize};
}

std::optional<std::vector<Iface>> SystemSource::Interfaces() const {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<Iface> ifaces;
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    Iface& iface = Entry(ifaces, e->ifa_name);
    // Flags are ORed over all entries of the name, so one entry with the flag is enough.
    iface.Up = iface.Up || (e->ifa_flags & IFF_UP) != 0;
    iface.Running = iface.Running || (e->ifa_flags & IFF_RUNNING) != 0;
    iface.Loopback = iface.Loopback || (e->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry without an address still registers the interface and its flags.
    if (e->ifa_addr == nullptr) continue;
    const int family = e->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      iface.Hardware = HardwareAddress(*reinterpret_cast<const sockaddr_ll*>(e->ifa_addr));
    } else if (family == AF_INET || family == AF_INET6) {
      AddAddress(iface, *e);
    }
  }
  // The names were copied into strings, so freeing the list leaves ifaces whole.
  freeifaddrs(list);
  return ifaces;
}

bool SystemSource::PrimaryNetwork(kiv_primary_net* out) const { return PrimaryNetworkAt(root_, out); }
uint64_t SystemSource::LinkSpeed(const std::string& iface) const { return LinkSpeedAt(root_, iface.c_str()); }
int SystemSource::In6Flags(const std::string& iface, const uint8_t* addr) const {
  // With the real root, netlink is tried first through kiv_in6_flags. A test root reads only its
  // if_inet6 file.
  return root_.empty() ? kiv_in6_flags(iface.c_str(), addr) : In6FlagsAt(root_, iface.c_str(), addr);
}
// Displays ignore root and always come from the simulated display state.
int SystemSource::Displays(kiv_display* out, int max) const { return kiv_displays(out, max); }
int SystemSource::GPUs(kiv_gpu* out, int max) const { return GPUsAt(root_, out, max); }
int SystemSource::Battery(int* percent, int* onAC) const { return BatteryAt(root_, percent, onAC); }
int SystemSource::DiskMedia(const std::string& name) const { return DiskMediaAt(root_, name.c_str()); }

}  // namespace kiv::profile
