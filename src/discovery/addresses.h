#ifndef KIV_DISCOVERY_ADDRESSES_H_
#define KIV_DISCOVERY_ADDRESSES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::discovery {

// Interface flags, as the interface list reports them.
inline constexpr unsigned kFlagUp = 1u << 0;
inline constexpr unsigned kFlagBroadcast = 1u << 1;
inline constexpr unsigned kFlagLoopback = 1u << 2;
inline constexpr unsigned kFlagPointToPoint = 1u << 3;
inline constexpr unsigned kFlagMulticast = 1u << 4;
inline constexpr unsigned kFlagRunning = 1u << 5;

// One network interface: its name, its kFlag* bits and its IP addresses in
// text form (an IPv6 address may carry a zone, "fe80::1%en0").
struct Interface {
  std::string Name;
  unsigned Flags = 0;
  std::vector<std::string> Addrs;
};

// The machine's network interfaces with their addresses in the system's
// order, or nothing when they cannot be listed. Any thread.
std::optional<std::vector<Interface>> listInterfaces();

// True for an interface that is up, broadcast- and multicast-capable and
// running, neither loopback nor point-to-point, and whose name has at least
// two characters and begins with "en".
bool physicalInterface(const Interface& iface);

// False for a text that is no IP address, for loopback, unspecified (0.0.0.0,
// ::) and multicast addresses and for IPv4 link-local ones (169.254.0.0/16);
// true otherwise, IPv6 link-local included. A zone is ignored.
bool usableIP(std::string_view addr);

// At most 32 usable addresses of the physical interfaces among ifaces, without
// zones, in interface and address order, then IPv4 moved before IPv6.
std::vector<std::string> localIPsFrom(const std::vector<Interface>& ifaces);

// localIPsFrom of this machine's interfaces; empty when they cannot be listed.
std::vector<std::string> localIPs();

}  // namespace kiv::discovery

#endif  // KIV_DISCOVERY_ADDRESSES_H_
