/*
 * Tests Bound's text rule case by case, Bounded's limits on every field and its idempotence, and
 * WriteJSON's full key set and escaping. It also tests SystemFromProfile's formatting and its
 * choice of system disk. DiskAt builds a disk with a mount and an optional free size.
 */
#include "relay/system_info.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kiv::relay {
namespace {

// Cases cover a plain cut, a two-byte character straddling the limit, dropped control bytes,
// invalid and U+FFFD bytes, and a four-byte character that fits only at limit 4.
TEST(BoundTest, TextRule) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {std::string(65, 'a'), 64, std::string(64, 'a')},
      // The 64th and 65th bytes form one character: it does not fit whole.
      {std::string(63, 'a') + "\xc3\xa9" + "b", 64, std::string(63, 'a')},
      {std::string("ann\nlee\r\0x\0y", 12), 64, "annleexy"},
      // An invalid byte counts as U+FFFD and is dropped, like U+FFFD itself.
      {"a\xff"
       "b\xef\xbf\xbd"
       "c\xe2\x82",
       64, "abc"},
      // The cut stops at the first character that does not fit; a shorter
      // one after it is not taken.
      {"ab\xe2\x82\xac"
       "c",
       3, "ab"},
      {"\xf0\x9f\x98\x80", 3, ""},
      {"\xf0\x9f\x98\x80", 4, "\xf0\x9f\x98\x80"},
      {"", 10, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Bound(c.in, c.limit), c.want) << c.in;
}

TEST(SystemInfoTest, BoundedCutsEveryField) {
  SystemInfo s;
  s.OS = std::string(100, 'o');
  s.OSVersion = std::string(200, 'v');
  s.Model = std::string(300, 'm');
  s.CPU = std::string(300, 'c');
  s.RAMBytes = ~uint64_t{0};
  s.FreeDiskBytes = kMaxReportedBytes + 1;
  s.KivID = std::string(200, 'k');
  s.AgentVersion = std::string(100, 'a');
  // The newline is dropped, so the 256 bytes are ann followed by 253 of the u's.
  s.LoggedInUser = "ann\n" + std::string(300, 'u');
  SystemInfo b = s.Bounded();
  EXPECT_EQ(b.OS.size(), 64u);
  EXPECT_EQ(b.OSVersion.size(), 128u);
  EXPECT_EQ(b.Model.size(), 256u);
  EXPECT_EQ(b.CPU.size(), 256u);
  EXPECT_EQ(b.RAMBytes, kMaxReportedBytes);
  EXPECT_EQ(b.FreeDiskBytes, kMaxReportedBytes);
  EXPECT_EQ(b.KivID.size(), 128u);
  EXPECT_EQ(b.AgentVersion.size(), 64u);
  EXPECT_EQ(b.LoggedInUser, "ann" + std::string(253, 'u'));
  // Bounded applied to its own output changes nothing.
  EXPECT_EQ(b.Bounded(), b);
}

TEST(SystemInfoTest, JsonCarriesEveryKey) {
  SystemInfo s;
  s.OS = "macOS";
  s.RAMBytes = 17179869184;
  s.LoggedInUser = "<ann>";
  base::json::Writer w;
  s.WriteJSON(w);
  EXPECT_EQ(w.str(),
            "{\"os\":\"macOS\",\"os_version\":\"\",\"model\":\"\",\"cpu\":\"\",\"ram_bytes\":17179869184,"
            "\"free_disk_bytes\":0,\"kiv_id\":\"\",\"agent_version\":\"\",\"logged_in_user\":\"\\u003cann\\u003e\"}");
}

}  // namespace
}  // namespace kiv::relay

