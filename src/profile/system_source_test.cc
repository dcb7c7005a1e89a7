/*
 * Tests SystemSource and the linux_system readers against a temporary folder laid out as a Linux
 * root. It then checks the native records and a whole collection on the machine that runs the
 * tests. Each FakeRoot test writes only the files it needs, so the files left out exercise the
 * readers' fallbacks. The display test resets the shared simulated state before and after. The
 * netlink test compares against the kernel's own proc file.
 */
#include "profile/system_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "profile/collect.h"
#include "profile/linux_system.h"
#include "profile/native.h"
#include "proto/message.h"
#include "proto/profile.h"
#include "sim/state.h"

namespace kiv::profile {
namespace {

namespace fs = std::filesystem;

// A temporary folder laid out like a Linux root.
class FakeRoot : public ::testing::Test {
 protected:
  // mkdtemp gives each test its own folder, which TearDown removes whole.
  void SetUp() override {
    char tmpl[] = "/tmp/kiv_profile_root_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root_ + path).parent_path());
    std::ofstream(root_ + path) << text;
  }

  std::string root_;
};

TEST_F(FakeRoot, SystemFiles) {
  Write("/etc/os-release",
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
        "GNU/Linux\"\nVERSION_ID=\"12\"\n");
  Write("/etc/debian_version", "12.11\n");
  Write("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  Write("/proc/stat", "cpu  1 2 3\nbtime 1765000000\nprocesses 9\n");
  // Three processors on one package with core ids 0, 0 and 1 make two cores, not three, as Cores
  // expects below.
  Write("/proc/cpuinfo",
        "processor\t: 0\nmodel name\t: Test CPU @ "
        "3GHz\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 1\nmodel name\t: Test CPU @ "
        "3GHz\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 2\nmodel name\t: Test CPU @ "
        "3GHz\nphysical id\t: 0\ncore id\t\t: 1\n\n");
  Write("/proc/meminfo", "MemTotal:       16384 kB\nMemFree:  1 kB\n");
  Write("/sys/class/dmi/id/sys_vendor", "QEMU\n");
  Write("/sys/class/dmi/id/product_name", "Standard PC\n");
  SystemSource s(root_);
  const proto::Profile p = Collect(s, "v1");
  // The name and the maker are the system's own texts; the rest is read.
  EXPECT_EQ(p.OS, "macOS");
  EXPECT_EQ(p.Manufacturer, "Apple");
  // The point release in debian_version is expected over VERSION_ID.
  EXPECT_EQ(p.OSVersion, "12.11");
  EXPECT_EQ(p.OSBuild, "6.1.0-18-amd64");
  EXPECT_EQ(p.LastBoot, 1765000000);
  EXPECT_EQ(p.CPU, "Test CPU @ 3GHz");
  EXPECT_EQ(p.Cores, 2u);
  // MemTotal is in kB: 16384 kB is 16384 × 1024 bytes.
  EXPECT_EQ(p.RAM, 16384u * 1024);
  EXPECT_EQ(p.Model, "Standard PC");
  // Without cores in cpuinfo the sysfs topology counts them: two threads of
  // one core and a second core.
  Write("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Arm\n");
  for (const auto& [cpu, core] : {std::pair{"cpu0", "0"}, {"cpu1", "0"}, {"cpu2", "1"}}) {
    Write(std::string("/sys/devices/system/cpu/") + cpu + "/topology/core_id", std::string(core) + "\n");
    Write(std::string("/sys/devices/system/cpu/") + cpu + "/topology/physical_package_id", "0\n");
  }
  Write("/sys/devices/system/cpu/cpufreq/policy0", "");
  EXPECT_EQ(SystemSource(root_).Cores(), 2u);
  // A testing release names no point release.
  Write("/etc/debian_version", "trixie/sid\n");
  EXPECT_EQ(SystemSource(root_).OSVersion(), "12");
  // 120.1 is passed over as well, leaving VERSION_ID's 12.
  Write("/etc/debian_version", "120.1\n");
  EXPECT_EQ(SystemSource(root_).OSVersion(), "12");
}

TEST_F(FakeRoot, ConsoleUserFromSeatOrConsoleOwner) {
  // No seat and no console: nobody.
  EXPECT_EQ(ReadConsoleOwner(root_), std::nullopt);
  EXPECT_EQ(Collect(SystemSource(root_), "").User, "");
  // The console's owner; root there means nobody is signed in.
  Write("/dev/console", "");
  // A freshly written file is owned by the test's own user.
  EXPECT_EQ(ReadConsoleOwner(root_), std::optional<uint32_t>(getuid()));
  // Changing the owner needs root, so that part runs only as root. Here 65534 is only a uid other
  // than 0.
  if (getuid() == 0) {
    EXPECT_EQ(Collect(SystemSource(root_), "").User, "");
    ASSERT_EQ(chown((root_ + "/dev/console").c_str(), 65534, 65534), 0);
    EXPECT_EQ(ReadConsoleOwner(root_), std::optional<uint32_t>(65534));
  }
  // logind's active user of seat0 wins over the console's owner.
  Write("/run/systemd/seats/seat0", "# This is private data.\nIS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=0\n");
  // ACTIVE_UID is found among comments and other keys. Uid 0 then gives an empty User.
  EXPECT_EQ(ReadConsoleOwner(root_), std::optional<uint32_t>(0));
  EXPECT_EQ(Collect(SystemSource(root_), "").User, "");
  Write("/run/systemd/seats/seat0", "ACTIVE_UID=65534\n");
  // The test expects uid 65534 to be named nobody in this machine's user database.
  EXPECT_EQ(Collect(SystemSource(root_), "").User, "nobody");
  // A seat without an active session falls back to the console.
  Write("/run/systemd/seats/seat0", "IS_SEAT0=1\nACTIVE_UID=x\n");
  // The console is written again so that its owner is the test's user after any chown above.
  fs::remove(root_ + "/dev/console");
  Write("/dev/console", "");
  EXPECT_EQ(ReadConsoleOwner(root_), std::optional<uint32_t>(getuid()));
}

TEST_F(FakeRoot, MountsMediaAndStatistics) {
  // Of these five mounts, only / and the volume with a space in its name are expected in Disks.
  // \040 is the mount table's escape for a space.
  Write("/proc/mounts",
        "/dev/sda1 / ext4 rw,relatime 0 0\n"
        "/dev/sdb1 /Volumes/My\\040Disk ext4 rw 0 0\n"
        "/dev/sdc1 /Volumes/Archive ext4 ro 0 0\n"
        "srv:/x /Volumes/Net nfs4 rw 0 0\n"
        "tmpfs /tmp tmpfs rw 0 0\n");
  fs::create_directories(root_ + "/Volumes/My Disk");
  fs::create_directories(root_ + "/Volumes/Net");
  Write("/sys/class/block/sda/queue/rotational", "0\n");
  // sda1 is a symlink into sda's folder, so its media is expected from the parent disk's
  // rotational flag. sdb1 has its own queue.
  fs::create_directories(root_ + "/sys/class/block/sda/sda1");
  fs::create_directory_symlink(root_ + "/sys/class/block/sda/sda1", root_ + "/sys/class/block/sda1");
  Write("/sys/class/block/sdb1/queue/rotational", "1\n");
  const proto::Profile p = Collect(SystemSource(root_), "");
  ASSERT_EQ(p.Disks.size(), 2u);
  EXPECT_EQ(p.Disks[0].Mount, "/");
  EXPECT_EQ(p.Disks[0].Media, "SSD");
  EXPECT_GT(p.Disks[0].Size, 0u);
  ASSERT_TRUE(p.Disks[0].Free);
  EXPECT_LE(*p.Disks[0].Free, p.Disks[0].Size);
  EXPECT_EQ(p.Disks[1].Mount, "/Volumes/My Disk");
  EXPECT_EQ(p.Disks[1].Media, "HDD");
  // A name carrying path parts gives 0, unknown.
  EXPECT_EQ(DiskMediaAt(root_, "../sda"), 0);
}

TEST_F(FakeRoot, PrimaryNetworkFromRoutes) {
  // Two IPv4 default routes: eth0, with metric 100, is expected over eth1, with 600, though eth0
  // comes second.
  Write("/proc/net/route",
        "Iface\tDestination\tGateway "
        "\tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth1\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  // The IPv6 default route's next hop is link-local, so the router is expected with its %eth0
  // zone.
  Write("/proc/net/ipv6_route",
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "fe800000000000000000000000000001 00000400 00000001 00000000 00000003    "
        " eth0\n");
  kiv_primary_net p{};
  ASSERT_TRUE(PrimaryNetworkAt(root_, &p));
  EXPECT_STREQ(p.iface, "eth0");
  EXPECT_STREQ(p.router4, "192.0.2.1");
  EXPECT_STREQ(p.router6, "fe80::1%eth0");
  // Without IPv4 the IPv6 default route names the interface.
  Write("/proc/net/route", "Iface\tDestination\n");
  ASSERT_TRUE(PrimaryNetworkAt(root_, &p));
  EXPECT_STREQ(p.iface, "eth0");
  EXPECT_STREQ(p.router4, "");
  // With neither table naming a default route, there is no primary network.
  Write("/proc/net/ipv6_route", "");
  EXPECT_FALSE(PrimaryNetworkAt(root_, &p));
}

TEST_F(FakeRoot, In6FlagsSpeedGPUAndBattery) {
  // Each row pairs a proc flag value with the bits In6FlagsAt must give, as checked below. 80
  // gives 0; 01 gives temporary 0x80; 840 gives tentative 0x2 plus secured 0x400; 20 gives
  // deprecated 0x10.
  Write("/proc/net/if_inet6",
        "20010db8000000000000000000000001 02 40 00 80     eth0\n"
        "20010db8000000000000000000000002 02 40 00 01     eth0\n"
        "20010db8000000000000000000000003 02 40 00 840     eth0\n"
        "20010db8000000000000000000000004 02 40 00 20     eth0\n");
  uint8_t a[16];
  inet_pton(AF_INET6, "2001:db8::1", a);
  EXPECT_EQ(In6FlagsAt(root_, "eth0", a), 0);
  EXPECT_EQ(In6FlagsAt(root_, "eth1", a), -1);
  inet_pton(AF_INET6, "2001:db8::2", a);
  EXPECT_EQ(In6FlagsAt(root_, "eth0", a), 0x80);
  inet_pton(AF_INET6, "2001:db8::3", a);
  EXPECT_EQ(In6FlagsAt(root_, "eth0", a), 0x402);
  inet_pton(AF_INET6, "2001:db8::4", a);
  EXPECT_EQ(In6FlagsAt(root_, "eth0", a), 0x10);

  Write("/sys/class/net/eth0/speed", "1000\n");
  // An unknown speed reads -1 and becomes 0. 1000 Mb/s becomes 10^9 bits per second.
  Write("/sys/class/net/eth1/speed", "-1\n");
  EXPECT_EQ(LinkSpeedAt(root_, "eth0"), 1000000000u);
  EXPECT_EQ(LinkSpeedAt(root_, "eth1"), 0u);

  Write("/sys/class/drm/card0/device/vendor", "0x1af4\n");
  Write("/sys/class/drm/card0/device/device", "0x1050\n");
  // A connector entry beside card0 must not count as a second GPU.
  Write("/sys/class/drm/card0-HDMI-A-1/status", "connected\n");
  kiv_gpu gpus[16];
  ASSERT_EQ(GPUsAt(root_, gpus, 16), 1);
  // The expected name is built from the vendor and device ids as written.
  EXPECT_STREQ(gpus[0].name, "PCI 0x1af4:0x1050");

  int percent = -1;
  int onAC = -1;
  EXPECT_EQ(BatteryAt(root_, &percent, &onAC), 0);
  Write("/sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
  Write("/sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
  Write("/sys/class/power_supply/hidpp_battery_0/capacity", "5\n");
  // A battery with scope Device belongs to a peripheral and is not taken as the internal battery.
  EXPECT_EQ(BatteryAt(root_, &percent, &onAC), 0);
  Write("/sys/class/power_supply/BAT0/type", "Battery\n");
  Write("/sys/class/power_supply/BAT0/capacity", "64\n");
  Write("/sys/class/power_supply/AC/type", "Mains\n");
  Write("/sys/class/power_supply/AC/online", "1\n");
  // BAT0 has no scope file and counts as internal. The online Mains supply sets onAC.
  ASSERT_EQ(BatteryAt(root_, &percent, &onAC), 1);
  EXPECT_EQ(percent, 64);
  EXPECT_EQ(onAC, 1);
}

TEST(NativeDisplays, RotatedDisplayKeepsScale) {
  sim::Config config = sim::DefaultConfig();
  config.Displays = {sim::Display{}, sim::Display{}};
  // 3024 pixels over 1512 points is scale 200.
  config.Displays[0] = {1, 0, 0, 1512, 982, 2, 3024, 1964, 0, 120, true};
  config.Displays[1] = {2, 1512, 0, 1920, 1080, 1, 1920, 1080, 0, 60, false};
  sim::State::Get().Reset(config);
  // After a quarter turn, display 2's reported width and height are expected to swap while its
  // scale stays 100.
  ASSERT_FALSE(sim::State::Get().displays().Rotate(2, 90));
  kiv_display d[16];
  ASSERT_EQ(kiv_displays(d, 16), 2);
  EXPECT_EQ(d[0].width, 3024u);
  EXPECT_EQ(d[0].scale, 200u);
  EXPECT_EQ(d[0].refresh, 120u);
  EXPECT_EQ(d[0].primary, 1);
  EXPECT_EQ(d[1].width, 1080u);
  EXPECT_EQ(d[1].height, 1920u);
  EXPECT_EQ(d[1].scale, 100u);
  EXPECT_EQ(d[1].primary, 0);
  EXPECT_EQ(kiv_displays(d, 1), 1);
  // Reset restores the default state, so other tests do not see these displays.
  sim::State::Get().Reset();
}

// The kernel's whole flags of every IPv6 address agree with the 8 bits
// proc/net/if_inet6 shows, and an address the interface lacks is -1.
TEST(NativeIn6Flags, NetlinkAgreesWithProc) {
  std::ifstream in("/proc/net/if_inet6");
  int seen = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string hex, index, prefix, scope, flags, name;
    fields >> hex >> index >> prefix >> scope >> flags >> name;
    uint8_t addr[16];
    for (int i = 0; i < 16; ++i) {
      // The proc file writes the address as 32 hex digits, two per byte.
      addr[i] = static_cast<uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    }
    // Only the low byte of the whole answer can be compared with this value.
    const int low = TranslateIn6Flags(static_cast<uint32_t>(std::stoul(flags, nullptr, 16)));
    const int whole = kiv_in6_flags(name.c_str(), addr);
    ASSERT_GE(whole, 0) << line;
    EXPECT_EQ(whole & 0xff, low) << line;
    ++seen;
  }
  // A machine with no IPv6 address skips the test rather than passing it on nothing.
  if (seen == 0) GTEST_SKIP() << "no IPv6 addresses here";
  uint8_t doc[16];
  inet_pton(AF_INET6, "2001:db8::dead", doc);
  EXPECT_EQ(kiv_in6_flags("lo", doc), -1);
  EXPECT_EQ(kiv_in6_flags("no-such-iface0", doc), -1);
  // A name longer than the 15 bytes IFNAMSIZ allows must give -1.
  EXPECT_EQ(kiv_in6_flags("a-name-longer-than-15", doc), -1);
}

// The real collection on this machine: it passes the bounds and goes to a
// viewer in either schema.
TEST(SystemCollect, PlausibleProfile) {
  const proto::Profile p = Collect("test-1");
  // Validate returns an error value, which is empty when the profile is within bounds.
  ASSERT_FALSE(p.Validate()) << p.Validate().Text() << " " << p.JSON();
  EXPECT_EQ(p.OS, "macOS");
  EXPECT_EQ(p.Manufacturer, "Apple");
  EXPECT_EQ(p.OSVersion, ReadOSRelease("").ProductVersion);
  EXPECT_FALSE(p.OSVersion.empty());
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(p.OSBuild, u.release);
  EXPECT_GT(p.LastBoot, 1000000000);
  EXPECT_LE(p.LastBoot, std::time(nullptr));
  EXPECT_GE(p.Cores, 1u);
  EXPECT_GT(p.RAM, 64u << 20);
  EXPECT_EQ(p.AgentVersion, "test-1");
  ASSERT_FALSE(p.Disks.empty());
  EXPECT_EQ(p.Disks[0].Mount, "/");
  EXPECT_GT(p.Disks[0].Size, 0u);
  EXPECT_GE(p.Displays.size(), 1u);
  const std::optional<uint32_t> owner = ReadConsoleOwner("");
  // Without a console user, or with root there, User must be empty. Other owners are not checked.
  if (!owner || *owner == 0) {
    EXPECT_EQ(p.User, "");
  }
  // With a default route the main network is there, and its addresses are
  // in the order viewers expect: IPv4 first.
  kiv_primary_net primary{};
  if (kiv_primary_network(&primary) != 0) {
    ASSERT_EQ(p.Networks.size(), 1u);
    const std::vector<std::string>& ips = p.Networks[0].IPs;
    // IPv4 addresses, those without a colon, must all come before the IPv6 ones.
    EXPECT_TRUE(std::is_partitioned(ips.begin(), ips.end(),
                                    [](const std::string& ip) { return ip.find(':') == std::string::npos; }));
  }
  for (uint8_t schema : {0, 2}) {
    base::Result<std::vector<uint8_t>> payload = proto::EncodePayload(proto::SystemProfile{p, schema});
    ASSERT_TRUE(payload.ok()) << payload.error().Text();
    base::Result<proto::SystemProfile> back = proto::SystemProfile::Decode(proto::Bytes::From(*payload));
    ASSERT_TRUE(back.ok()) << back.error().Text();
    // Schema 0 carries only what Schema1 keeps, so that round trip is compared with Schema1's
    // result.
    EXPECT_EQ(back->Profile, schema == 2 ? p : p.Schema1());
  }
}

}  // namespace
}  // namespace kiv::profile
