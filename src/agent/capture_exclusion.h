#ifndef KIV_AGENT_CAPTURE_EXCLUSION_H_
#define KIV_AGENT_CAPTURE_EXCLUSION_H_

// What a session's capture stream does about the overlay: the screen
// session's video and the still session's pictures alike must leave every
// overlay window out, and only a stream that does may vouch for it.

#include "capture/capture.h"

namespace kiv::agent {

// Applies the overlay's exclusion again, with its tries and on a task of its
// own, when the freshly opened stream left some overlay window in its
// picture: a window created moments ago may not be listed by the capture
// system yet, and the filter silently leaves it in. Returns at once.
void excludeAgainIfLeftIn(const capture::Stream& stream);

// Whether the pictures of stream leave out every overlay window now: its
// filter left out every window it was handed, and the overlay's newest
// windows (rebuilt on every screen change) are known to be excluded. The
// stream's owner; never waits for the overlay.
bool leavesOverlayOut(const capture::Stream& stream);

}  // namespace kiv::agent

#endif  // KIV_AGENT_CAPTURE_EXCLUSION_H_
