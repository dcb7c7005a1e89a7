// libFuzzer target: the home group's certificate checks. The input is DER
// pieces, each after a two-byte length: a root, then a leaf. The root goes
// through ParseRoot; the leaf through Verify under it, for client and for
// server authentication. A crash, a sanitizer report, or a root accepted
// that is no CA is a finding.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "homegroup/trust.h"
#include "net/fuzz/seeds.h"

namespace {

using kiv::net::fuzz::Leaf;
using kiv::net::fuzz::Pieces;
using kiv::net::fuzz::Text;

kiv::net::fuzz::Seeds MakeSeeds() {
  kiv::net::TestCa ca = kiv::net::TestCa::Root("home").value();
  const std::string root = Text(ca.cert.Der());
  auto leaf = [&](std::string_view usage) { return Text(ca.Issue(Leaf("member", usage)).value().Leaf().Der()); };
  kiv::net::CertOptions p384;
  p384.commonName = "p384";
  p384.isCA = true;
  p384.keyUsage = kiv::net::kKeyUsageCertSign;
  p384.p384 = true;
  return {
      {"client", Pieces({root, leaf(kiv::net::kOidClientAuth)})},
      {"server", Pieces({root, leaf(kiv::net::kOidServerAuth)})},
      {"root_as_leaf", Pieces({root, root})},
      {"p384_root", Pieces({Text(kiv::net::SelfSigned(p384).value().Leaf().Der()), leaf(kiv::net::kOidClientAuth)})},
      {"stranger", Pieces({Text(kiv::net::TestCa::Root("other").value().cert.Der()), leaf(kiv::net::kOidClientAuth)})},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::net::fuzz::WriteSeedsWhenAsked(MakeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  std::span<const uint8_t> rootDer, leafDer;
  if (!kiv::net::fuzz::NextPiece(input, rootDer)) return 0;
  const auto now = std::chrono::system_clock::now();
  auto root = kiv::homegroup::ParseRoot(rootDer, now);
  if (root.ok() && !(*root && root->IsCA())) std::abort();
  if (!root.ok() || !kiv::net::fuzz::NextPiece(input, leafDer)) return 0;
  auto leaf = kiv::net::Certificate::FromDer(leafDer);
  if (!leaf.ok() || !*leaf) return 0;
  kiv::net::CertPool roots;
  roots.Add(*root);
  for (std::string_view usage : {kiv::net::kOidClientAuth, kiv::net::kOidServerAuth}) {
    if (!kiv::homegroup::Verify(*leaf, roots, usage, now) && leaf->IsCA()) std::abort();
  }
  return 0;
}
