#ifndef KIV_SIM_FRAME_PATTERN_H_
#define KIV_SIM_FRAME_PATTERN_H_

#include <stdint.h>

#include <functional>
#include <optional>
#include <vector>

#include "sim/displays.h"
#include "sim/pixel_buffer.h"

namespace kiv::sim {

// The picture a simulated display shows for its content counter: horizontal
// colour stripes and a white bar that both move with the counter, the given
// windows as filled rectangles scaled from the display's points to the frame,
// and the counter itself stamped into the first 8 pixels of the top row.
// The same arguments always give the same pixels. Returns a new buffer with
// one reference, or null when the size is not positive.
kiv_pixbuf* RenderFrame(const Display& display, uint64_t content,
                        const std::vector<Window>& windows, int width, int height);

// The same picture drawn over every pixel of a buffer nobody else reads yet,
// at the buffer's size.
void DrawFrame(const Display& display, uint64_t content, const std::vector<Window>& windows,
               kiv_pixbuf* buffer);

// Draws a window whose pixels someone else keeps (the window server's
// layered windows) into a frame, and says whether it did; false leaves the
// window to be drawn as a filled rectangle. Called on capture threads.
using WindowPainter = std::function<bool(const Display&, const Window&, kiv_pixbuf*)>;

// Installs the painter every frame consults for each shown window; empty
// removes it. Safe from any thread.
void SetWindowPainter(WindowPainter painter);

// The content counter stamped into a frame, or nothing when the frame is
// narrower than 8 pixels or carries no stamp.
std::optional<uint64_t> FrameContent(const kiv_pixbuf* buffer);

}  // namespace kiv::sim

#endif  // KIV_SIM_FRAME_PATTERN_H_
