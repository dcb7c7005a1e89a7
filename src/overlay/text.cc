/*
 * Turns text into alpha masks with a cache in front of a native rasteriser: Draw and Mono build a
 * textKey, lookup answers from the map or calls drawText, and drawText copies the native pixels
 * into a Mask and returns the block to the native free.
 */
#include "overlay/text.h"

#include <cstring>
#include <utility>

#include "overlay/native.h"

namespace kiv::overlay {

TextNative PlatformText() { return {kiv_ov_text, kiv_ov_free}; }

Mask drawText(const TextNative& native, const textKey& key) {
  uint8_t* pixels = nullptr;
  int w = 0;
  int h = 0;
  if (native.text(key.text.c_str(), key.bold, key.mono, key.maxWidth, &pixels, &w, &h,
                  key.size) != 0) {
    return {};
  }
  Mask m;
  if (pixels != nullptr && w > 0 && h > 0) {
    m.W = w;
    m.H = h;
    m.A.assign(pixels, pixels + static_cast<size_t>(w) * h);
  }
  native.free(pixels);
  return m;
}

Mask macText::Draw(std::string_view text, double size, bool bold, double maxWidth) {
  return lookup({std::string(text), size, bold, false, maxWidth});
}

Mask macText::Mono(std::string_view text, double size) {
  return lookup({std::string(text), size, false, true, 0});
}

Mask macText::lookup(textKey key) {
  if (key.text.empty()) return {};
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  Mask m = drawText(native_, key);
  // Clearing the whole map keeps it at 64 entries or fewer; the 65th distinct key leaves one.
  if (cache_.size() >= kCacheLimit) cache_.clear();
  cache_.emplace(std::move(key), m);
  return m;
}

}  // namespace kiv::overlay
