/*
 * Builds a proto::Profile from a ProfileSource: fixed OS and maker texts, normalised version,
 * model and CPU texts, one main network, GPUs, displays, battery, counts, boot time, console user
 * and disks. Each part reads the source on its own and leaves its field empty or absent when a
 * read fails, so nothing here returns an error. The main network is the source's primary
 * interface, or else the first running "en" interface with IPv4. It lists only addresses that are
 * not loopback or link-local, IPv4 first. Record arrays are fixed-size and the counts the source
 * returns are clamped.
 */
#include "profile/collect.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "profile/system_source.h"

namespace kiv::profile {
namespace {

using proto::Profile;

// Caps on what is taken from the source, so a large system answer stays bounded; kSkippedIn6Flags
// lists IPv6 address flags, any one of which drops an address.
constexpr size_t kMaxMounts = 1024;
constexpr size_t kMaxDisks = 32;
constexpr size_t kMaxAddresses = 64;
constexpr int kMaxRecords = 16;
constexpr int kSkippedIn6Flags = 0x49f;
constexpr uint32_t kMaxScale = 1000;

// Every text goes through Profile::Text, which the tests show trims, turns control bytes into
// blanks and cuts to 256 bytes.
std::string Norm(std::string_view text) { return Profile::Text(text); }

// Accepts a router text that parses as IPv4 or IPv6 once a zone suffix after '%' is ignored;
// "fe80::1%en0" passes and is kept whole.
bool TextIP(std::string_view text) {
  const std::string s(text.substr(0, text.find('%')));
  uint8_t buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// True for an IPv6 address in the ::ffff:0:0/96 form, whose last four bytes carry an IPv4 address.
bool Mapped4(const IfAddr& a) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.Family == AF_INET6 && std::memcmp(a.Bytes, kPrefix, 12) == 0;
}

bool HasIPv4(const Iface& iface) {
  return std::any_of(iface.Addrs.begin(), iface.Addrs.end(),
                     [](const IfAddr& a) { return a.Family == AF_INET || Mapped4(a); });
}

// The first interface whose name starts with "en" and that is up, running and has an IPv4 address;
// used when the primary interface is unknown or not listed.
const Iface* Fallback(const std::vector<Iface>& ifaces) {
  for (const Iface& i : ifaces) {
    if (i.Name.rfind("en", 0) == 0 && i.Up && i.Running && HasIPv4(i)) return &i;
  }
  return nullptr;
}

// Loopback and link-local unicast, in either family.
bool LocalOnly(const IfAddr& a) {
  // 127/8 and 169.254/16 for IPv4, mapped addresses included; otherwise IPv6 loopback and
  // fe80::/10.
  if (a.Family == AF_INET || Mapped4(a)) {
    const uint8_t* v4 = a.Family == AF_INET ? a.Bytes : a.Bytes + 12;
    return v4[0] == 127 || (v4[0] == 169 && v4[1] == 254);
  }
  in6_addr v6;
  std::memcpy(v6.s6_addr, a.Bytes, 16);
  return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6);
}

// Mapped addresses print as dotted IPv4 and so sort with IPv4.
std::string AddrText(const IfAddr& a) {
  char text[INET6_ADDRSTRLEN];
  if (a.Family == AF_INET) {
    inet_ntop(AF_INET, a.Bytes, text, sizeof(text));
  } else if (Mapped4(a)) {
    inet_ntop(AF_INET, a.Bytes + 12, text, sizeof(text));
  } else {
    inet_ntop(AF_INET6, a.Bytes, text, sizeof(text));
  }
  return text;
}

std::vector<std::string> Addresses(const ProfileSource& source, const Iface& iface) {
  std::vector<std::string> ips;
  for (const IfAddr& a : iface.Addrs) {
    // The cap is checked before the filters, so at most 64 addresses are kept.
    if (ips.size() >= kMaxAddresses) break;
    if (!a.HasMask || LocalOnly(a)) continue;
    if (a.Family == AF_INET6 && !Mapped4(a)) {
      // A native IPv6 address needs its flags from the source; a failed read (negative) or any
      // flag in kSkippedIn6Flags drops it.
      const int flags = source.In6Flags(iface.Name, a.Bytes);
      if (flags < 0 || (flags & kSkippedIn6Flags) != 0) continue;
    }
    ips.push_back(AddrText(a));
  }
  std::sort(ips.begin(), ips.end(), [](const std::string& x, const std::string& y) {
    const bool x6 = x.find(':') != std::string::npos;
    const bool y6 = y.find(':') != std::string::npos;
    if (x6 != y6) return !x6;
    return x < y;
  });
  return ips;
}

// Lower-case hex bytes joined by colons; empty hardware and the text 02:00:00:00:00:00 both give
// an empty MAC.
std::string MACText(const std::vector<uint8_t>& hw) {
  if (hw.empty()) return "";
  std::string text;
  for (uint8_t b : hw) text += fmt::format("{}{:02x}", text.empty() ? "" : ":", b);
  return text == "02:00:00:00:00:00" ? "" : text;
}

std::vector<proto::Network> MainNetwork(const ProfileSource& source) {
  kiv_primary_net primary{};
  std::string ifaceName;
  std::string serviceName;
  // The fixed char arrays may fill up without a NUL, hence strnlen bounded by each array's size.
  if (source.PrimaryNetwork(&primary)) {
    ifaceName = std::string(primary.iface, strnlen(primary.iface, sizeof(primary.iface)));
    serviceName = std::string(primary.name, strnlen(primary.name, sizeof(primary.name)));
  }
  const std::vector<Iface> ifaces = source.Interfaces().value_or(std::vector<Iface>{});
  const Iface* iface = nullptr;
  if (!ifaceName.empty()) {
    auto it = std::find_if(ifaces.begin(), ifaces.end(), [&](const Iface& i) { return i.Name == ifaceName; });
    if (it != ifaces.end()) iface = &*it;
  }
  std::vector<std::string> routers;
  // The service name and routers belong to the primary interface, so the fallback clears the name
  // and gets no gateways.
  if (iface == nullptr) {
    iface = Fallback(ifaces);
    serviceName.clear();
  } else {
    routers = {std::string(primary.router4, strnlen(primary.router4, sizeof(primary.router4))),
               std::string(primary.router6, strnlen(primary.router6, sizeof(primary.router6)))};
  }
  if (iface == nullptr) return {};
  proto::Network n;
  n.Name = Norm(serviceName);
  n.IPs = Addresses(source, *iface);
  n.MAC = MACText(iface->Hardware);
  n.Speed = source.LinkSpeed(iface->Name);
  for (const std::string& r : routers) {
    if (!r.empty() && TextIP(r)) n.Gateways.push_back(r);
  }
  // An interface with neither an address nor a MAC gives no network at all.
  if (n.IPs.empty() && n.MAC.empty()) return {};
  return {n};
}

std::string Media(const ProfileSource& source, const std::string& device) {
  constexpr std::string_view kDev = "/dev/";
  // Only "/dev/" followed by a non-empty name is looked up, and the source gets the name without
  // "/dev/".
  if (device.rfind(kDev, 0) != 0 || device.size() == kDev.size()) return "";
  switch (source.DiskMedia(device.substr(kDev.size()))) {
    case 1:
      return "SSD";
    case 2:
      return "HDD";
    default:
      return "";
  }
}

// A local root volume, or a local volume under /Volumes that is writable.
bool KeptVolume(const Volume& v) {
  if (!v.Local) return false;
  return v.Point == "/" || (v.Point.rfind("/Volumes/", 0) == 0 && !v.ReadOnly);
}

}  // namespace

