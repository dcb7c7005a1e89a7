#ifndef KIV_PROFILE_SYSTEM_SOURCE_H_
#define KIV_PROFILE_SYSTEM_SOURCE_H_

#include <string>
#include <utility>

#include "profile/source.h"

namespace kiv::profile {

// The running system as a ProfileSource. Files of /proc, /sys, /etc, /run
// and /dev/console are read under root ("" for the real ones), so tests can
// lay out a root folder; mount points are queried under root too. The
// interface list, the user database and the displays always come from the
// process itself, and so do the IPv6 address flags with the real root. The
// console's user is logind's active user of seat0, else the owner of
// /dev/console. Stateless.
class SystemSource final : public ProfileSource {
 public:
  explicit SystemSource(std::string root = "") : root_(std::move(root)) {}

  std::string OSVersion() const override;
  std::string OSBuild() const override;
  std::string Model() const override;
  std::string CPU() const override;
  uint32_t Cores() const override;
  uint64_t RAM() const override;
  int64_t BootTime() const override;
  std::optional<uint32_t> ConsoleOwner() const override;
  std::optional<std::string> UserName(uint32_t uid) const override;
  std::optional<size_t> MountCount() const override;
  std::optional<std::vector<Volume>> Mounts() const override;
  std::optional<FSStats> StatFS(const std::string& point) const override;
  std::optional<std::vector<Iface>> Interfaces() const override;
  bool PrimaryNetwork(kiv_primary_net* out) const override;
  uint64_t LinkSpeed(const std::string& iface) const override;
  int In6Flags(const std::string& iface, const uint8_t* addr) const override;
  int Displays(kiv_display* out, int max) const override;
  int GPUs(kiv_gpu* out, int max) const override;
  int Battery(int* percent, int* onAC) const override;
  int DiskMedia(const std::string& name) const override;

 private:
  const std::string root_;
};

}  // namespace kiv::profile

#endif  // KIV_PROFILE_SYSTEM_SOURCE_H_
