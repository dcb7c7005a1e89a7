#ifndef KIV_PRESENTATION_INBOX_H_
#define KIV_PRESENTATION_INBOX_H_

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/signal.h"
#include "proto/presentation.h"

namespace kiv::presentation {

// At most this many messages wait in one inbox.
inline constexpr std::size_t kInboxMessages = 512;
// At most this many bytes of message data wait in one inbox.
inline constexpr std::size_t kInboxBytes = 8 * 1024 * 1024;

// The bounded first-in, first-out hand-over from a session's reader to a
// running presentation's show loop. Put never waits: a full inbox refuses,
// and the presentation that owns it ends, so one slow window can hold no
// more than the limits. Any number of threads may Put and Take.
class Inbox {
 public:
  Inbox() = default;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Queues message; false, and nothing queued, when it would pass a limit.
  bool Put(proto::AIPresentation message);

  // The oldest message, or none when the inbox is empty. Raises Ready again
  // while more remain, so a taker of one message per notice sees them all.
  std::optional<proto::AIPresentation> Take();

  // Raised whenever there may be a message to take; notices coalesce.
  base::Signal& Ready() { return ready_; }

 private:
  std::mutex mu_;
  std::deque<proto::AIPresentation> items_;  // under mu_
  std::size_t bytes_ = 0;                    // under mu_
  base::Signal ready_;
};

}  // namespace kiv::presentation

#endif  // KIV_PRESENTATION_INBOX_H_
