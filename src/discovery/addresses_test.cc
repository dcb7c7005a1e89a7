/*
 * Checks the address filters: tables pin physicalInterface and usableIP case by case, and
 * localIPsFrom runs on hand-built lists for filtering, canonical text, the cap and the IPv4-first
 * order. One test reads this machine's real interfaces.
 */
#include "discovery/addresses.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The four flags physicalInterface requires, with none of the refused ones.
constexpr unsigned kEthernet = kFlagUp | kFlagBroadcast | kFlagMulticast | kFlagRunning;

TEST(PhysicalInterfaceTest, Table) {
  struct Case {
    const char* name;
    unsigned flags;
    bool want;
  };
  // "en" passes since only the prefix and a length of two are required; "EN0" fails since the
  // prefix check is case-sensitive; each row clearing one required flag fails.
  std::vector<Case> cases = {
      {"en0", kEthernet, true},
      {"en12", kEthernet, true},
      {"en", kEthernet, true},
      {"e", kEthernet, false},
      {"", kEthernet, false},
      {"lo0", kEthernet | kFlagLoopback, false},
      {"en0", kEthernet | kFlagLoopback, false},
      {"en3", kEthernet | kFlagPointToPoint, false},
      {"utun0", kFlagUp | kFlagPointToPoint | kFlagMulticast | kFlagRunning, false},
      {"bridge0", kEthernet, false},
      {"docker0", kEthernet, false},
      {"eth0", kEthernet, false},
      {"awdl0", kEthernet, false},
      {"EN0", kEthernet, false},
      {"en0", kEthernet & ~kFlagUp, false},
      {"en0", kEthernet & ~kFlagBroadcast, false},
      {"en0", kEthernet & ~kFlagMulticast, false},
      {"en0", kEthernet & ~kFlagRunning, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(physicalInterface({c.name, c.flags, {}}), c.want) << c.name << " flags " << c.flags;
  }
}

TEST(UsableIPTest, Table) {
  struct Case {
    const char* addr;
    bool want;
  };
  std::vector<Case> cases = {
      {"192.168.1.20", true},
      {"10.0.0.1", true},
      {"172.16.5.4", true},
      {"2001:db8::5", true},
      {"fe80::1", true},
      {"fe80::1%en0", true},
      {"fd12:3456::1", true},
      {"169.253.255.255", true},
      {"169.255.0.1", true},
      {"223.255.255.255", true},
      {"127.0.0.1", false},
      {"127.8.9.10", false},
      {"::1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"224.0.0.251", false},
      {"239.255.255.250", false},
      {"255.255.255.255", false},
      {"ff02::fb", false},
      {"ff05::1:3", false},
      {"169.254.0.1", false},
      {"169.254.255.254", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.1.1", false},
      {"::ffff:224.0.0.1", false},
      {"::ffff:192.168.1.2", true},
      {"", false},
      {"not an address", false},
      {"192.168.1", false},
      {"192.168.1.300", false},
      {"fe80::1/64", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usableIP(c.addr), c.want) << c.addr;
  }
}

TEST(LocalIPsTest, KeepsUsableAddressesOfPhysicalInterfaces) {
  // Only en0 and en5 pass physicalInterface: lo0 is loopback, utun2 point-to-point, bridge100 and
  // docker0 lack "en", and en1 is not running.
  std::vector<Interface> ifaces = {
      {"lo0", kFlagUp | kFlagLoopback | kFlagMulticast | kFlagRunning, {"127.0.0.1", "::1"}},
      {"en0", kEthernet, {"fe80::1c2b:aaff:fe01:2%en0", "192.168.1.20", "169.254.7.7", "::"}},
      {"utun2", kFlagUp | kFlagPointToPoint | kFlagMulticast | kFlagRunning, {"10.8.0.2"}},
      {"bridge100", kEthernet, {"192.168.64.1"}},
      {"docker0", kEthernet, {"172.17.0.1"}},
      {"en1", kEthernet & ~kFlagRunning, {"10.0.0.9"}},
      {"en5", kEthernet, {"2001:DB8:0:0::7", "10.1.2.3", "224.0.0.1", "bogus"}},
  };
  EXPECT_THAT(localIPsFrom(ifaces),
              ElementsAre("192.168.1.20", "10.1.2.3", "fe80::1c2b:aaff:fe01:2", "2001:db8::7"));
}

TEST(LocalIPsTest, FirstThirtyTwoInInterfaceOrderThenIPv4First) {
  Interface en0{"en0", kEthernet, {}};
  Interface en1{"en1", kEthernet, {}};
  // {:x} writes i in lowercase hex (10 becomes "a"), as formatIP does.
  for (int i = 1; i <= 20; ++i) en0.Addrs.push_back(fmt::format("2001:db8::{:x}", i));
  for (int i = 1; i <= 20; ++i) en1.Addrs.push_back(fmt::format("10.0.1.{}", i));

  std::vector<std::string> want;
  for (int i = 1; i <= 12; ++i) want.push_back(fmt::format("10.0.1.{}", i));
  for (int i = 1; i <= 20; ++i) want.push_back(fmt::format("2001:db8::{:x}", i));
  EXPECT_THAT(localIPsFrom({en0, en1}), ElementsAreArray(want));
}

TEST(LocalIPsTest, NoInterfacesNoAddresses) { EXPECT_TRUE(localIPsFrom({}).empty()); }

TEST(ListInterfacesTest, ReportsLoopbackOfThisMachine) {
  std::optional<std::vector<Interface>> ifaces = listInterfaces();
  // Needs a system where getifaddrs succeeds and lists a loopback interface.
  ASSERT_TRUE(ifaces.has_value());
  auto lo = std::find_if(ifaces->begin(), ifaces->end(),
                         [](const Interface& i) { return (i.Flags & kFlagLoopback) != 0; });
  ASSERT_NE(lo, ifaces->end()) << "no loopback interface listed";
  EXPECT_FALSE(physicalInterface(*lo));
  if ((lo->Flags & kFlagUp) != 0) {
    EXPECT_THAT(lo->Addrs, testing::Contains("127.0.0.1"));
  }
  // Whatever the live machine gives must pass usableIP and carry no zone, as formatIP writes none.
  for (const std::string& addr : localIPs()) {
    EXPECT_TRUE(usableIP(addr)) << addr;
    EXPECT_EQ(addr.find('%'), std::string::npos) << addr;
  }
}

}  // namespace
}  // namespace kiv::discovery
