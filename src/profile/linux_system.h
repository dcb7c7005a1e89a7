#ifndef KIV_PROFILE_LINUX_SYSTEM_H_
#define KIV_PROFILE_LINUX_SYSTEM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "profile/native.h"

namespace kiv::profile {

// Readers of the Linux system files behind the profile. Each takes the root
// folder that /proc, /sys and /etc are read under ("" for the real system),
// so that tests can hand them a folder laid out like a Linux root. A file
// that is missing or unreadable gives the empty answer. Any thread.

// Values of the os-release file (NAME, VERSION_ID), unquoted, and the
// product version: Debian's point release ("12.11" of debian_version) when
// it refines VERSION_ID, else VERSION_ID.
struct OSRelease {
  std::string Name;
  std::string VersionID;
  std::string ProductVersion;
};
OSRelease ReadOSRelease(const std::string& root);

// The boot time (btime of proc/stat) in seconds since 1970; 0 when unknown.
int64_t ReadBootTime(const std::string& root);

// The first "model name" of proc/cpuinfo and the count of distinct physical
// cores ("physical id" and "core id" pairs; 0 when cpuinfo has none).
struct CPUInfo {
  std::string Model;
  uint32_t Cores = 0;
};
CPUInfo ReadCPUInfo(const std::string& root);

// The count of distinct physical cores in sys/devices/system/cpu/cpu*/topology
// (physical_package_id and core_id pairs), for systems whose cpuinfo names
// none; 0 when there is no topology.
uint32_t ReadTopologyCores(const std::string& root);

// MemTotal of proc/meminfo in bytes; 0 when unknown.
uint64_t ReadMemTotal(const std::string& root);

// The user signed in at the console: the active user of logind's seat0
// when there is one, else the owner of dev/console; none when neither can
// be read.
std::optional<uint32_t> ReadConsoleOwner(const std::string& root);

// One line of a mount table.
struct MountEntry {
  std::string Device;
  std::string Point;  // octal escapes such as \040 decoded
  std::string Type;
  bool ReadOnly = false;
};
// The mount table proc/mounts in the kernel's order; none when unreadable.
std::optional<std::vector<MountEntry>> ReadMounts(const std::string& root);

// True for file system types that live on another computer.
bool NetworkFileSystem(const std::string& type);

// One trimmed line of a sysfs-style file; none when unreadable.
std::optional<std::string> ReadLine(const std::string& path);

// The native functions, read under root.
bool PrimaryNetworkAt(const std::string& root, kiv_primary_net* out);
uint64_t LinkSpeedAt(const std::string& root, const char* iface);
// In6FlagsAt reads proc/net/if_inet6, which shows only the low 8 bits of
// the flags; NetlinkIn6Flags asks the kernel for all of them, and is none
// when netlink cannot be used.
int In6FlagsAt(const std::string& root, const char* iface, const uint8_t* addr);
std::optional<int> NetlinkIn6Flags(const char* iface, const uint8_t* addr);
int GPUsAt(const std::string& root, kiv_gpu* out, int max);
int BatteryAt(const std::string& root, int* percent, int* onAC);
int DiskMediaAt(const std::string& root, const char* name);

// Linux IPv6 address flags (IFA_F_*) in the bits kiv_in6_flags reports.
int TranslateIn6Flags(uint32_t linuxFlags);

}  // namespace kiv::profile

#endif  // KIV_PROFILE_LINUX_SYSTEM_H_
