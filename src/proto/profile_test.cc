#include "proto/profile.h"

#include <functional>

#include <gtest/gtest.h>

#include "proto/message.h"
#include "proto/test_bytes.h"

namespace kiv::proto {
namespace {

using testing::B;

Profile Base() {
  Profile p;
  p.OS = "macOS";
  p.Model = "Mac14,2";
  p.Disks = {Disk{"/", 100, 50, "SSD"}};
  p.Networks = {Network{{"10.0.0.2"}, "02:00:00:00:00:01", "Ethernet", 1000000000, {"10.0.0.1"}, ""}};
  p.GPUs = {GPU{"Apple M2", ""}};
  p.Displays = {Display{1440, 900, 200, 60, true}};
  p.Power = Power{100, true};
  return p;
}

Profile With(std::function<void(Profile&)> change) {
  Profile p = Base();
  change(p);
  return p;
}

TEST(ProfileTest, Validate) {
  struct Case {
    const char* name;
    Profile profile;
    std::string error;
  };
  const Case cases[] = {
      {"base", Base(), ""},
      {"32 disks", With([](Profile& p) { p.Disks.assign(32, Disk{"/", 0, {}, ""}); }), ""},
      {"33 disks", With([](Profile& p) { p.Disks.assign(33, Disk{"/", 0, {}, ""}); }),
       "invalid profile bounds"},
      {"boot -1", With([](Profile& p) { p.LastBoot = -1; }), "invalid profile bounds"},
      {"boot year 10000", With([](Profile& p) { p.LastBoot = 253402300800; }), "invalid profile bounds"},
      {"cores", With([](Profile& p) { p.Cores = 65537; }), "invalid profile bounds"},
      {"power 101", With([](Profile& p) { p.Power = Power{101, false}; }), "invalid profile power"},
      {"gpu unnamed", With([](Profile& p) { p.GPUs.push_back(GPU{}); }), "invalid profile GPU"},
      {"display 0", With([](Profile& p) { p.Displays[0].Width = 0; }), "invalid profile display"},
      {"display scale", With([](Profile& p) { p.Displays[0].Scale = 1001; }), "invalid profile display"},
      {"free over size", With([](Profile& p) { p.Disks = {Disk{"/", 100, 101, ""}}; }),
       "invalid profile disk"},
      {"free with size 0", With([](Profile& p) { p.Disks = {Disk{"/", 0, 101, ""}}; }), ""},
      {"media NVMe", With([](Profile& p) { p.Disks[0].Media = "NVMe"; }), "invalid profile disk"},
      {"mount empty", With([](Profile& p) { p.Disks[0].Mount = ""; }), "invalid profile disk"},
      {"zoned gateway", With([](Profile& p) { p.Networks[0].Gateways = {"fe80::1%en0"}; }), ""},
      {"gateway name", With([](Profile& p) { p.Networks[0].Gateways = {"router"}; }),
       "invalid profile gateway"},
      {"9 gateways", With([](Profile& p) { p.Networks[0].Gateways.assign(9, "10.0.0.1"); }),
       "too many profile gateways"},
      {"65 addresses", With([](Profile& p) { p.Networks[0].IPs.assign(65, "10.0.0.1"); }),
       "too many profile addresses"},
      {"mac xyz", With([](Profile& p) { p.Networks[0].MAC = "xyz"; }), "invalid profile MAC"},
      {"mac hyphens", With([](Profile& p) { p.Networks[0].MAC = "02-00-00-00-00-01"; }), ""},
      {"mac dots", With([](Profile& p) { p.Networks[0].MAC = "0200.0000.0001"; }), ""},
      {"mac 8 bytes", With([](Profile& p) { p.Networks[0].MAC = "02:00:00:00:00:00:00:01"; }), ""},
      {"mac 7 bytes", With([](Profile& p) { p.Networks[0].MAC = "02:00:00:00:00:00:01"; }),
       "invalid profile MAC"},
      {"mac mixed", With([](Profile& p) { p.Networks[0].MAC = "02:00-00:00:00:01"; }),
       "invalid profile MAC"},
      {"ip", With([](Profile& p) { p.Networks[0].IPs = {"10.0.0.256"}; }), "invalid profile IP"},
      {"ipv6", With([](Profile& p) { p.Networks[0].IPs = {"2001:db8::2", "::ffff:10.0.0.1"}; }), ""},
      {"model 256", With([](Profile& p) { p.Model = std::string(256, 'm'); }), ""},
      {"model 257", With([](Profile& p) { p.Model = std::string(257, 'm'); }), "invalid profile text"},
      {"model tab", With([](Profile& p) { p.Model = "Mac\t14"; }), "invalid profile text"},
      {"wifi bad utf8", With([](Profile& p) { p.Networks[0].WiFi = "\xFF"; }), "invalid profile text"},
      {"too large", With([](Profile& p) {
         p.Networks.assign(64, Network{std::vector<std::string>(64, "2001:db8::1234:5678"), "", "", 0, {}, ""});
       }), "profile too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.profile.Validate().Text(), c.error) << c.name;
}

TEST(ProfileTest, TextNormalises) {
  EXPECT_EQ(Profile::Text("  Mac\t14\xFF,2\n "), "Mac 14,2");
  EXPECT_EQ(Profile::Text(std::string(300, 'a')), std::string(256, 'a'));
  EXPECT_EQ(Profile::Text("\xC2\x85x\xC2\xA0"), "x");
  const std::string cut = Profile::Text(std::string(300, 'a') + "\t");
  EXPECT_EQ(cut.size(), 256u);
}

TEST(ProfileTest, SchemaOneIsReduced) {
  const Profile full = Base();
  auto payload = EncodePayload(SystemProfile{full, 0});
  ASSERT_TRUE(payload.ok()) << payload.error().Text();
  EXPECT_EQ((*payload)[0], 1);
  const std::string json(payload->begin() + 1, payload->end());
  EXPECT_EQ(json,
            R"({"os":"macOS","model":"Mac14,2","disks":[{"mount":"/","size":100,"free":50}],)"
            R"("networks":[{"ips":["10.0.0.2"],"mac":"02:00:00:00:00:01"}]})");
  auto back = SystemProfile::Decode(Bytes::From(*payload));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Schema, 1);
  EXPECT_EQ(back->Profile, full.Schema1());
  EXPECT_EQ(full, Base());  // the original keeps its lists

  auto two = EncodePayload(SystemProfile{full, 2});
  ASSERT_TRUE(two.ok());
  auto whole = SystemProfile::Decode(Bytes::From(*two));
  ASSERT_TRUE(whole.ok()) << whole.error().Text();
  EXPECT_EQ(whole->Profile, full);
  EXPECT_EQ(EncodePayload(SystemProfile{full, 3}).error().Text(),
            "proto: invalid system profile schema");
  EXPECT_EQ(EncodePayload(SystemProfile{With([](Profile& p) { p.Cores = 70000; }), 2}).error().Text(),
            "invalid profile bounds");
}

TEST(ProfileTest, ReadRefusals) {
  struct Case {
    const char* name;
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {"schema 1 gpus", "\x01{\"gpus\":[{\"name\":\"x\"}]}", "json: unknown field \"gpus\""},
      {"schema 1 media", "\x01{\"disks\":[{\"mount\":\"/\",\"media\":\"SSD\"}]}",
       "json: unknown field \"media\""},
      {"schema 1 network name", "\x01{\"networks\":[{\"name\":\"x\"}]}", "json: unknown field \"name\""},
      {"schema 2 unknown", "\x02{\"battery\":1}", "json: unknown field \"battery\""},
      {"schema 2 unknown in power", "\x02{\"power\":{\"percent\":5,\"cycles\":3}}",
       "json: unknown field \"cycles\""},
      {"trailing", "\x02{}{}", "proto: trailing system profile data"},
      {"trailing space", "\x02{} \n", ""},
      {"two bytes", "\x02{", "proto: invalid system profile schema"},
      {"schema 3", "\x03{}", "proto: invalid system profile schema"},
      {"schema 0", std::string("\0{}", 3), "proto: invalid system profile schema"},
      {"bad utf8", "\x02{\"os\":\"\xFF\"}", "proto: invalid system profile schema"},
      {"bounds", "\x02{\"cores\":65537}", "invalid profile bounds"},
      {"case", "\x02{\"OS\":\"macOS\",\"Power\":{\"Percent\":5}}", ""},
      {"free zero kept", "\x02{\"disks\":[{\"mount\":\"/\",\"size\":9,\"free\":0}]}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodePayload(MsgType::SystemProfile, B(c.payload));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  auto kept = SystemProfile::Decode(B("\x02{\"disks\":[{\"mount\":\"/\",\"size\":9,\"free\":0}]}"));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->Profile.Disks[0].Free, std::optional<uint64_t>(0));
  EXPECT_EQ(kept->Profile.JSON(), R"({"disks":[{"mount":"/","size":9,"free":0}]})");
}

}  // namespace
}  // namespace kiv::proto
