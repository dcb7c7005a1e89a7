#include "macstats/native.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "profile/linux_system.h"

namespace {

// The footprint counts anonymous memory (heap, stacks, private dirty data)
// that is resident plus what of it was swapped out: the part of a process
// that only the process can give back. /proc/self/status carries both as
// counters the kernel keeps anyway, which is cheaper than smaps_rollup (a walk
// over every mapping under the mmap lock) and leaves out clean file pages as
// the platform's footprint does.
uint64_t StatusKilobytes(const std::string& line, const char* key) {
  const std::size_t keyLen = std::strlen(key);
  if (line.compare(0, keyLen, key) != 0) return 0;
  unsigned long long kb = 0;
  if (std::sscanf(line.c_str() + keyLen, "%llu", &kb) != 1) return 0;
  return kb;
}

std::string LinuxValue(const std::string& name) {
  if (name == "kern.osproductversion") return kiv::profile::ReadOSRelease("").ProductVersion;
  if (name == "kern.osversion") {
    utsname u{};
    if (uname(&u) != 0) return "";
    return u.release;
  }
  if (name == "machdep.cpu.brand_string") return kiv::profile::ReadCPUInfo("").Model;
  return "";
}

}  // namespace

extern "C" uint64_t kiv_footprint(void) {
  std::ifstream in("/proc/self/status");
  uint64_t kb = 0;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RssAnon:", 0) == 0) found = true;
    kb += StatusKilobytes(line, "RssAnon:") + StatusKilobytes(line, "VmSwap:");
  }
  return found ? kb * 1024 : 0;
}

extern "C" int32_t kiv_sysctl_string(const char* name, char* buf, int32_t cap) {
  if (name == nullptr || buf == nullptr || cap <= 0) return -1;
  const std::string value = LinuxValue(name);
  // The kernel's "no such value" and an absent file look alike here: both
  // answer nothing to read.
  if (value.empty() || value.size() + 1 > static_cast<std::size_t>(cap)) return -1;
  std::memcpy(buf, value.c_str(), value.size() + 1);
  return static_cast<int32_t>(value.size());
}
