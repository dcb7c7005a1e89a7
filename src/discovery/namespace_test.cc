// The integration test: a real avahi-daemon on a private system bus, in a
// mount and network namespace of its own with loopback only (see
// discovery/test_namespace.h), driven through the registration code.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/log.h"
#include "discovery/addresses.h"
#include "discovery/advertise.h"
#include "discovery/registration.h"
#include "discovery/service.h"
#include "discovery/test_namespace.h"

namespace kiv::discovery {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::BrowseEvent;
using testing::Browser;
using testing::FindProgram;
using testing::Resolved;
using testing::WaitUntil;

constexpr testing::NamespaceRun kRun{"KIV_DISCOVERY_NAMESPACE", "DiscoveryNamespace", 30};

TEST(DiscoveryIntegrationTest, AdvertisesThroughAvahiInPrivateNamespace) {
  testing::RunInNamespace(kRun);
}

// ---- Inside: the checks, registered only in the child. ----

// Skips the DNS name at packet[at], labels or a compression pointer.
std::optional<std::size_t> skipName(const std::string& packet, std::size_t at) {
  while (at < packet.size()) {
    auto length = static_cast<unsigned char>(packet[at]);
    if (length == 0) return at + 1;
    if ((length & 0xC0) == 0xC0) return at + 2;
    at += 1 + length;
  }
  return std::nullopt;
}

uint16_t read16(const std::string& packet, std::size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(packet[at]) << 8) |
                               static_cast<unsigned char>(packet[at + 1]));
}

// The TXT record of instance as the responder puts it on the wire, asked for
// by a one-shot unicast query to the responder on 127.0.0.1 (the library's
// resolve hands TXT items back in another order than the record's).
std::optional<std::string> wireTxt(const std::string& instance) {
  std::string query("\x12\x34\0\0\0\x01\0\0\0\0\0\0", 12);
  for (const std::string& label :
       {instance, std::string("_kivremote"), std::string("_tcp"), std::string("local")}) {
    query += static_cast<char>(label.size());
    query += label;
  }
  query += std::string("\0\0\x10\0\x01", 5);

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string packet(9000, '\0');
  ssize_t got = -1;
  if (sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 2000) > 0) got = recv(fd, packet.data(), packet.size(), 0);
  }
  close(fd);
  if (got < 12) return std::nullopt;
  packet.resize(static_cast<std::size_t>(got));

  std::optional<std::size_t> at = skipName(packet, 12);
  if (!at) return std::nullopt;
  *at += 4;
  for (uint16_t answers = read16(packet, 6); answers > 0; --answers) {
    at = skipName(packet, *at);
    if (!at || *at + 10 > packet.size()) return std::nullopt;
    uint16_t type = read16(packet, *at);
    uint16_t length = read16(packet, *at + 8);
    *at += 10;
    if (type == 16) return packet.substr(*at, length);
    *at += length;
  }
  return std::nullopt;
}

// A clock whose every reading after the first is 11 s later than real time:
// a reply wait that noted its deadline at the first reading sees it passed.
class JumpingClock final : public base::Clock {
 public:
  base::TimePoint Now() const override {
    return readings_++ == 0 ? real_.Now() : real_.Now() + seconds(11);
  }
  base::Timer AfterFunc(base::Duration d, std::function<void()> fn) override {
    return real_.AfterFunc(d, std::move(fn));
  }
  base::Timer EveryFunc(base::Duration period, std::function<void()> fn) override {
    return real_.EveryFunc(period, std::move(fn));
  }
  base::Timer WakeAt(const std::shared_ptr<base::Waker>& waker, base::TimePoint t) override {
    return real_.WakeAt(waker, t);
  }

 private:
  mutable std::atomic<int> readings_{0};
  mutable base::RealClock real_;
};

class NamespaceInnerTest : public testing::AvahiNamespace {
 public:
  void TestBody() override;

 protected:
  // Adds a physical-looking interface "en0" (one end of a veth pair whose
  // other end, "vx0", is not physical) with fixed addresses, and answers the
  // addresses localIPs should find; nothing when the kernel has no veth.
  std::optional<std::vector<std::string>> addEthernet() {
    std::optional<std::string> ip = FindProgram("ip");
    if (!ip) return std::nullopt;
    if (!run(*ip + " link add en0 type veth peer name vx0")) return std::nullopt;
    std::ofstream("/proc/sys/net/ipv6/conf/en0/addr_gen_mode") << "1\n";
    std::ofstream("/proc/sys/net/ipv6/conf/vx0/addr_gen_mode") << "1\n";
    bool ok = run(*ip + " link set vx0 up") && run(*ip + " link set en0 up") &&
              run(*ip + " addr add 192.0.2.10/24 dev en0") &&
              run(*ip + " addr add 169.254.9.9/16 dev en0") &&
              run(*ip + " addr add 2001:db8::10/64 dev en0 nodad") &&
              run(*ip + " addr add 198.51.100.7/24 dev vx0");
    if (!ok || !WaitUntil([] { return !localIPs().empty(); }, seconds(20))) return std::nullopt;
    return std::vector<std::string>{"192.0.2.10", "2001:db8::10"};
  }