std::vector<proto::Disk> CollectDisks(const ProfileSource& source) {
  const std::optional<size_t> count = source.MountCount();
  // Too many mounts gives no disks rather than a partial list.
  if (!count || *count > kMaxMounts) return {};
  const std::optional<std::vector<Volume>> volumes = source.Mounts();
  if (!volumes) return {};
  // Walks only the entries that both reads cover, in case the count and the list disagree.
  const size_t covered = std::min(*count, volumes->size());
  std::vector<proto::Disk> disks;
  for (size_t i = 0; i < covered && disks.size() < kMaxDisks; ++i) {
    const Volume& v = (*volumes)[i];
    if (!KeptVolume(v)) continue;
    const std::optional<FSStats> st = source.StatFS(v.Point);
    if (!st) continue;
    // Sizes are block counts times the block size: 1000 blocks of 4096 bytes give 4096000.
    disks.push_back(proto::Disk{Norm(v.Point), st->Blocks * st->BlockSize, st->FreeBlocks * st->BlockSize,
                                Media(source, v.Device)});
  }
  return disks;
}

namespace {

std::vector<proto::GPU> GPUs(const ProfileSource& source) {
  kiv_gpu records[kMaxRecords] = {};
  // A negative count from the source gives no records, and a count above the array is capped at
  // 16.
  const int n = std::clamp(source.GPUs(records, kMaxRecords), 0, kMaxRecords);
  std::vector<proto::GPU> gpus;
  for (int i = 0; i < n; ++i) {
    std::string name = Norm(std::string(records[i].name, strnlen(records[i].name, sizeof(records[i].name))));
    // The core count is appended, as in "Apple M2 (10-core GPU)", then the text is normalised
    // again; a name that is empty afterwards is dropped.
    if (records[i].cores >= 1) name = Norm(fmt::format("{} ({}-core GPU)", name, records[i].cores));
    if (!name.empty()) gpus.push_back(proto::GPU{name, ""});
  }
  return gpus;
}

std::vector<proto::Display> Displays(const ProfileSource& source) {
  kiv_display records[kMaxRecords] = {};
  const int n = std::clamp(source.Displays(records, kMaxRecords), 0, kMaxRecords);
  std::vector<proto::Display> displays;
  for (int i = 0; i < n; ++i) {
    const kiv_display& d = records[i];
    displays.push_back(
        proto::Display{d.width, d.height, std::min(d.scale, kMaxScale), d.refresh, d.primary != 0});
  }
  return displays;
}

std::string User(const ProfileSource& source) {
  const std::optional<uint32_t> owner = source.ConsoleOwner();
  // No console owner, or uid 0, gives no user; an unknown uid gives an empty name.
  if (!owner || *owner == 0) return "";
  return Norm(source.UserName(*owner).value_or(""));
}

}  // namespace

proto::Profile Collect(const ProfileSource& source, std::string_view agentVersion) {
  Profile p;
  p.OS = "macOS";
  p.Manufacturer = "Apple";
  p.OSVersion = Norm(source.OSVersion());
  p.OSBuild = Norm(source.OSBuild());
  p.AgentVersion = Norm(agentVersion);
  p.Model = Norm(source.Model());
  p.CPU = Norm(source.CPU());
  p.Networks = MainNetwork(source);
  p.GPUs = GPUs(source);
  p.Displays = Displays(source);
  int percent = 0;
  int onAC = 0;
  // Power is set only when the battery read returns 1; the percent is clamped to 0..100 before
  // narrowing to a byte.
  if (source.Battery(&percent, &onAC) == 1) {
    p.Power = proto::Power{static_cast<uint8_t>(std::clamp(percent, 0, 100)), onAC != 0};
  }
  p.Cores = source.Cores();
  p.RAM = source.RAM();
  p.LastBoot = source.BootTime();
  p.User = User(source);
  p.Disks = CollectDisks(source);
  return p;
}

// Collects over the running computer through SystemSource.
proto::Profile Collect(std::string_view agentVersion) { return Collect(SystemSource(), agentVersion); }

}  // namespace kiv::profile
