#ifndef KIV_HOMEGROUP_TEST_GROUP_H_
#define KIV_HOMEGROUP_TEST_GROUP_H_

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/json.h"
#include "net/crypto.h"
#include "net/test_certs.h"
#include "net/x509.h"

namespace kiv::homegroup::testing {

// The home_group value for a root and key: base64 of the group object.
inline std::string GroupValue(const net::Certificate& root, const net::PrivateKey& key, int version = 1) {
  base::json::Writer writer;
  writer.BeginObject()
      .Member("Version", version)
      .Member("RootDER", net::Base64Encode(root.Der()))
      .Member("KeyDER", net::Base64Encode(key.Pkcs8Der()))
      .EndObject();
  return net::Base64Encode(net::AsBytes(writer.str()));
}

// A home group file as the group's administrator hands it out.
inline std::string GroupFile(const net::TestCa& ca) {
  return "[kiv-remote]\nhome_group = " + GroupValue(ca.cert, ca.key) + "\n";
}

// A fresh folder that stands in for $HOME while a test runs; HOME points
// at it and is restored afterwards.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = ::getenv("HOME")) oldHome = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-homegroup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    dir = home + "/Library/Application Support/KivRemote";
  }
  void TearDown() override {
    if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
    std::filesystem::remove_all(home);
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string Put(const std::string& name, const std::string& text) const {
    const std::string path = home + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::optional<std::string> oldHome;
  std::string home;
  std::string dir;
};

}  // namespace kiv::homegroup::testing

#endif  // KIV_HOMEGROUP_TEST_GROUP_H_