namespace kiv::relay {
namespace {

// Free stays empty when free is nullopt, which marks the disk's free space as unknown.
proto::Disk DiskAt(std::string mount, std::optional<uint64_t> free) {
  proto::Disk d;
  d.Mount = std::move(mount);
  d.Free = free;
  return d;
}

TEST(SystemFromProfileTest, Fields) {
  proto::Profile p;
  p.OS = "macOS";
  p.OSVersion = "14.5";
  p.OSBuild = "23F79";
  p.Manufacturer = "Apple";
  p.Model = "Mac14,2";
  p.CPU = "Apple M2";
  p.RAM = 8589934592;
  p.AgentVersion = "1.2.3";
  // Bound drops the newline in User, giving annlee.
  p.User = "ann\nlee";
  SystemInfo s = SystemFromProfile("kiv-123", p);
  EXPECT_EQ(s.OS, "macOS");
  // Version and build join as version, a space, then the build in parentheses.
  EXPECT_EQ(s.OSVersion, "14.5 (23F79)");
  EXPECT_EQ(s.Model, "Apple Mac14,2");
  EXPECT_EQ(s.CPU, "Apple M2");
  EXPECT_EQ(s.RAMBytes, 8589934592u);
  // There are no disks, so the free space is 0.
  EXPECT_EQ(s.FreeDiskBytes, 0u);
  EXPECT_EQ(s.KivID, "kiv-123");
  EXPECT_EQ(s.AgentVersion, "1.2.3");
  EXPECT_EQ(s.LoggedInUser, "annlee");
}

TEST(SystemFromProfileTest, VersionAndModel) {
  struct Case {
    std::string version, build, maker, model;
    std::string wantVersion, wantModel;
  } cases[] = {
      {"14.5", "", "Apple", "Mac14,2", "14.5", "Apple Mac14,2"},
      {"", "23F79", "", "Mac14,2", "(23F79)", "Mac14,2"},
      {"", "", "Apple", "", "", "Apple"},
      {"", "", " ", "\tiMac ", "", "iMac"},
  };
  // With no version the build stands alone in parentheses, and the model is trimmed so that an
  // empty or blank maker adds no space.
  for (const Case& c : cases) {
    proto::Profile p;
    p.OSVersion = c.version;
    p.OSBuild = c.build;
    p.Manufacturer = c.maker;
    p.Model = c.model;
    SystemInfo s = SystemFromProfile("", p);
    EXPECT_EQ(s.OSVersion, c.wantVersion);
    EXPECT_EQ(s.Model, c.wantModel);
  }
}

TEST(SystemFromProfileTest, SystemDisk) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    const char* what;
    std::vector<proto::Disk> disks;
    uint64_t want;
  } cases[] = {
      {"none", {}, 0},
      {"first disk", {DiskAt("/Volumes/Data", 5 * kGiB), DiskAt("/Volumes/USB", 9 * kGiB)}, 5 * kGiB},
      {"later root wins", {DiskAt("/Volumes/Data", 5 * kGiB), DiskAt("/", 7 * kGiB)}, 7 * kGiB},
      {"first unknown, no root", {DiskAt("/", std::nullopt), DiskAt("/Volumes/USB", 9 * kGiB)}, 0},
      {"root of unknown space skipped", {DiskAt("/Volumes/Data", 5 * kGiB), DiskAt("/", std::nullopt)}, 5 * kGiB},
      {"last counting disk", {DiskAt("/", 1 * kGiB), DiskAt("c:\\", 2 * kGiB), DiskAt("/", 3 * kGiB)}, 3 * kGiB},
      {"drive letter any case", {DiskAt("/x", 1 * kGiB), DiskAt("c:\\", 2 * kGiB)}, 2 * kGiB},
      {"not a drive root", {DiskAt("/x", 1 * kGiB), DiskAt("C:\\Users", 2 * kGiB), DiskAt("//", 4 * kGiB)}, 1 * kGiB},
      {"known zero counts", {DiskAt("/x", 1 * kGiB), DiskAt("/", 0)}, 0},
      {"rounded down", {DiskAt("/", 10 * kGiB + 7 * kGiB / 10)}, 10 * kGiB},
      {"capped", {DiskAt("/", ~uint64_t{0})}, kMaxReportedBytes},
  };
  // In order: the first disk counts whatever its mount; a later / replaces it; a first disk
  // without Free counts for nothing; C:\Users and // are not system mounts; a known 0 replaces 1
  // GiB; 10.7 GiB rounds down to 10; and ~0 rounds down, then caps to 2^60.
  for (const Case& c : cases) {
    proto::Profile p;
    p.Disks = c.disks;
    EXPECT_EQ(SystemFromProfile("", p).FreeDiskBytes, c.want) << c.what;
  }
}

TEST(SystemFromProfileTest, Bounded) {
  proto::Profile p;
  p.OS = std::string(65, 'o');
  p.Model = std::string(300, 'm');
  p.RAM = ~uint64_t{0};
  // The 129-byte Kiv ID is cut to 128 and the all-ones RAM is capped, which shows
  // SystemFromProfile returns the bounded summary.
  SystemInfo s = SystemFromProfile(std::string(129, 'k'), p);
  EXPECT_EQ(s.OS.size(), 64u);
  EXPECT_EQ(s.Model.size(), 256u);
  EXPECT_EQ(s.KivID.size(), 128u);
  EXPECT_EQ(s.RAMBytes, kMaxReportedBytes);
}

}  // namespace
}  // namespace kiv::relay
