/*
 * Reads Linux system state for the profile from text files under a root prefix (proc, sys, etc,
 * run, dev) and from a netlink route socket. Small helpers split files into lines and whitespace
 * fields, trim and unquote values, decode octal escapes and hex byte strings, and copy strings
 * into fixed char fields. The IPv4 and IPv6 default routes feed PrimaryNetworkAt. IPv6 address
 * flags come either from proc/net/if_inet6 or from a netlink address dump, and both paths go
 * through TranslateIn6Flags. A missing file yields no lines, so each reader falls back to 0, an
 * empty value or none. No state is kept between calls.
 */
#include "profile/linux_system.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace kiv::profile {
namespace {

// Linux IFA_F_* bits.
constexpr uint32_t kLinuxTemporary = 0x01;
constexpr uint32_t kLinuxDadFailed = 0x08;
constexpr uint32_t kLinuxDeprecated = 0x20;
constexpr uint32_t kLinuxTentative = 0x40;
constexpr uint32_t kLinuxStablePrivacy = 0x800;
// The reported bits.
constexpr int kTentative = 0x2;
constexpr int kDuplicated = 0x4;
constexpr int kDeprecated = 0x10;
constexpr int kTemporary = 0x80;
constexpr int kSecured = 0x400;

// Bits of the flags column in proc/net/route and proc/net/ipv6_route: route up, and reject route.
constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kRouteReject = 0x200;

// A missing or unreadable file gives an empty vector, because the stream fails and the loop never
// runs.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

// Splits on runs of whitespace. A blank line gives no fields, which every caller's field-count
// check then rejects.
std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(std::move(f));
  return fields;
}

// An empty or all-whitespace input gives "". For example, "  a b \n" gives "a b".
std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// The value after "key:" of a "key : value" line, when the line has that key.
std::optional<std::string> ColonValue(const std::string& line, std::string_view key) {
  // Only the first colon counts, and the key is trimmed before comparing. So "model name\t: CPU X"
  // matches "model name" and gives "CPU X", while a key with nothing after the colon gives ""
  // rather than none.
  const auto colon = line.find(':');
  if (colon == std::string::npos || Trim(std::string_view(line).substr(0, colon)) != key) return std::nullopt;
  return Trim(std::string_view(line).substr(colon + 1));
}

std::string Unquote(std::string v) {
  // Strips only a matching pair of quotes, one at each end. A value like 'x" is returned
  // unchanged, and so is a one-character quote.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

std::string DecodeOctal(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash must be followed by three digits to form an escape. "/mnt/a\040b" decodes to
    // "/mnt/a b", since 0*64+4*8+0 = 32 is the space character. Any other backslash is copied as
    // is.
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The input must be exactly 2n characters long, and each pair is parsed as one byte. For example,
// "fe80" with n=2 gives {0xfe, 0x80}. Any pair that fails to parse makes the call return false.
bool HexBytes(const std::string& hex, uint8_t* out, size_t n) {
  if (hex.size() != n * 2) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    if (std::sscanf(hex.c_str() + i * 2, "%2x", &v) != 1) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// Zeroes the whole field first, so it always ends in a NUL. A value of size characters or more is
// dropped entirely, not cut: a 16-byte field takes 15 characters but stays empty for 16.
void CopyField(char* field, size_t size, const std::string& value) {
  std::memset(field, 0, size);
  if (value.size() < size) std::memcpy(field, value.data(), value.size());
}

// Skips every name starting with '.', which includes "." and "..". The sort gives callers a stable
// order, which decides, for example, which card or battery is seen first. An unopenable folder
// gives an empty list.
std::vector<std::string> DirEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// A single path element: no separators, not "." or "..".
bool PlainName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  const std::string s(name);
  return s != "." && s != ".." && s.find('/') == std::string::npos;
}

struct Route {
  std::string Iface;
  std::string Router;
};

// Picks the default route (destination and mask both 00000000) that is up, is not a reject route,
// and has the lowest decimal metric. Among equal metrics the first line wins. The header line
// fails the field checks and is skipped.
std::optional<Route> DefaultRoute4(const std::string& root) {
  std::optional<Route> best;
  unsigned long bestMetric = 0;
  for (const std::string& line : Lines(root + "/proc/net/route")) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
    const unsigned flags = static_cast<unsigned>(std::strtoul(f[3].c_str(), nullptr, 16));
    if ((flags & kRouteUp) == 0 || (flags & kRouteReject) != 0) continue;
    const unsigned long metric = std::strtoul(f[6].c_str(), nullptr, 10);
    if (best && metric >= bestMetric) continue;
    // The gateway is the address's bytes in host order as one hexadecimal word.
    const uint32_t gw = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16));
    Route r{f[0], ""};
    // A zero gateway means the route is directly connected, so Router stays empty. On a
    // little-endian host, "0101A8C0" reads as 0x0101A8C0, whose bytes in memory are C0 A8 01 01,
    // which print as 192.168.1.1.
    if (gw != 0) {
      char text[INET_ADDRSTRLEN];
      in_addr a{};
      a.s_addr = gw;
      inet_ntop(AF_INET, &a, text, sizeof(text));
      r.Router = text;
    }
    best = r;
    bestMetric = metric;
  }
  return best;
}

