// libFuzzer target: home-agent.json, the saved membership the agent loads at
// start, read from a real file as the agent reads it. A crash, a sanitizer
// report, or an identity loaded whose certificate is not the agent's own
// key is a finding.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "homegroup/group_file.h"
#include "homegroup/membership.h"
#include "net/crypto.h"
#include "net/fuzz/seeds.h"

namespace {

// The agent's identity, the same in every process so that seeds made in one
// match the identity of the next: a fixed test key, never used elsewhere.
const kiv::net::TlsCertificate& AgentIdentity() {
  static const kiv::net::TlsCertificate identity = [] {
    const std::string hex =
        "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420c1c743820bf25046b14d966e72"
        "0f2962adeb2ed47b2b53e9fa140f7e52ea0fc1a14403420004c9f8a5e2dc9a584c2b6ea08ea19b913df686546eb89bedc3"
        "aefcdcb465c1c034148021c965d5e0c2e99776e7fe4c3cfe55153cf9aaf321a7a771ab220c49cf45";
    kiv::net::Bytes der;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) der.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    kiv::net::CertOptions options;
    options.commonName = "agent";
    options.key = kiv::net::PrivateKey::FromPkcs8Der(der).value();
    return kiv::net::SelfSigned(options).value();
  }();
  return identity;
}

std::string Saved(std::span<const uint8_t> root, std::span<const uint8_t> leaf) {
  return R"({"RootDER":")" + kiv::net::Base64Encode(root) + R"(","LeafDER":")" + kiv::net::Base64Encode(leaf) +
         R"("})";
}

// Memberships as home-join saves them, and the variations of the tests.
kiv::net::fuzz::Seeds MakeSeeds() {
  kiv::net::TestCa ca = kiv::net::TestCa::Root("home").value();
  kiv::net::CertOptions leaf;
  leaf.commonName = "agent";
  leaf.extKeyUsage = {std::string(kiv::net::kOidServerAuth)};
  leaf.key = AgentIdentity().key;
  const kiv::net::Bytes leafDer = ca.Issue(leaf).value().Leaf().Der();
  const kiv::net::Bytes strangerDer = ca.Issue({}).value().Leaf().Der();
  return {
      {"membership", Saved(ca.cert.Der(), leafDer)},
      {"cased_members", R"({"leafder":")" + kiv::net::Base64Encode(leafDer) + R"(","ROOTDER":")" +
                            kiv::net::Base64Encode(ca.cert.Der()) + R"("})"},
      {"other_key", Saved(ca.cert.Der(), strangerDer)},
      {"leaf_as_root", Saved(leafDer, leafDer)},
      {"empty", "{}"},
  };
}

std::string& Dir() {
  static std::string dir = [] {
    std::string pattern = "/tmp/kiv-membership-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::net::fuzz::WriteSeedsWhenAsked(MakeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Dir() + "/" + std::string(kiv::homegroup::kMembershipFile);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
  auto identity = kiv::homegroup::Load(Dir(), kiv::homegroup::kMembershipFile, kiv::net::kOidServerAuth,
                                       std::chrono::system_clock::now(), AgentIdentity());
  if (identity.ok() && *identity &&
      (*identity)->Certificate().Leaf().SpkiDer() != AgentIdentity().Leaf().SpkiDer()) {
    std::abort();
  }
  return 0;
}
