#ifndef KIV_HOMEGROUP_MEMBERSHIP_H_
#define KIV_HOMEGROUP_MEMBERSHIP_H_

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "net/x509.h"
#include "transport/server.h"

namespace kiv::homegroup {

// The membership file inside the identity directory, and its size limit.
inline constexpr std::string_view kMembershipFile = "home-agent.json";
inline constexpr size_t kMaxMembershipSize = 8192;

class Identity;

// What the agent keeps of its home group: the root and the agent's leaf, in
// DER. It never holds the group's key.
struct Membership {
  net::Bytes RootDER;
  net::Bytes LeafDER;

  // The group's ID: the lower-case hex SHA-256 of the root's DER.
  std::string ID() const;

  // Loads the membership against the agent's identity at now: the root must
  // be a valid home root (its error as it stands), the leaf must carry the
  // identity's public key, which identity must hold with its private key
  // (else kLeafMismatch), and the leaf must verify under the root for usage
  // (kOtherGroup).
  base::Result<std::shared_ptr<const homegroup::Identity>> Identity(std::string_view usage, net::WallTime now,
                                                                    const net::TlsCertificate& identity) const;
};

// A loaded membership: the group's ID, a pool of the root alone and the
// certificate the agent presents to direct viewers (its home leaf with the
// identity's private key). Immutable; any thread may use it.
class Identity final : public transport::HomeGroupIdentity {
 public:
  Identity(std::string id, net::CertPool roots, net::TlsCertificate certificate)
      : id_(std::move(id)), roots_(std::move(roots)), certificate_(std::move(certificate)) {}

  const std::string& ID() const { return id_; }
  const net::CertPool& Roots() const { return roots_; }
  const net::TlsCertificate& Certificate() const override { return certificate_; }

  // Verify of a viewer's certificate under the group's root for client
  // authentication at time.
  base::Error Verify(const net::Certificate& cert, net::WallTime time) const override;

 private:
  std::string id_;
  net::CertPool roots_;
  net::TlsCertificate certificate_;
};

// Writes the membership of root and leaf as directory/fileName, the JSON
// object {"RootDER":...,"LeafDER":...} in base64, replacing the file
// atomically through a ".kiv-home-" temporary file of mode 0600; on failure an
// earlier file stays as it was.
base::Error Save(const std::string& directory, std::string_view fileName, std::span<const uint8_t> root,
                 std::span<const uint8_t> leaf);

// Loads directory/fileName against the agent's identity at now (see
// Membership::Identity). A missing file is no membership: null and no error.
// Other open errors are returned; an unreadable, oversized or undecodable file
// gives kInvalidMembership.
base::Result<std::shared_ptr<const Identity>> Load(const std::string& directory, std::string_view fileName,
                                                   std::string_view usage, net::WallTime now,
                                                   const net::TlsCertificate& identity);

}  // namespace kiv::homegroup

#endif  // KIV_HOMEGROUP_MEMBERSHIP_H_