// Same choice as the IPv4 case, but for an all-zero destination with prefix length 00. Routes
// through lo are excluded, and the metric in this file is hexadecimal. The interface is taken from
// the last field.
std::optional<Route> DefaultRoute6(const std::string& root) {
  std::optional<Route> best;
  unsigned long bestMetric = 0;
  for (const std::string& line : Lines(root + "/proc/net/ipv6_route")) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 10 || f[1] != "00" || f[0] != std::string(32, '0') || f[9] == "lo") continue;
    const unsigned flags = static_cast<unsigned>(std::strtoul(f[8].c_str(), nullptr, 16));
    if ((flags & kRouteUp) == 0 || (flags & kRouteReject) != 0) continue;
    const unsigned long metric = std::strtoul(f[5].c_str(), nullptr, 16);
    if (best && metric >= bestMetric) continue;
    in6_addr hop{};
    Route r{f[9], ""};
    // An all-zero next hop means the route is on-link, so Router stays empty, just as when the hex
    // cannot be parsed.
    if (HexBytes(f[4], hop.s6_addr, 16) && !IN6_IS_ADDR_UNSPECIFIED(&hop)) {
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, &hop, text, sizeof(text));
      r.Router = text;
      // A link-local router means nothing without its link.
      if (IN6_IS_ADDR_LINKLOCAL(&hop)) r.Router += "%" + f[9];
    }
    best = r;
    bestMetric = metric;
  }
  return best;
}

// The Linux flags of one RTM_NEWADDR message (msg, len bytes) when it is
// addr on the interface with that index: IFA_FLAGS when the kernel sends
// it, since the header's field holds only 8 bits.
std::optional<uint32_t> AddressFlags(const uint8_t* msg, size_t len, unsigned index, const uint8_t* addr) {
  // The message must hold a netlink header plus an ifaddrmsg. Messages for another interface index
  // or for a family other than IPv6 are not a match.
  if (len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return std::nullopt;
  const auto* m = reinterpret_cast<const ifaddrmsg*>(msg + NLMSG_HDRLEN);
  if (m->ifa_index != index || m->ifa_family != AF_INET6) return std::nullopt;
  uint32_t flags = m->ifa_flags;
  bool match = false;
  // The attributes start after the aligned ifaddrmsg. Each step advances by the attribute's
  // aligned length.
  for (size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg)); at + sizeof(rtattr) <= len;) {
    const auto* a = reinterpret_cast<const rtattr*>(msg + at);
    // Stops at an attribute shorter than its own header or longer than what remains. Without this,
    // a zero length would loop forever and an overlong one would read past the message.
    if (a->rta_len < sizeof(rtattr) || at + a->rta_len > len) break;
    const uint8_t* data = msg + at + RTA_LENGTH(0);
    const size_t size = a->rta_len - RTA_LENGTH(0);
    const bool address = a->rta_type == IFA_ADDRESS || a->rta_type == IFA_LOCAL;
    // Either IFA_ADDRESS or IFA_LOCAL may carry the address. Both are compared byte for byte over
    // 16 bytes.
    if (address && size == 16 && std::memcmp(data, addr, 16) == 0) match = true;
    // IFA_FLAGS replaces the 8-bit header value wherever it appears among the attributes. This is
    // how bits above 0xff, such as stable privacy 0x800, reach the translation.
    if (a->rta_type == IFA_FLAGS && size >= sizeof(flags)) std::memcpy(&flags, data, sizeof(flags));
    at += RTA_ALIGN(a->rta_len);
  }
  if (!match) return std::nullopt;
  return flags;
}

