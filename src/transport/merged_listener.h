#ifndef KIV_TRANSPORT_MERGED_LISTENER_H_
#define KIV_TRANSPORT_MERGED_LISTENER_H_

#include <memory>
#include <vector>

#include "net/conn.h"

namespace kiv::transport {

// One listener serving several (the LAN listener and the relay's listener of
// relayed connections) so one session server accepts from all of them.
// Accept returns the next connection of any member, or the error of a
// member whose accept failed (each such error reaches one Accept; the other
// members go on). Close closes every member once, in order, returning the
// first member's close error; a connection accepted but not yet handed over
// is then closed. After Close, Accept fails at once with base::ErrClosed().
// Addr is the first member's. Any thread; the member accept threads are
// joined when the merged listener is destroyed. members must not be empty.
std::unique_ptr<net::Listener> Listeners(std::vector<std::shared_ptr<net::Listener>> members);

}  // namespace kiv::transport

#endif  // KIV_TRANSPORT_MERGED_LISTENER_H_
