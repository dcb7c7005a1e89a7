#ifndef KIV_TRANSPORT_AI_RULES_H_
#define KIV_TRANSPORT_AI_RULES_H_

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/conn.h"
#include "proto/types.h"

namespace kiv::relay {
struct AIGrant;
}  // namespace kiv::relay

namespace kiv::transport {

class Session;

// What the session server needs to judge an AI account's grant. The server
// fills every member a caller leaves empty with the standard AI session
// rules (ai_session.h), so no AI viewer is let in unjudged; tests replace
// single members.
struct AIRules {
  // The name a session shows for the grant: its name, " (AI) for " and its
  // parent's name.
  std::function<std::string(const relay::AIGrant&)> Label;
  // Whether the grant carries the control right; without it the session is
  // view-only.
  std::function<bool(const relay::AIGrant&)> Control;
  // Whether two grants are the same: both absent, or equal field by field.
  std::function<bool(const relay::AIGrant*, const relay::AIGrant*)> Same;
  // The grant's right to a session of this kind on this channel role; an
  // error's text is what the viewer is told.
  std::function<base::Error(const relay::AIGrant&, proto::SessionKind, proto::ChannelRole)> Right;
  // Whether a new channel arrived by the same route as a channel the session
  // already has.
  std::function<bool(const net::Conn& existing, const net::Conn& incoming)> SameRoute;
  // The upkeep of a paired AI session, run on a task of its own until it
  // returns; it ends the session when the grant lapses.
  std::function<void(const std::shared_ptr<Session>&)> Maintain;
};

}  // namespace kiv::transport

#endif  // KIV_TRANSPORT_AI_RULES_H_
