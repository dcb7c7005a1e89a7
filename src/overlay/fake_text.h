#ifndef KIV_OVERLAY_FAKE_TEXT_H_
#define KIV_OVERLAY_FAKE_TEXT_H_

#include <algorithm>
#include <cmath>
#include <string_view>

#include "base/utf8.h"
#include "overlay/text.h"

namespace kiv::overlay {

// A Text that needs no fonts: solid masks sized from the number of code
// points and the size, wrapped at the width limit between any characters.
// Pictures drawn with it stay the same whatever font release is installed.
class FakeText final : public Text {
 public:
  Mask Draw(std::string_view text, double size, bool bold, double maxWidth) override {
    ++calls;
    return solid(text, size * (bold ? 0.62 : 0.55), size, maxWidth);
  }
  Mask Mono(std::string_view text, double size) override {
    ++calls;
    return solid(text, size * 0.6, size, 0);
  }

  int calls = 0;

 private:
  static Mask solid(std::string_view text, double advance, double size, double maxWidth) {
    const double n = static_cast<double>(base::utf8::RuneCount(text));
    if (n == 0 || size < 1) return {};
    double perLine = n;
    if (maxWidth > 0) perLine = std::clamp(std::floor(maxWidth / advance), 1.0, n);
    const double lines = std::ceil(n / perLine);
    Mask m;
    m.W = static_cast<int>(std::ceil(perLine * advance));
    m.H = static_cast<int>(std::ceil(lines * size * 1.2));
    m.A.assign(static_cast<size_t>(m.W) * m.H, 255);
    return m;
  }
};

}  // namespace kiv::overlay

#endif  // KIV_OVERLAY_FAKE_TEXT_H_
