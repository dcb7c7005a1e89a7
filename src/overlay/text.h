#ifndef KIV_OVERLAY_TEXT_H_
#define KIV_OVERLAY_TEXT_H_

#include <stdint.h>

#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "overlay/canvas.h"

namespace kiv::overlay {

// The text rasteriser the drawing code asks for masks. Sizes are pixels; a
// max width <= 0 means no limit.
class Text {
 public:
  virtual ~Text() = default;
  // The text in the proportional face, semibold when bold is set.
  virtual Mask Draw(std::string_view text, double size, bool bold, double maxWidth) = 0;
  // The text in the monospaced face, regular weight, unwrapped.
  virtual Mask Mono(std::string_view text, double size) = 0;
};

// One cached raster.
struct textKey {
  std::string text;
  double size = 0;
  bool bold = false;
  bool mono = false;
  double maxWidth = 0;

  bool operator<(const textKey& o) const {
    return std::tie(text, size, bold, mono, maxWidth) <
           std::tie(o.text, o.size, o.bold, o.mono, o.maxWidth);
  }
};

// The native rasteriser pair drawText calls; tests put a fake in its place.
struct TextNative {
  int (*text)(const char* text, int bold, int mono, double maxWidth, uint8_t** pixels, int* width,
              int* height, double size);
  void (*free)(void* block);
};

// The platform's rasteriser, kiv_ov_text and kiv_ov_free.
TextNative PlatformText();

// Rasterises one key through the native layer: the empty mask on failure.
Mask drawText(const TextNative& native, const textKey& key);

// The overlay's Text: masks from the native layer, cached by key. At most 64
// entries; a miss with a full cache empties it whole first. Failed rasters
// are cached as empty masks too, so a text the platform cannot draw is not
// tried again on every redraw. Empty text never reaches the native layer.
// Not thread-safe: the overlay's main thread owns it.
class macText final : public Text {
 public:
  explicit macText(TextNative native = PlatformText()) : native_(native) {}

  Mask Draw(std::string_view text, double size, bool bold, double maxWidth) override;
  Mask Mono(std::string_view text, double size) override;

  size_t CacheSize() const { return cache_.size(); }
  bool Cached(const textKey& key) const { return cache_.count(key) != 0; }

 private:
  static constexpr size_t kCacheLimit = 64;
  Mask lookup(textKey key);

  TextNative native_;
  std::map<textKey, Mask> cache_;
};

}  // namespace kiv::overlay

#endif  // KIV_OVERLAY_TEXT_H_