// Reads the answer to an IPv6 address dump on fd: the reported flags of
// addr on the interface with that index, -1 when it is not there, none when
// the answer cannot be read.
std::optional<int> FindIn6Flags(int fd, unsigned index, const uint8_t* addr) {
  // Backing the buffer with uint32_t gives 4-byte alignment for the header casts.
  std::vector<uint32_t> buf(16384);  // 64 KiB, aligned for the headers
  std::optional<int> found;
  for (;;) {
    // A dump may span several datagrams, so reading goes on until NLMSG_DONE. EINTR retries the
    // read, while an error or an end of stream gives none.
    const ssize_t n = recv(fd, buf.data(), buf.size() * sizeof(uint32_t), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    const auto* bytes = reinterpret_cast<const uint8_t*>(buf.data());
    const size_t size = static_cast<size_t>(n);
    for (size_t off = 0; off + sizeof(nlmsghdr) <= size;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(bytes + off);
      // A length shorter than a header, or one past the received bytes, makes the whole answer
      // unreadable rather than skipping that message.
      if (h->nlmsg_len < sizeof(nlmsghdr) || off + h->nlmsg_len > size) return std::nullopt;
      // Reaching NLMSG_DONE without a match gives -1, which keeps an absent address apart from an
      // unreadable answer, which gives none.
      if (h->nlmsg_type == NLMSG_DONE) return found.value_or(-1);
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      // After the first match, later messages are only stepped over, so the answer is read through
      // to NLMSG_DONE.
      if (h->nlmsg_type == RTM_NEWADDR && !found) {
        const std::optional<uint32_t> flags = AddressFlags(bytes + off, h->nlmsg_len, index, addr);
        if (flags) found = TranslateIn6Flags(*flags);
      }
      off += NLMSG_ALIGN(h->nlmsg_len);
    }
  }
}

}  // namespace

// Reads only the first line. An empty file gives none, because getline fails, while a line of
// spaces gives "".
std::optional<std::string> ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return Trim(line);
}

// Falls back to usr/lib/os-release only when etc/os-release yields no lines. A key that appears
// twice keeps its last value.
OSRelease ReadOSRelease(const std::string& root) {
  std::vector<std::string> lines = Lines(root + "/etc/os-release");
  if (lines.empty()) lines = Lines(root + "/usr/lib/os-release");
  OSRelease r;
  for (const std::string& line : lines) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = Unquote(Trim(line.substr(eq + 1)));
    if (key == "NAME") r.Name = value;
    if (key == "VERSION_ID") r.VersionID = value;
  }
  r.ProductVersion = r.VersionID;
  const std::string debian = ReadLine(root + "/etc/debian_version").value_or("");
  // For example, VERSION_ID "12" and debian_version "12.11" give ProductVersion "12.11", while
  // debian_version "trixie/sid" leaves "12". An empty VERSION_ID never takes the debian_version
  // value.
  if (!r.VersionID.empty() && debian.rfind(r.VersionID + ".", 0) == 0) r.ProductVersion = debian;
  return r;
}

