#ifndef KIV_AGENT_CAPTURE_EXCLUSION_H_
#define KIV_AGENT_CAPTURE_EXCLUSION_H_

// What a session's capture stream does about the overlay: the screen
// session's video and the still session's pictures alike must leave every
// overlay window out, and only a stream that does may vouch for it.

#include <cstdint>

#include "capture/capture.h"

namespace kiv::agent {

// Applies the overlay's exclusion again, with its tries and on a task of its
// own, when the freshly opened stream left some overlay window in its
// picture: a window created moments ago may not be listed by the capture
// system yet, and the filter silently leaves it in. Returns at once.
void excludeAgainIfLeftIn(const capture::Stream& stream);

// The overlay windows handed to the capture system so far, to be taken just
// before a stream opens: its filter is made from them or newer ones. Never
// waits.
uint64_t overlayHanded();

// Whether the pictures of stream leave out every overlay window now: its
// filter left out every window it was handed, and the overlay's newest
// windows (rebuilt on every screen change) were among them (handed is
// overlayHanded taken before the stream opened) or are known to be excluded
// since. The stream's owner; never waits for the overlay.
bool leavesOverlayOut(const capture::Stream& stream, uint64_t handed);

}  // namespace kiv::agent

#endif  // KIV_AGENT_CAPTURE_EXCLUSION_H_
