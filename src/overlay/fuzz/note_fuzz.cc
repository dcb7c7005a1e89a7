// libFuzzer target: a helper's note text, of any length and script and not
// always valid UTF-8, laid out by the platform's rasteriser into the text
// masks, the live note beside the pointer and a note pinned on a board,
// then drawn onto their canvases. The input is four bytes of settings
// (flags, scale, pointer x and y), a name length and the name, then the
// text. A crash, a sanitizer report, or a mask or frame whose pixels do not
// fill its size is a finding.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/fuzz/seeds.h"
#include "overlay/board.h"
#include "overlay/scene.h"
#include "overlay/text.h"

namespace {

namespace ov = kiv::overlay;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckMask(const ov::Mask& m) {
  Check(m.W >= 0 && m.H >= 0 && m.A.size() == static_cast<size_t>(m.W) * static_cast<size_t>(m.H));
}

void CheckFrame(const ov::Frame& f) {
  Check(f.W >= 0 && f.H >= 0 && f.Pix.size() == static_cast<size_t>(f.W) * static_cast<size_t>(f.H) * 4);
}

std::string Input(uint8_t flags, uint8_t scale, std::string_view name, std::string_view text) {
  return std::string{static_cast<char>(flags), static_cast<char>(scale), '\x40', '\x40',
                     static_cast<char>(name.size())} +
         std::string(name) + std::string(text);
}

// The overlay tests' notes, and texts of other scripts and lengths.
kiv::net::fuzz::Seeds MakeSeeds() {
  std::string longText;
  for (int i = 0; i < 200; ++i) longText += "word ";
  return {
      {"look", Input(0, 0, "Bob", ">Look here")},
      {"pinned", Input(8, 1, "Ann", "Pinned #42")},
      {"wait", Input(1, 2, "Ann", "<Click Save, then wait #value")},
      {"held", Input(4, 0, "Cy", "ok?")},
      {"copied", Input(3, 3, "Ann", "Copy this #abc-123 now")},
      {"scripts", Input(0, 1, "Émile", "שלום مرحبا नमस्ते 你好 こんにちは 😀👍🏽 \u200D\u0301")},
      {"lines", Input(8, 2, "", "one\ntwo\n\n\tthree\r\nfour")},
      {"long", Input(0, 0, "Bob", longText)},
      {"invalid", Input(0, 0, "\xFF\xFE", "\xC3\x28 \xED\xA0\x80 \xF4\x90\x80\x80 \x80 ok")},
  };
}

constexpr double kScales[] = {1, 2, 1.5, 3, 0.5, 8};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::net::fuzz::WriteSeedsWhenAsked(MakeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  const double s = kScales[data[1] % std::size(kScales)];
  const ov::Monitor monitor{{{0, 0}, {static_cast<int>(1440 * s), static_cast<int>(900 * s)}}, s};
  const ov::Point pointer{data[2] * monitor.rect.Max.X / 255, data[3] * monitor.rect.Max.Y / 255};
  const size_t nameLen = std::min<size_t>(data[4], size - 5);
  const std::string name(reinterpret_cast<const char*>(data + 5), nameLen);
  const std::string text(reinterpret_cast<const char*>(data + 5 + nameLen), size - 5 - nameLen);

  // A fresh rasteriser per input, so that what one input left in the cache
  // cannot hide what another draws.
  ov::macText raster;
  CheckMask(raster.Draw(text, 14 * s, flags & 16, flags & 32 ? 0 : 320 * s));
  CheckMask(raster.Mono(text, 13 * s));

  const kiv::base::TimePoint now = kiv::base::TimePoint{} + std::chrono::seconds(1000);
  ov::Note note;
  note.ID = 1;
  note.Text = text;
  note.Wait = flags & 1;
  note.Copied = flags & 2;
  note.Held = flags & 4;
  note.Shown = now;
  if (flags & 8) {
    ov::Board board;
    board.Name = name;
    board.Colour = {0x00, 0xA8, 0x8A};
    board.Pins.push_back({note, pointer, s, {{{pointer.X, pointer.Y}, {pointer.X + 50, pointer.Y + 50}}}});
    const ov::Rect bounds = board.Bounds(monitor, raster);
    if (!bounds.Empty() && static_cast<int64_t>(bounds.Dx()) * bounds.Dy() <= (int64_t{64} << 20)) {
      ov::Frame canvas(bounds);
      CheckFrame(canvas);
      board.Draw(canvas, now, monitor, raster);
    }
    (void)board.pinBoxes(monitor, raster);
    return 0;
  }
  ov::Scene scene;
  scene.Name = name;
  scene.Colour = {0x6A, 0x4C, 0xE0};
  scene.Visible = true;
  scene.Pointer = pointer;
  scene.Bubble = note;
  std::optional<ov::Frame> frame = scene.Render(now, monitor, raster, s);
  if (frame) CheckFrame(*frame);
  return 0;
}
