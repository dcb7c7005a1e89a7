/*
 * Splits and joins Go-style "host:port" texts and renders socket addresses the same way.
 * SockaddrText formats IPv4, IPv4-mapped and scoped IPv6 addresses, and all three go through
 * JoinHostPort.
 */
#include "net/addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>

namespace kiv::net {

base::Result<HostPort> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return base::Error("address " + std::string(address) + ": " + std::string(why));
  };
  // The last colon is the separator, so "[::1]:80" splits into "[::1]" and "80".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    // Strips both brackets: "[::1]" becomes "::1" and "[]" an empty host. A lone "[" fails the
    // check above.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // "::1:80" leaves host "::1", which needs brackets.
    return bad("too many colons in address");
  }
  // This catches brackets left inside or outside a pair, as in "a]:80" or "[[a]]:80".
  if (host.find_first_of("[]") != std::string_view::npos) return bad("unexpected bracket in address");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars for unsigned accepts no sign, and the end check rejects "80x". An empty port and
  // 65536 are also refused.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return bad("invalid port");
  }
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + 8);
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  // Room for the longest IPv6 text plus '%', a zone name and the NUL.
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return JoinHostPort(text, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    uint16_t port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
      return JoinHostPort(text, port);
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    std::string host(text);
    char zone[IF_NAMESIZE] = {};
    if (in6->sin6_scope_id != 0) {
      host += "%";
      // When the index names no interface, the number itself is used as the zone.
      host += if_indextoname(in6->sin6_scope_id, zone) ? zone : std::to_string(in6->sin6_scope_id);
    }
    return JoinHostPort(host, port);
  }
  // Other families, and lengths too short for their struct, give an empty string.
  return "";
}

}  // namespace kiv::net
