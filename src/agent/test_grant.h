#ifndef KIV_AGENT_TEST_GRANT_H_
#define KIV_AGENT_TEST_GRANT_H_

#include <cstdint>
#include <memory>

#include "relay/ai_grant.h"

namespace kiv::agent {

// Tests only: the grant of the AI account "Bot" of bot@example.com, acting
// for Ann, with the given rights.
inline std::shared_ptr<relay::AIGrant> TestGrant(int64_t rights) {
  auto grant = std::make_shared<relay::AIGrant>();
  grant->Account = "bot@example.com";
  grant->Name = "Bot";
  grant->ParentName = "Ann";
  grant->Rights = rights;
  return grant;
}

}  // namespace kiv::agent

#endif  // KIV_AGENT_TEST_GRANT_H_