 private:
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
};

Service testService(const std::string& instance) {
  Service s;
  s.Instance = instance;
  s.HostName = instance;
  s.UserName = "ada";
  s.Version = "1.4.0+dev";
  s.KivID = "K7QX-2PLM";
  s.Description = std::string(230, 'd');
  s.HomeGroup = "hg-test";
  s.Port = 45917;
  return s;
}

void NamespaceInnerTest::TestBody() {
  std::vector<std::string> addrs;
  if (std::optional<std::vector<std::string>> en0 = addEthernet()) {
    addrs = *en0;
    EXPECT_EQ(localIPs(), addrs) << "the en0 addresses, without link-local IPv4 or vx0";
  } else {
    std::printf("discovery-integration: no veth interface; addresses stay empty\n");
    EXPECT_TRUE(localIPs().empty());
  }

  Browser browser;
  ASSERT_EQ(browser.err(), 0) << "DNSServiceBrowse failed with the daemon running";

  {
    // A context that has ended stops the reply wait before its first step.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel();
    auto started = steady_clock::now();
    auto reg = Register(ctx, testService("kiv-cancelled"));
    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(reg.error().Text(), "DNSServiceRegister cancelled: context canceled");
    EXPECT_TRUE(reg.error().Is(base::ErrCanceled()));
    EXPECT_LT(steady_clock::now() - started, milliseconds(500));
  }
  {
    JumpingClock clock;
    auto reg = Register(base::Context(), testService("kiv-late"), clock);
    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(reg.error().Text(), "DNSServiceRegister: no reply from mDNSResponder within 10s");
  }

  Service s = testService("kiv-test-mac");
  auto reg = Register(base::Context(), s);
  ASSERT_TRUE(reg.ok()) << reg.error().Text();
  EXPECT_EQ((*reg)->Name(), "kiv-test-mac");

  std::optional<BrowseEvent> found = browser.WaitFor("kiv-test-mac", true, seconds(20));
  ASSERT_TRUE(found.has_value()) << "the registered service was not found by browsing";
  std::optional<Resolved> resolved = testing::Resolve(*found);
  ASSERT_TRUE(resolved.has_value()) << "the service did not resolve";
  EXPECT_EQ(resolved->port, 45917);
  s.Addrs = addrs;
  base::Result<std::string> want = txtRecord(txtPairs(s));
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(wireTxt("kiv-test-mac"), *want);

  // The two failed registrations left nothing behind to be found.
  for (const BrowseEvent& e : browser.events()) {
    EXPECT_TRUE(e.name != "kiv-cancelled" && e.name != "kiv-late") << e.name;
  }

  // Another registration of the same name on this responder is refused at
  // once and leaves the first one in place.
  Service other = testService("kiv-test-mac");
  other.Port = 45918;
  auto twin = Register(base::Context(), other);
  ASSERT_FALSE(twin.ok());
  EXPECT_THAT(twin.error().Text(), ::testing::StartsWith("DNSServiceRegister: dns_sd error -"));
  EXPECT_EQ(wireTxt("kiv-test-mac"), *want);

  auto closing = steady_clock::now();
  EXPECT_FALSE((*reg)->Close());
  EXPECT_LT(steady_clock::now() - closing, milliseconds(800));
  EXPECT_FALSE((*reg)->Close());
  EXPECT_TRUE(browser.WaitFor("kiv-test-mac", false, seconds(20)).has_value())
      << "the closed registration was not withdrawn";
  reg->reset();

  // The withdrawn name is free again; destroying a registration closes it.
  auto again = Register(base::Context(), other);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)->Name(), "kiv-test-mac");
  std::optional<BrowseEvent> back = browser.WaitFor("kiv-test-mac", true, seconds(20));
  ASSERT_TRUE(back.has_value());
  std::optional<Resolved> moved = testing::Resolve(*back);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->port, 45918);
  again->reset();
  EXPECT_TRUE(browser.WaitFor("kiv-test-mac", false, seconds(20)).has_value())
      << "destroying a registration did not withdraw it";

  // The serving loop's task: registered, kept, withdrawn when its context ends.
  base::LogCapture log;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread task([ctx = ctx] { Advertise(ctx, testService("kiv-advertised")); });
  EXPECT_TRUE(log.WaitFor("[DISCOVERY] registered kiv-advertised._kivremote._tcp.local port=45917",
                          milliseconds(5000)));
  EXPECT_TRUE(browser.WaitFor("kiv-advertised", true, seconds(20)).has_value());
  cancel();
  task.join();
  EXPECT_THAT(log.Lines(), ::testing::Contains("[DISCOVERY] deregistered"));
  EXPECT_TRUE(browser.WaitFor("kiv-advertised", false, seconds(20)).has_value());
}

[[maybe_unused]] const bool kInnerRegistered =
    testing::RegisterInside<NamespaceInnerTest>(kRun, "AvahiOnLoopback", __FILE__, __LINE__);

}  // namespace
}  // namespace kiv::discovery