std::optional<uint32_t> ReadConsoleOwner(const std::string& root) {
  for (const std::string& line : Lines(root + "/run/systemd/seats/seat0")) {
    constexpr std::string_view kKey = "ACTIVE_UID=";
    if (line.rfind(kKey, 0) != 0) continue;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(line.c_str() + kKey.size(), &end, 10);
    // A value counts only if at least one digit was parsed and nothing follows. So
    // "ACTIVE_UID=1000" gives 1000, while "ACTIVE_UID=" or "ACTIVE_UID=1000x" falls through to the
    // next line.
    const bool number = end != line.c_str() + kKey.size() && *end == '\0';
    if (number && uid <= UINT32_MAX) return static_cast<uint32_t>(uid);
  }
  // Reached when seat0 is missing or has no usable ACTIVE_UID. The owner of dev/console is then
  // the answer.
  struct stat st {};
  if (stat((root + "/dev/console").c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_uid);
}

int64_t ReadBootTime(const std::string& root) {
  for (const std::string& line : Lines(root + "/proc/stat")) {
    const std::vector<std::string> f = Fields(line);
    // Only a line of exactly two fields starting with "btime" counts. Its value is parsed as
    // decimal.
    if (f.size() == 2 && f[0] == "btime") return std::strtoll(f[1].c_str(), nullptr, 10);
  }
  return 0;
}

CPUInfo ReadCPUInfo(const std::string& root) {
  CPUInfo info;
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical;
  for (const std::string& line : Lines(root + "/proc/cpuinfo")) {
    // Keeps the first model name, assuming every processor block names the same model.
    if (auto v = ColonValue(line, "model name"); v && info.Model.empty()) info.Model = *v;
    // A physical id holds until the blank line that ends its processor block. Each core id is
    // paired with it, and the set drops duplicates: three blocks with physical id 0 and core ids
    // 0, 0 and 1 give 2 cores. A block with no physical id pairs its cores with "".
    if (auto v = ColonValue(line, "physical id")) physical = *v;
    if (auto v = ColonValue(line, "core id")) cores.emplace(physical, *v);
    if (Trim(line).empty()) physical.clear();
  }
  info.Cores = static_cast<uint32_t>(cores.size());
  return info;
}

uint32_t ReadTopologyCores(const std::string& root) {
  const std::string base = root + "/sys/devices/system/cpu/";
  std::set<std::pair<std::string, std::string>> cores;
  for (const std::string& cpu : DirEntries(base)) {
    // Accepts only cpuN names where N is all digits. Siblings such as cpufreq or cpuidle are
    // skipped.
    if (cpu.size() <= 3 || cpu.rfind("cpu", 0) != 0 ||
        !std::all_of(cpu.begin() + 3, cpu.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    const std::optional<std::string> core = ReadLine(base + cpu + "/topology/core_id");
    if (!core) continue;
    // A missing package id becomes "", so cores are then told apart by core_id alone.
    cores.emplace(ReadLine(base + cpu + "/topology/physical_package_id").value_or(""), *core);
  }
  return static_cast<uint32_t>(cores.size());
}

uint64_t ReadMemTotal(const std::string& root) {
  for (const std::string& line : Lines(root + "/proc/meminfo")) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() >= 2 && f[0] == "MemTotal:") {
      // "MemTotal: 16318480 kB" gives 16318480 * 1024 = 16710123520 bytes. A value with no kB unit
      // is taken as bytes.
      return std::strtoull(f[1].c_str(), nullptr, 10) * (f.size() > 2 && f[2] == "kB" ? 1024 : 1);
    }
  }
  return 0;
}

std::optional<std::vector<MountEntry>> ReadMounts(const std::string& root) {
  std::ifstream in(root + "/proc/mounts");
  // An unreadable table gives none, which callers can tell apart from an empty table.
  if (!in) return std::nullopt;
  std::vector<MountEntry> mounts;
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 4) continue;
    MountEntry m{DecodeOctal(f[0]), DecodeOctal(f[1]), f[2], false};
    std::istringstream options(f[3]);
    // Any "ro" among the comma-separated options marks the mount read-only. "rw,nosuid" stays
    // writable.
    for (std::string o; std::getline(options, o, ',');) m.ReadOnly = m.ReadOnly || o == "ro";
    mounts.push_back(std::move(m));
  }
  return mounts;
}

