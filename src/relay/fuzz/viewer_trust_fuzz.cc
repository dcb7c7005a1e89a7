// libFuzzer target: the checks of a viewer's certificate against a relay
// group's CAs, and the certificate reader beneath them. The input is DER
// pieces, each after a two-byte length: the viewer's certificate, then the
// CAs. Every member of the group is trusted, so the checks go as deep as the
// certificates allow. A crash, a sanitizer report, or a viewer accepted with
// an e-mail that is not the canonical one of its certificate is a finding.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/fuzz/seeds.h"
#include "relay/emails.h"
#include "relay/viewer_trust.h"

namespace {

using kiv::net::fuzz::Leaf;
using kiv::net::fuzz::Pieces;
using kiv::net::fuzz::Text;

kiv::net::fuzz::Seeds MakeSeeds() {
  kiv::net::TestCa ca = kiv::net::TestCa::Root("group").value();
  kiv::net::TestCa inter = ca.Intermediate("inter").value();
  auto der = [](const kiv::net::TlsCertificate& c) { return Text(c.Leaf().Der()); };
  const std::string viewer = der(ca.Issue(Leaf("viewer", kiv::net::kOidClientAuth, {"ann@example.com"})).value());
  const std::string two = der(ca.Issue(Leaf("two", kiv::net::kOidClientAuth, {"a@x.org", "b@x.org"})).value());
  const std::string server = der(ca.Issue(Leaf("server", kiv::net::kOidServerAuth, {"ann@example.com"})).value());
  const std::string below = der(inter.Issue(Leaf("below", kiv::net::kOidClientAuth, {"ann@example.com"})).value());
  kiv::net::CertOptions ai = Leaf("ai", kiv::net::kOidClientAuth, {"ai@example.com"});
  ai.extensions.push_back({std::string(kiv::relay::kAIGrantOID), true, {0x05, 0x00}});
  const std::string aiCert = der(ca.Issue(ai).value());
  const std::string root = Text(ca.cert.Der());
  return {
      {"viewer", Pieces({viewer, root})},
      {"two_emails", Pieces({two, root})},
      {"server_usage", Pieces({server, root})},
      {"intermediate", Pieces({below, Text(inter.cert.Der()), root})},
      {"ai", Pieces({aiCert, root})},
      {"stranger", Pieces({viewer, Text(kiv::net::TestCa::Root("other").value().cert.Der())})},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::net::fuzz::WriteSeedsWhenAsked(MakeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  std::span<const uint8_t> piece;
  if (!kiv::net::fuzz::NextPiece(input, piece)) return 0;
  auto cert = kiv::net::Certificate::FromDer(piece);
  if (!cert.ok() || !*cert) return 0;
  std::vector<kiv::relay::CA> cas;
  while (kiv::net::fuzz::NextPiece(input, piece)) cas.push_back({"ca", {piece.begin(), piece.end()}});
  const std::vector<kiv::net::Certificate> parsed = kiv::relay::ParseCAs(cas);
  // What the checks read of a certificate from outside.
  (void)cert->PublicKeyFingerprint();
  (void)cert->EmailAddresses();
  (void)cert->Extensions();
  (void)kiv::relay::IsAICertificate(*cert);
  (void)kiv::relay::Issued(*cert);
  std::vector<std::string> members;
  for (const std::string& email : cert->EmailAddresses()) {
    auto canonical = kiv::relay::Email(email);
    if (canonical.ok()) members.push_back(*canonical);
  }
  const auto now = std::chrono::system_clock::now();
  for (auto accepted : {kiv::relay::VerifyViewer(*cert, parsed, members, members, now),
                        kiv::relay::trustViewerAllowing(*cert, parsed, members, members, now,
                                                        kiv::relay::kAIGrantOID)}) {
    if (!accepted.ok()) continue;
    bool named = false;
    for (const std::string& member : members) named = named || member == *accepted;
    if (!named) std::abort();
  }
  return 0;
}
