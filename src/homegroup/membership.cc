/*
 * Stores and loads the agent's home-group membership. Save writes the root and leaf DER as a
 * two-member base64 JSON object, replacing the file atomically with mode 0600. Load removes
 * leftovers of interrupted saves, then reads the file with a size bound and parses it. It checks
 * the membership against the agent's TLS identity and the time before building the immutable
 * Identity the server presents. Malformed content gives kInvalidMembership, while failed checks
 * give the trust errors.
 */
#include "homegroup/membership.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "homegroup/bounded_read.h"
#include "homegroup/trust.h"
#include "net/crypto.h"

namespace kiv::homegroup {

namespace {

// The temporary files of Save, beside the membership file.
constexpr std::string_view kTempPattern = ".kiv-home-*";

base::Error Text(std::string_view text) { return base::Error(std::string(text)); }

std::string PathIn(const std::string& directory, std::string_view fileName) {
  return directory + "/" + std::string(fileName);
}

// A base64 member of the membership object; absent leaves out empty.
base::Error DecodeBytes(const base::json::Object& object, std::string_view name, net::Bytes* out) {
  std::string text;
  KIV_RETURN_IF_ERROR(object.Get(name, &text));
  // A member that is not valid base64 returns Base64Decode's error, which ParseMembership turns
  // into kInvalidMembership.
  KIV_ASSIGN_OR_RETURN(*out, net::Base64Decode(text));
  return base::Error();
}

base::Result<Membership> ParseMembership(std::string_view text) {
  base::Result<base::json::Json> json = base::json::Parse(text);
  // Parse errors lose their detail: invalid JSON and a non-object value both become
  // kInvalidMembership.
  if (!json.ok()) return Text(kInvalidMembership);
  base::Result<base::json::Object> object = base::json::Object::From(*json);
  if (!object.ok()) return Text(kInvalidMembership);
  Membership membership;
  // A base::Error tests true when it holds an error, and the || stops at the first member that
  // fails.
  if (DecodeBytes(*object, "RootDER", &membership.RootDER) || DecodeBytes(*object, "LeafDER", &membership.LeafDER)) {
    return Text(kInvalidMembership);
  }
  return membership;
}

}  // namespace

std::string Membership::ID() const { return net::Fingerprint(RootDER); }

base::Result<std::shared_ptr<const homegroup::Identity>> Membership::Identity(
    std::string_view usage, net::WallTime now, const net::TlsCertificate& identity) const {
  // The root is checked first and its error is returned as it stands, so an empty or expired root
  // gives kInvalidRoot before the leaf is looked at.
  KIV_ASSIGN_OR_RETURN(net::Certificate root, ParseRoot(RootDER, now));
  base::Result<net::Certificate> leaf = net::Certificate::FromDer(LeafDER);
  // Only public keys are compared. The identity must also hold a private key and a non-empty
  // chain, and a leaf that does not parse, such as the two bytes 30 00, counts as a mismatch.
  const bool matches = leaf.ok() && identity.key && !identity.chain.empty() && identity.Leaf() &&
                       leaf->SpkiDer() == identity.Leaf().SpkiDer();
  if (!matches) return Text(kLeafMismatch);
  net::CertPool roots;
  // The pool holds this root alone, so Verify accepts only leaves signed directly by it.
  roots.Add(root);
  KIV_RETURN_IF_ERROR(homegroup::Verify(*leaf, roots, usage, now));
  // The certificate to present is the home leaf alone with the identity's key; the identity's own
  // chain is not carried over.
  return std::make_shared<const homegroup::Identity>(ID(), std::move(roots),
                                                     net::TlsCertificate{{*leaf}, identity.key});
}

base::Error Identity::Verify(const net::Certificate& cert, net::WallTime time) const {
  // Viewers are always judged for client authentication, whatever usage the membership was loaded
  // with.
  return homegroup::Verify(cert, roots_, net::kOidClientAuth, time);
}

base::Error Save(const std::string& directory, std::string_view fileName, std::span<const uint8_t> root,
                 std::span<const uint8_t> leaf) {
  base::json::Writer writer;
  writer.BeginObject().Member("RootDER", net::Base64Encode(root)).Member("LeafDER", net::Base64Encode(leaf));
  writer.EndObject();
  // The temporary files use kTempPattern, which is the pattern Load passes to RemoveStaleTemps.
  return base::WriteFileAtomic(PathIn(directory, fileName), writer.str(), kTempPattern, 0600);
}

base::Result<std::shared_ptr<const Identity>> Load(const std::string& directory, std::string_view fileName,
                                                   std::string_view usage, net::WallTime now,
                                                   const net::TlsCertificate& identity) {
  // What a save killed midway left behind.
  base::RemoveStaleTemps(directory, kTempPattern);
  const std::string path = PathIn(directory, fileName);
  // O_NONBLOCK keeps the open from waiting when a FIFO sits at the path.
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd() < 0) {
    // ENOENT also covers a missing directory, which likewise means no membership.
    if (errno == ENOENT) return std::shared_ptr<const Identity>();
    return base::PathError("open", path, errno);
  }
  // Reading one byte past the limit tells the cases apart: 8192 bytes load, while 8193 are seen as
  // oversized.
  base::Result<std::string> text = ReadAtMost(file, path, kMaxMembershipSize + 1);
  if (!text.ok() || text->size() > kMaxMembershipSize) return Text(kInvalidMembership);
  KIV_ASSIGN_OR_RETURN(Membership membership, ParseMembership(*text));
  return membership.Identity(usage, now, identity);
}

}  // namespace kiv::homegroup