bool NetworkFileSystem(const std::string& type) {
  static const std::set<std::string> kRemote = {"nfs",        "nfs4",  "cifs",  "smb3",          "smbfs",
                                                "ncpfs",      "afs",   "9p",    "ceph",          "glusterfs",
                                                "fuse.sshfs", "sshfs", "davfs", "fuse.glusterfs"};
  // Matches exact type names only, which is why FUSE variants such as fuse.sshfs are listed apart
  // from sshfs.
  return kRemote.count(type) != 0;
}

bool PrimaryNetworkAt(const std::string& root, kiv_primary_net* out) {
  // Zeroing first leaves every field that is not set here as an empty string.
  std::memset(out, 0, sizeof(*out));
  const std::optional<Route> v4 = DefaultRoute4(root);
  const std::optional<Route> v6 = DefaultRoute6(root);
  std::string iface = v4 ? v4->Iface : "";
  // The IPv4 default interface wins. The IPv6 one is used only when there is no IPv4 default
  // route.
  if (iface.empty() && v6) iface = v6->Iface;
  CopyField(out->iface, sizeof(out->iface), iface);
  // Linux has no named network services: the interface names its own.
  CopyField(out->name, sizeof(out->name), iface);
  if (v4) CopyField(out->router4, sizeof(out->router4), v4->Router);
  // The IPv6 router is filled in only when the IPv6 default route leaves through the chosen
  // interface.
  if (v6 && !iface.empty() && v6->Iface == iface) CopyField(out->router6, sizeof(out->router6), v6->Router);
  return out->iface[0] != '\0';
}

uint64_t LinkSpeedAt(const std::string& root, const char* iface) {
  if (!PlainName(iface)) return 0;
  const std::optional<std::string> line = ReadLine(root + "/sys/class/net/" + iface + "/speed");
  if (!line) return 0;
  const long long mbits = std::strtoll(line->c_str(), nullptr, 10);
  // The file gives Mb/s, so "1000" becomes 1000000000. Zero, negative or unparsable text gives 0.
  return mbits > 0 ? static_cast<uint64_t>(mbits) * 1000000 : 0;
}

// Maps each known Linux bit to its reported bit and drops all others. For example, 0x840
// (tentative and stable privacy) becomes 0x402.
int TranslateIn6Flags(uint32_t linuxFlags) {
  int flags = 0;
  if (linuxFlags & kLinuxTentative) flags |= kTentative;
  if (linuxFlags & kLinuxDadFailed) flags |= kDuplicated;
  if (linuxFlags & kLinuxDeprecated) flags |= kDeprecated;
  if (linuxFlags & kLinuxTemporary) flags |= kTemporary;
  if (linuxFlags & kLinuxStablePrivacy) flags |= kSecured;
  return flags;
}

int In6FlagsAt(const std::string& root, const char* iface, const uint8_t* addr) {
  if (iface == nullptr || addr == nullptr) return -1;
  for (const std::string& line : Lines(root + "/proc/net/if_inet6")) {
    const std::vector<std::string> f = Fields(line);
    uint8_t bytes[16];
    // Fields used: 0 is the address as 32 hex digits, 4 is the flags in hex, and 5 is the
    // interface name. The flags column cannot carry 0x800, so this path never reports kSecured.
    if (f.size() < 6 || f[5] != iface || !HexBytes(f[0], bytes, 16)) continue;
    if (std::memcmp(bytes, addr, 16) != 0) continue;
    return TranslateIn6Flags(static_cast<uint32_t>(std::strtoul(f[4].c_str(), nullptr, 16)));
  }
  return -1;
}

