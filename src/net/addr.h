#ifndef KIV_NET_ADDR_H_
#define KIV_NET_ADDR_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv::net {

// A host and a port split from "host:port", "[v6]:port" or ":port".
struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// Splits an address text in Go's form. The port must be a decimal number
// from 0 to 65535; brackets are required around a host with colons.
base::Result<HostPort> SplitHostPort(std::string_view address);

// "host:port", with brackets when host holds a colon.
std::string JoinHostPort(std::string_view host, uint16_t port);

// The Go text of a socket address: "192.0.2.1:4771", "[::1]:4771",
// "[fe80::1%eth0]:4771"; an IPv4-mapped IPv6 address is shown dotted.
std::string SockaddrText(const sockaddr* sa, socklen_t len);

}  // namespace kiv::net

#endif  // KIV_NET_ADDR_H_
