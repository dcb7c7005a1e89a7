/*
 * Joins the agent to a home group. Join reads and checks the group file, then finds the identity
 * directory. Enroll then loads or creates the agent's TLS identity for the host name and has the
 * group sign a server-auth leaf for it. Join saves the root and that leaf as the membership file,
 * and each step's error is returned at once.
 */
#include "homegroup/join.h"

#include <utility>

#include "transport/identity.h"

namespace kiv::homegroup {

base::Result<Membership> Enroll(Group group, const std::string& identityDirectory, const TextSource& hostName,
                                net::WallTime now) {
  KIV_ASSIGN_OR_RETURN(std::string host, hostName());
  KIV_ASSIGN_OR_RETURN(net::TlsServerConfig agent, transport::AgentTLS(identityDirectory, host));
  base::Result<Membership> issued = group.Issue(agent.certificate, net::kOidServerAuth, now);
  // The root's key has done its one job; let it go before anything else runs.
  group.key = net::PrivateKey();
  return issued;
}

base::Error Join(const std::string& groupFile, net::WallTime now, const TextSource& identityDirectory,
                 const TextSource& hostName) {
  KIV_ASSIGN_OR_RETURN(Group group, Read(groupFile, now));
  // The directory is found only after Read has accepted the group file, so a bad file stops the
  // join before the identity directory is touched.
  base::Result<std::string> directory = identityDirectory();
  if (!directory.ok()) return directory.error();
  KIV_ASSIGN_OR_RETURN(Membership membership, Enroll(std::move(group), *directory, hostName, now));
  return Save(*directory, kMembershipFile, membership.RootDER, membership.LeafDER);
}

}  // namespace kiv::homegroup