std::optional<int> NetlinkIn6Flags(const char* iface, const uint8_t* addr) {
  // A name of IFNAMSIZ characters or more cannot name an interface. It gives -1, the same as an
  // unknown interface, without opening a socket.
  if (iface == nullptr || addr == nullptr || strnlen(iface, IFNAMSIZ) >= IFNAMSIZ) return -1;
  const unsigned index = if_nametoindex(iface);
  if (index == 0) return -1;
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  // Asks for a dump of every IPv6 address. The interface and address are matched on the answer by
  // AddressFlags.
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_INET6;
  // A zero nl_pid addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    close(fd);
    return std::nullopt;
  }
  const std::optional<int> flags = FindIn6Flags(fd, index, addr);
  close(fd);
  return flags;
}

int GPUsAt(const std::string& root, kiv_gpu* out, int max) {
  int count = 0;
  const std::string drm = root + "/sys/class/drm/";
  for (const std::string& card : DirEntries(drm)) {
    // Stops once max entries are filled, so out needs room for max kiv_gpu entries.
    if (count >= max) break;
    // card0-HDMI-A-1 and the like are connectors of a card.
    if (card.rfind("card", 0) != 0 || card.find('-') != std::string::npos) continue;
    const std::string device = drm + card + "/device/";
    std::string model = ReadLine(device + "label").value_or("");
    if (model.empty()) {
      const std::optional<std::string> vendor = ReadLine(device + "vendor");
      const std::optional<std::string> id = ReadLine(device + "device");
      // A card without a label or a complete PCI id is skipped without taking a slot. Otherwise
      // the name reads like "PCI 0xAAAA:0xBBBB".
      if (!vendor || !id) continue;
      model = "PCI " + *vendor + ":" + *id;
    }
    kiv_gpu& g = out[count++];
    CopyField(g.name, sizeof(g.name), model);
    // sysfs gives no core count here, so it is always 0.
    g.cores = 0;
  }
  return count;
}

int BatteryAt(const std::string& root, int* percent, int* onAC) {
  const std::string base = root + "/sys/class/power_supply/";
  bool mains = false;
  std::optional<int> charge;
  for (const std::string& name : DirEntries(base)) {
    const std::string dir = base + name + "/";
    const std::string type = ReadLine(dir + "type").value_or("");
    // Any online Mains supply sets mains. This check runs before the battery filter, so every
    // supply is scanned for it.
    if (type == "Mains" && ReadLine(dir + "online").value_or("") == "1") mains = true;
    // A battery of a mouse or keyboard has the scope "Device".
    if (type != "Battery" || charge || ReadLine(dir + "scope").value_or("") == "Device") continue;
    if (const std::optional<std::string> c = ReadLine(dir + "capacity"); c && !c->empty()) {
      // The first qualifying battery in name order sets the charge, clamped to 0..100, so "105"
      // gives 100.
      charge = std::clamp(std::atoi(c->c_str()), 0, 100);
    }
  }
  // With no battery, 0 is returned and *percent and *onAC are left untouched.
  if (!charge) return 0;
  *percent = *charge;
  *onAC = mains ? 1 : 0;
  return 1;
}

int DiskMediaAt(const std::string& root, const char* name) {
  if (!PlainName(name)) return 0;
  const std::string dir = root + "/sys/class/block/" + name;
  // A partition has no queue of its own; its disk is the folder above.
  std::optional<std::string> rotational = ReadLine(dir + "/queue/rotational");
  if (!rotational) rotational = ReadLine(dir + "/../queue/rotational");
  if (!rotational) return 0;
  // "0" (not rotational) gives 1 and "1" gives 2. A missing file or any other value gives 0.
  if (*rotational == "0") return 1;
  if (*rotational == "1") return 2;
  return 0;
}

}  // namespace kiv::profile
