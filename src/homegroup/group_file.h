#ifndef KIV_HOMEGROUP_GROUP_FILE_H_
#define KIV_HOMEGROUP_GROUP_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "homegroup/membership.h"
#include "net/x509.h"

namespace kiv::homegroup {

// The most bytes a home group file may hold.
inline constexpr size_t kMaxGroupFileSize = 8192;

// The section and entry that carry a home group in its file.
inline constexpr std::string_view kGroupSection = "[kiv-remote]";
inline constexpr std::string_view kGroupEntry = "home_group";

// A home group as its file carries it: the root certificate and the root's
// private key. The key is the group's secret: it lives only while home-join
// runs, is used only to issue the agent's leaf and is never written, logged
// or kept. Copy deleted so the key is not spread; moves are fine.
struct Group {
  net::Certificate root;
  net::PrivateKey key;

  Group(net::Certificate rootCert, net::PrivateKey rootKey) : root(std::move(rootCert)), key(std::move(rootKey)) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  Group(Group&&) = default;
  Group& operator=(Group&&) = default;

  // Signs the leaf of identity's certificate (its common name and public key)
  // under the root for the one extended key usage usage (a dotted OID): a
  // random serial, valid from ten minutes before now for fifteen years but
  // never past the root. Returns the root's and the leaf's DER;
  // kMissingIdentity when identity has no certificate.
  base::Result<Membership> Issue(const net::TlsCertificate& identity, std::string_view usage,
                                 net::WallTime now) const;
};

// Reads and checks the home group file at path at time now. File-system
// problems give their own errors ("stat PATH: ...", "open PATH: ...", "read
// PATH: ...") or kNotRegularFile for anything but a regular file; every
// problem of the content gives kInvalidGroupFile. Reads at most one byte
// over kMaxGroupFileSize; the buffers that held the key are wiped.
base::Result<Group> Read(const std::string& path, net::WallTime now);

// Checks the content of a home group file, as Read does after reading it.
base::Result<Group> ParseGroupFile(std::string_view text, net::WallTime now);

}  // namespace kiv::homegroup

#endif  // KIV_HOMEGROUP_GROUP_FILE_H_
