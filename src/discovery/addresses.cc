/*
 * Picks this machine's addresses worth advertising. listInterfaces folds the getifaddrs entries
 * into one Interface per name, with kFlag* bits and text addresses. physicalInterface filters by
 * flags and name, and usableIP parses each text into an IP and judges its range. localIPsFrom
 * chains the two over any list, so it can run on hand-built input, and localIPs feeds it the live
 * one.
 */
#include "discovery/addresses.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kiv::discovery {

namespace {

// Cap for localIPsFrom, checked before each push, so the addresses of later interfaces are the
// ones dropped.
constexpr std::size_t kMaxAddrs = 32;

// An address of 4 or 16 bytes; IPv4 in IPv6 counts as IPv4 for the range
// checks, as it reaches the same host.
struct IP {
  // An IPv4 address fills only the first 4 bytes; the other 12 stay zero.
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

std::optional<IP> parseIP(std::string_view text) {
  std::string plain(text.substr(0, text.find('%')));
  IP ip;
  if (inet_pton(AF_INET, plain.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, plain.c_str(), ip.bytes.data()) == 1) {
    return ip;
  }
  return std::nullopt;
}

// True for 16 bytes starting with ten zeros and 0xff 0xff; the last 4 bytes are then the IPv4
// address.
bool mapped4(const IP& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return !ip.v4 && std::memcmp(ip.bytes.data(), kPrefix, sizeof kPrefix) == 0;
}

bool allZero(const uint8_t* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

bool usable4(const uint8_t* b) {
  return b[0] != 127 && b[0] < 224 && !(b[0] == 169 && b[1] == 254);
}

bool usable6(const IP& ip) {
  const uint8_t* b = ip.bytes.data();
  // Only ::1 counts as loopback; a first byte of 0xff is the multicast range ff00::/8.
  bool loopback = allZero(b, 15) && b[15] == 1;
  return !loopback && b[0] != 0xff;
}

unsigned flagsOf(unsigned sysFlags) {
  unsigned flags = 0;
  if (sysFlags & IFF_UP) flags |= kFlagUp;
  if (sysFlags & IFF_BROADCAST) flags |= kFlagBroadcast;
  if (sysFlags & IFF_LOOPBACK) flags |= kFlagLoopback;
  if (sysFlags & IFF_POINTOPOINT) flags |= kFlagPointToPoint;
  if (sysFlags & IFF_MULTICAST) flags |= kFlagMulticast;
  if (sysFlags & IFF_RUNNING) flags |= kFlagRunning;
  return flags;
}

// inet_ntop writes the canonical form, so "2001:DB8:0:0::7" comes out as "2001:db8::7", with no
// zone.
std::string formatIP(const IP& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), text, sizeof text);
  return text;
}

// Any family other than AF_INET and AF_INET6 gives nullopt, and the caller skips it.
std::optional<std::string> addressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<Interface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return std::nullopt;
  }
  // getifaddrs gives one entry per address; an interface keeps the place of
  // its first entry.
  std::vector<Interface> ifaces;
  std::map<std::string, std::size_t> index;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Only the first entry of a name adds an Interface, so its flags come from that entry; later
    // entries only add addresses through the stored index.
    auto [it, added] = index.emplace(entry->ifa_name, ifaces.size());
    if (added) {
      ifaces.push_back({entry->ifa_name, flagsOf(entry->ifa_flags), {}});
    }
    // An entry without an address has still created its interface above, so an interface may have
    // empty Addrs.
    if (entry->ifa_addr == nullptr) {
      continue;
    }
    if (std::optional<std::string> text = addressText(entry->ifa_addr)) {
      ifaces[it->second].Addrs.push_back(*text);
    }
  }
  freeifaddrs(list);
  return ifaces;
}

bool physicalInterface(const Interface& iface) {
  constexpr unsigned kNeeded = kFlagUp | kFlagBroadcast | kFlagMulticast | kFlagRunning;
  constexpr unsigned kRefused = kFlagLoopback | kFlagPointToPoint;
  return (iface.Flags & kNeeded) == kNeeded && (iface.Flags & kRefused) == 0 &&
         iface.Name.size() >= 2 && iface.Name.starts_with("en");
}

bool usableIP(std::string_view addr) {
  std::optional<IP> ip = parseIP(addr);
  if (!ip) {
    return false;
  }
  if (allZero(ip->bytes.data(), ip->v4 ? 4 : 16)) {
    return false;
  }
  if (ip->v4) {
    return usable4(ip->bytes.data());
  }
  if (mapped4(*ip)) {
    return usable4(ip->bytes.data() + 12);
  }
  return usable6(*ip);
}

std::vector<std::string> localIPsFrom(const std::vector<Interface>& ifaces) {
  std::vector<std::string> kept;
  for (const Interface& iface : ifaces) {
    if (!physicalInterface(iface)) {
      continue;
    }
    for (const std::string& addr : iface.Addrs) {
      std::optional<IP> ip = parseIP(addr);
      if (ip && kept.size() < kMaxAddrs && usableIP(addr)) {
        kept.push_back(formatIP(*ip));
      }
    }
  }
  std::stable_partition(kept.begin(), kept.end(), [](const std::string& addr) {
    return addr.find(':') == std::string::npos;
  });
  return kept;
}

std::vector<std::string> localIPs() {
  std::optional<std::vector<Interface>> ifaces = listInterfaces();
  // A listing failure and a machine without usable addresses both give an empty vector.
  return ifaces ? localIPsFrom(*ifaces) : std::vector<std::string>();
}

}  // namespace kiv::discovery
