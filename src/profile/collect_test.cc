/*
 * Tests Collect against a FakeSource filled for each case. The cases cover choosing the primary or
 * fallback interface, filtering and sorting addresses, and dropping IPv6 addresses by flag. They
 * also cover GPU, display and power records, which disks are kept and how many, the normalising of
 * texts, and the console user.
 */
#include "profile/collect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "profile/fake_source.h"

namespace kiv::profile {
namespace {

// A masked IPv4 address from text; V6 below does the same for IPv6.
IfAddr V4(const char* text) {
  IfAddr a;
  a.Family = AF_INET;
  a.HasMask = true;
  inet_pton(AF_INET, text, a.Bytes);
  return a;
}

IfAddr V6(const char* text) {
  IfAddr a;
  a.Family = AF_INET6;
  a.HasMask = true;
  inet_pton(AF_INET6, text, a.Bytes);
  return a;
}

// The 16 address bytes as a string, the form of the key the fake uses to look up IPv6 flags.
std::string Key(const IfAddr& a) { return std::string(reinterpret_cast<const char*>(a.Bytes), 16); }

kiv_primary_net Primary(const char* iface, const char* name, const char* r4, const char* r6) {
  kiv_primary_net p{};
  std::strcpy(p.iface, iface);
  std::strcpy(p.name, name);
  std::strcpy(p.router4, r4);
  std::strcpy(p.router6, r6);
  return p;
}

// An up, running interface with a fixed hardware address, so the MAC text is known.
Iface En(const char* name, std::vector<IfAddr> addrs) {
  return Iface{name, true, true, false, {0xa4, 0x83, 0xe7, 0x01, 0x02, 0x03}, std::move(addrs)};
}

TEST(Collect, PrimaryInterfaceWithSortedAddressesAndGateways) {
  FakeSource s;
  const IfAddr v6 = V6("2001:db8::1");
  s.ifaces = {{En("en0", {V4("10.0.0.2"), v6, V4("9.1.1.1"), V6("fe80::1"), V4("127.0.0.1")})}};
  s.in6Flags[{"en0", Key(v6)}] = 0;
  s.primary = Primary("en0", "Wi-Fi\t", "10.0.0.1", "fe80::1%en0");
  s.speeds["en0"] = 1000000000;
  const proto::Profile p = Collect(s, "1.0");
  ASSERT_EQ(p.Networks.size(), 1u);
  const proto::Network& n = p.Networks[0];
  EXPECT_EQ(n.IPs, (std::vector<std::string>{"10.0.0.2", "9.1.1.1", "2001:db8::1"}));
  EXPECT_EQ(n.Name, "Wi-Fi");
  EXPECT_EQ(n.MAC, "a4:83:e7:01:02:03");
  EXPECT_EQ(n.Speed, 1000000000u);
  // The zone suffix of "fe80::1%en0" passes TextIP and is kept in the gateway.
  EXPECT_EQ(n.Gateways, (std::vector<std::string>{"10.0.0.1", "fe80::1%en0"}));
  EXPECT_FALSE(p.Validate());
}

TEST(Collect, FallbackInterfaceHasNoServiceOrGateways) {
  FakeSource s;
  Iface down = En("en1", {V4("10.1.1.1")});
  down.Running = false;
  s.ifaces = {{Iface{"lo0", true, true, true, {}, {V4("127.0.0.1")}}, down, En("eth0", {V4("10.2.2.2")}),
               En("en2", {V4("10.3.3.3")})}};
  // utun9 is not listed, so the fallback passes over lo0, the non-running en1 and eth0 (no "en"
  // prefix) and picks en2.
  s.primary = Primary("utun9", "VPN", "10.0.0.1", "");  // named but not in the list
  const proto::Profile p = Collect(s, "");
  ASSERT_EQ(p.Networks.size(), 1u);
  EXPECT_EQ(p.Networks[0].IPs, std::vector<std::string>{"10.3.3.3"});
  EXPECT_EQ(p.Networks[0].Name, "");
  EXPECT_TRUE(p.Networks[0].Gateways.empty());
}

TEST(Collect, InterfaceWithOnlyUnusableAddressesIsLeftOut) {
  FakeSource s;
  const IfAddr temp = V6("2001:db8::99");
  const IfAddr secured = V6("2001:db8::98");
  const IfAddr unknown = V6("2001:db8::97");
  Iface i{
      "en0", true, true, false, {2, 0, 0, 0, 0, 0}, {V4("127.0.0.1"), V6("fe80::2"), temp, secured, unknown}};
  s.ifaces = {{i}};
  s.in6Flags[{"en0", Key(temp)}] = 0x80;
  s.in6Flags[{"en0", Key(secured)}] = 0x400;
  s.primary = Primary("en0", "Ethernet", "", "");
  // temp and secured carry flags inside kSkippedIn6Flags, and unknown has no flags entry yet.
  EXPECT_TRUE(Collect(s, "").Networks.empty());
  // A flag outside the mask keeps the address.
  s.in6Flags[{"en0", Key(unknown)}] = 0x20;
  EXPECT_EQ(Collect(s, "").Networks.at(0).IPs, std::vector<std::string>{"2001:db8::97"});
}

TEST(Collect, GPUsDisplaysAndPower) {
  FakeSource s;
  kiv_gpu m2{};
  std::strcpy(m2.name, "Apple M2");
  m2.cores = 10;
  kiv_gpu blank{};
  // A blank name normalises to empty and is dropped.
  std::strcpy(blank.name, " \t ");
  s.gpus = {m2, blank};
  // The second display's scale of 5000 is over the cap.
  s.displays = {{3024, 1964, 200, 120, 1}, {1080, 1920, 5000, 60, 0}};
  s.battery = std::make_pair(87, 1);
  const proto::Profile p = Collect(s, "");
  EXPECT_EQ(p.GPUs, (std::vector<proto::GPU>{{"Apple M2 (10-core GPU)", ""}}));
  ASSERT_EQ(p.Displays.size(), 2u);
  EXPECT_TRUE(p.Displays[0].Primary);
  EXPECT_EQ(p.Displays[1].Scale, 1000u);
  ASSERT_TRUE(p.Power);
  EXPECT_EQ(p.Power->Percent, 87);
  EXPECT_TRUE(p.Power->OnAC);
  s.battery.reset();
  EXPECT_FALSE(Collect(s, "").Power);
}

TEST(Collect, DisksKeepRootAndWritableVolumes) {
  FakeSource s;
  // Backup is read-only, Share is not local and /private/var/vm is outside /Volumes; Odd is kept,
  // but "/dev/" has no device name, so its media stays empty although the fake maps "" to 1.
  s.mounts = {{{"/dev/disk3s1", "/", true, true},
               {"/dev/disk4s1", "/Volumes/Backup", true, true},
               {"/dev/disk5s1", "/Volumes/Data", true, false},
               {"server:/x", "/Volumes/Share", false, false},
               {"/dev/disk6", "/private/var/vm", true, false},
               {"/dev/", "/Volumes/Odd", true, false}}};
  for (const char* m :
       {"/", "/Volumes/Backup", "/Volumes/Data", "/Volumes/Share", "/private/var/vm", "/Volumes/Odd"}) {
    s.stats[m] = FSStats{1000, 250, 4096};
  }
  s.media = {{"disk3s1", 1}, {"disk5s1", 2}, {"", 1}};
  const proto::Profile p = Collect(s, "");
  ASSERT_EQ(p.Disks.size(), 3u);
  // 1000 blocks times 4096 bytes give 4096000 in total; 250 free blocks give 1024000.
  EXPECT_EQ(p.Disks[0], (proto::Disk{"/", 4096000, 1024000, "SSD"}));
  EXPECT_EQ(p.Disks[1], (proto::Disk{"/Volumes/Data", 4096000, 1024000, "HDD"}));
  EXPECT_EQ(p.Disks[2].Mount, "/Volumes/Odd");
  EXPECT_EQ(p.Disks[2].Media, "");
  // A volume whose statistics cannot be read is skipped.
  s.stats.erase("/Volumes/Data");
  EXPECT_EQ(Collect(s, "").Disks.size(), 2u);
}

TEST(Collect, DiskLimits) {
  FakeSource s;
  std::vector<Volume> many;
  for (int i = 0; i < 40; ++i) {
    const std::string point = "/Volumes/v" + std::to_string(i);
    many.push_back({"/dev/x", point, true, false});
    s.stats[point] = FSStats{10, 5, 512};
  }
  s.mounts = many;
  // 40 writable volumes are capped at 32 disks.
  EXPECT_EQ(Collect(s, "").Disks.size(), 32u);
  // Only the entries both reads cover are walked.
  s.mountCount = 3;
  EXPECT_EQ(Collect(s, "").Disks.size(), 3u);
  s.mountCount = 1025;
  EXPECT_TRUE(Collect(s, "").Disks.empty());
}

TEST(Collect, TextsAndUser) {
  FakeSource s;
  // The control byte becomes a blank, and the 309-byte text is cut to 256.
  s.model = "Mac\x01mini " + std::string(300, 'x');
  s.cores = 8;
  s.ram = 17179869184u;
  s.bootTime = 1700000000;
  s.users = {{0, "root"}, {501, "ada"}};
  s.consoleOwner = 501;
  proto::Profile p = Collect(s, " 2.1 ");
  EXPECT_EQ(p.OS, "macOS");
  EXPECT_EQ(p.Manufacturer, "Apple");
  EXPECT_EQ(p.AgentVersion, "2.1");
  EXPECT_EQ(p.Model.size(), 256u);
  EXPECT_EQ(p.Model.substr(0, 9), "Mac mini ");
  EXPECT_EQ(p.User, "ada");
  EXPECT_EQ(p.Cores, 8u);
  EXPECT_FALSE(p.Validate());
  // uid 0 and a uid with no known name both give an empty user.
  s.consoleOwner = 0;
  EXPECT_EQ(Collect(s, "").User, "");
  s.consoleOwner = 777;
  EXPECT_EQ(Collect(s, "").User, "");
}

}  // namespace
}  // namespace kiv::profile
