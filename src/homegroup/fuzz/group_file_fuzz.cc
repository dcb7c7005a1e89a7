// libFuzzer target: the content of a home group file, as a person hands it
// to home-join. A crash, a sanitizer report, or a group accepted whose root
// is no CA or whose key is missing is a finding.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "homegroup/group_file.h"
#include "net/crypto.h"
#include "net/fuzz/seeds.h"

namespace {

// The home_group value as the group's administrator writes it.
std::string GroupValue(const kiv::net::TestCa& ca, int version = 1) {
  kiv::base::json::Writer writer;
  writer.BeginObject()
      .Member("Version", version)
      .Member("RootDER", kiv::net::Base64Encode(ca.cert.Der()))
      .Member("KeyDER", kiv::net::Base64Encode(ca.key.Pkcs8Der()))
      .EndObject();
  return kiv::net::Base64Encode(kiv::net::AsBytes(writer.str()));
}

kiv::net::fuzz::Seeds MakeSeeds() {
  kiv::net::TestCa ca = kiv::net::TestCa::Root("home").value();
  kiv::net::TestCa other = kiv::net::TestCa::Root("other").value();
  const std::string value = GroupValue(ca);
  return {
      {"file", "[kiv-remote]\nhome_group = " + value + "\n"},
      {"crlf_comments", "; admin\r\n# notes\r\n[other]\r\nx = 1\r\n[kiv-remote]\r\nhome_group=" + value + "\r\n"},
      {"version_2", "[kiv-remote]\nhome_group = " + GroupValue(ca, 2) + "\n"},
      {"foreign_key", "[kiv-remote]\nhome_group = " +
                          kiv::net::Base64Encode(kiv::net::AsBytes(
                              R"({"Version":1,"RootDER":")" + kiv::net::Base64Encode(ca.cert.Der()) +
                              R"(","KeyDER":")" + kiv::net::Base64Encode(other.key.Pkcs8Der()) + R"("})")) +
                          "\n"},
      {"twice", "[kiv-remote]\nhome_group = " + value + "\nhome_group = " + GroupValue(other) + "\n"},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::net::fuzz::WriteSeedsWhenAsked(MakeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto group = kiv::homegroup::ParseGroupFile(std::string_view(reinterpret_cast<const char*>(data), size),
                                              std::chrono::system_clock::now());
  if (group.ok() && !(group->root && group->root.IsCA() && group->key)) std::abort();
  return 0;
}
