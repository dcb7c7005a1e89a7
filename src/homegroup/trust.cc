/*
 * Sets the trust rules of a home group. ParseRoot accepts only a self-signed, currently valid CA
 * root that may sign certificates and has a P-256 key. Verify accepts only a non-CA leaf with
 * digital-signature use and exactly the requested extended usage, chaining straight to a pooled
 * root. Every Verify refusal gives the same kOtherGroup text.
 */
#include "homegroup/trust.h"

#include <optional>
#include <string>
#include <vector>

namespace kiv::homegroup {

namespace {

base::Error Text(std::string_view text) { return base::Error(std::string(text)); }

std::optional<net::Purpose> PurposeOf(std::string_view usage) {
  if (usage == net::kOidServerAuth) return net::Purpose::kServerAuth;
  if (usage == net::kOidClientAuth) return net::Purpose::kClientAuth;
  return std::nullopt;
}

bool WellFormedRoot(const net::Certificate& root, net::WallTime now) {
  return root.BasicConstraintsValid() && root.IsCA() && (root.KeyUsageBits() & net::kKeyUsageCertSign) != 0 &&
         root.CheckSignature(root.Key()) && root.SubjectDer() == root.IssuerDer() && now >= root.NotBefore() &&
         now <= root.NotAfter();
}

}  // namespace

base::Result<net::Certificate> ParseRoot(std::span<const uint8_t> der, net::WallTime now) {
  base::Result<net::Certificate> root = net::Certificate::FromDer(der);
  if (!root.ok() || !WellFormedRoot(*root, now)) return Text(kInvalidRoot);
  // The curve is checked only after the root is otherwise well formed, so a malformed root gives
  // kInvalidRoot rather than kInvalidRootKey.
  if (root->Key().CurveName() != "P-256") return Text(kInvalidRootKey);
  return root;
}

base::Error Verify(const net::Certificate& cert, const net::CertPool& roots, std::string_view usage,
                   net::WallTime now) {
  const std::optional<net::Purpose> purpose = PurposeOf(usage);
  // Usages other than server and client authentication have no purpose and are refused.
  if (!cert || roots.Empty() || cert.IsCA() || !purpose) return Text(kOtherGroup);
  const std::vector<std::string> usages = cert.ExtKeyUsages();
  // The leaf must carry exactly one extended usage, and it must be the requested one.
  if (usages.size() != 1 || usages.front() != usage) return Text(kOtherGroup);
  if ((cert.KeyUsageBits() & net::kKeyUsageDigitalSignature) == 0) return Text(kOtherGroup);
  net::VerifyOptions options;
  options.roots = roots;
  options.time = now;
  options.purpose = *purpose;
  base::Result<std::vector<net::Certificate>> chain = net::Verify(cert, options);
  // Size 2 means leaf then root, so a leaf below an intermediate makes three and is refused.
  if (!chain.ok() || chain->size() != 2) return Text(kOtherGroup);
  return base::Error();
}

}  // namespace kiv::homegroup
