/*
 * Implements ProfileSource for tests, with every answer held in a public field that the test sets
 * directly. Each override returns its field, looks a key up in a map, or copies vector entries
 * into the caller's array. A key with no entry gets a fixed fallback: none for UserName and
 * StatFS, 0 for LinkSpeed and DiskMedia, and -1 for In6Flags. The fields are the only state, and
 * no order of calls is needed.
 */
#ifndef KIV_PROFILE_FAKE_SOURCE_H_
#define KIV_PROFILE_FAKE_SOURCE_H_

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "profile/source.h"

namespace kiv::profile {

// A ProfileSource whose every answer is a public knob, for tests. Flags of
// IPv6 addresses are keyed by interface and address bytes; an address
// without an entry answers -1.
struct FakeSource final : ProfileSource {
  std::string osVersion, osBuild, model, cpu;
  uint32_t cores = 0;
  uint64_t ram = 0;
  int64_t bootTime = 0;
  std::optional<uint32_t> consoleOwner;
  std::map<uint32_t, std::string> users;
  // When set, this count wins over the size of mounts, so a test can make MountCount and Mounts
  // disagree.
  std::optional<size_t> mountCount;
  std::optional<std::vector<Volume>> mounts;
  std::map<std::string, FSStats> stats;
  std::optional<std::vector<Iface>> ifaces;
  std::optional<kiv_primary_net> primary;
  std::map<std::string, uint64_t> speeds;
  std::map<std::pair<std::string, std::string>, int> in6Flags;  // (iface, 16 address bytes)
  std::vector<kiv_display> displays;
  std::vector<kiv_gpu> gpus;
  std::optional<std::pair<int, int>> battery;  // percent, on mains
  std::map<std::string, int> media;

  std::string OSVersion() const override { return osVersion; }
  std::string OSBuild() const override { return osBuild; }
  std::string Model() const override { return model; }
  std::string CPU() const override { return cpu; }
  uint32_t Cores() const override { return cores; }
  uint64_t RAM() const override { return ram; }
  int64_t BootTime() const override { return bootTime; }
  std::optional<uint32_t> ConsoleOwner() const override { return consoleOwner; }
  std::optional<std::string> UserName(uint32_t uid) const override {
    auto it = users.find(uid);
    if (it == users.end()) return std::nullopt;
    return it->second;
  }
  std::optional<size_t> MountCount() const override {
    // mountCount comes first. Otherwise the count follows mounts: with mountCount unset and three
    // volumes in mounts, the answer is 3. With both unset it is none.
    if (mountCount) return mountCount;
    if (mounts) return mounts->size();
    return std::nullopt;
  }
  std::optional<std::vector<Volume>> Mounts() const override { return mounts; }
  std::optional<FSStats> StatFS(const std::string& point) const override {
    auto it = stats.find(point);
    if (it == stats.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::vector<Iface>> Interfaces() const override { return ifaces; }
  bool PrimaryNetwork(kiv_primary_net* out) const override {
    *out = primary.value_or(kiv_primary_net{});
    // *out is always overwritten, with a zeroed struct when primary is unset. The answer is true
    // only when the stored interface name is non-empty.
    return out->iface[0] != '\0';
  }
  uint64_t LinkSpeed(const std::string& iface) const override {
    auto it = speeds.find(iface);
    return it == speeds.end() ? 0 : it->second;
  }
  int In6Flags(const std::string& iface, const uint8_t* addr) const override {
    // Building the key with an explicit length of 16 keeps zero bytes inside the address, so the
    // whole address is compared. addr must point at 16 readable bytes.
    auto it = in6Flags.find({iface, std::string(reinterpret_cast<const char*>(addr), 16)});
    return it == in6Flags.end() ? -1 : it->second;
  }
  int Displays(kiv_display* out, int max) const override {
    int n = 0;
    // Copies the smaller of max and displays.size(). With three displays and max 2, two are copied
    // and 2 is returned. A max of 0 or less copies nothing.
    for (; n < max && n < static_cast<int>(displays.size()); ++n) out[n] = displays[n];
    return n;
  }
  int GPUs(kiv_gpu* out, int max) const override {
    int n = 0;
    for (; n < max && n < static_cast<int>(gpus.size()); ++n) out[n] = gpus[n];
    return n;
  }
  int Battery(int* percent, int* onAC) const override {
    // With no battery set, *percent and *onAC are left untouched and 0 is returned.
    if (!battery) return 0;
    *percent = battery->first;
    *onAC = battery->second;
    return 1;
  }
  int DiskMedia(const std::string& name) const override {
    auto it = media.find(name);
    return it == media.end() ? 0 : it->second;
  }
};

}  // namespace kiv::profile

#endif  // KIV_PROFILE_FAKE_SOURCE_H_
