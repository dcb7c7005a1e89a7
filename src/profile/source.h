#ifndef KIV_PROFILE_SOURCE_H_
#define KIV_PROFILE_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "profile/native.h"

namespace kiv::profile {

// One mounted file system as the kernel lists it.
struct Volume {
  std::string Device;  // "/dev/sda1", or the file system's source
  std::string Point;
  bool Local = false;  // lives on this computer
  bool ReadOnly = false;
};

// File-system statistics of one mount point.
struct FSStats {
  uint64_t Blocks = 0;
  uint64_t FreeBlocks = 0;  // all free blocks, also those kept for root
  uint64_t BlockSize = 0;
};

// One network address of an interface.
struct IfAddr {
  int Family = 0;  // AF_INET or AF_INET6
  uint8_t Bytes[16] = {};
  bool HasMask = false;  // a network address, not a bare link entry
};

// One network interface in the system's order.
struct Iface {
  std::string Name;
  bool Up = false;
  bool Running = false;
  bool Loopback = false;
  std::vector<uint8_t> Hardware;  // empty without a hardware address
  std::vector<IfAddr> Addrs;      // in the system's order
};

// What collection asks of the system. Every member answers what it can and
// the empty value for what cannot be read; none fails. Implementations are
// safe to use from several threads at once.
class ProfileSource {
 public:
  virtual ~ProfileSource() = default;

  virtual std::string OSVersion() const = 0;
  virtual std::string OSBuild() const = 0;
  virtual std::string Model() const = 0;
  virtual std::string CPU() const = 0;
  virtual uint32_t Cores() const = 0;
  virtual uint64_t RAM() const = 0;
  virtual int64_t BootTime() const = 0;
  // The user ID of the user signed in at the console.
  virtual std::optional<uint32_t> ConsoleOwner() const = 0;
  virtual std::optional<std::string> UserName(uint32_t uid) const = 0;
  // The number of mounted file systems, and the list itself.
  virtual std::optional<size_t> MountCount() const = 0;
  virtual std::optional<std::vector<Volume>> Mounts() const = 0;
  virtual std::optional<FSStats> StatFS(const std::string& point) const = 0;
  virtual std::optional<std::vector<Iface>> Interfaces() const = 0;

  // The native records, with the contracts of the kiv_* functions.
  virtual bool PrimaryNetwork(kiv_primary_net* out) const = 0;
  virtual uint64_t LinkSpeed(const std::string& iface) const = 0;
  virtual int In6Flags(const std::string& iface, const uint8_t* addr) const = 0;
  virtual int Displays(kiv_display* out, int max) const = 0;
  virtual int GPUs(kiv_gpu* out, int max) const = 0;
  virtual int Battery(int* percent, int* onAC) const = 0;
  virtual int DiskMedia(const std::string& name) const = 0;
};

}  // namespace kiv::profile

#endif  // KIV_PROFILE_SOURCE_H_
