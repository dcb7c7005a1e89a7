/*
 * Opens and drives one presentation panel per PictureWindow on the overlay's main thread.
 * OpenPicture acquires the overlay, opens the panel there and adds its slot to the overlay's
 * players. Prepare turns straight RGBA into a platform picture scaled to the largest screen. Show,
 * SetFile, SetFullscreen and SetHidden queue their main-thread work through state::post, which
 * refuses once Close has set closing. Close closes the panel on the main thread, marks the slot
 * closed and gives the overlay back, so queued work that runs afterwards finds slot->closed and
 * does nothing.
 */
#include "overlay/picture_window.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/utf8.h"
#include "overlay/players.h"

namespace kiv::overlay {
namespace {

constexpr int kCardW = 720;
constexpr int kCardH = 260;
constexpr double kCardTextWidth = 688;
constexpr double kCardTextSize = 18;
constexpr size_t kCaptionFile = 60;
// Keeps a row of width x 4 bytes within int: the largest side, 536870911, gives rows of 2147483644
// bytes.
constexpr uint32_t kMaxSide = INT_MAX / 4;
constexpr char kPlayMark[] = "\xe2\x96\xb6 ";  // "▶ "
constexpr char kDot[] = " \xc2\xb7 ";          // " · "
constexpr char kEllipsis[] = "\xe2\x80\xa6";   // "…"

// Masks straight from the native rasteriser, which locks for itself: the
// overlay's cached Text belongs to its main thread, and a card is drawn on
// a presentation's task.
class plainText final : public Text {
 public:
  Mask Draw(std::string_view text, double size, bool bold, double maxWidth) override {
    if (text.empty()) return {};
    return drawText(PlatformText(), {std::string(text), size, bold, false, maxWidth});
  }
  Mask Mono(std::string_view text, double size) override {
    if (text.empty()) return {};
    return drawText(PlatformText(), {std::string(text), size, false, true, 0});
  }
};

// Set by UseNoticeText; while null, noticeText falls back to the shared plainText.
std::atomic<Text*> gNoticeText{nullptr};

// The pointer is read on every call, so a Text swapped in later is used by the next Notice.
Text& noticeText() {
  static plainText platform;
  Text* t = gNoticeText.load();
  return t != nullptr ? *t : platform;
}

// Straight RGBA over opaque black, as RGBX: transparent parts turn black.
void overBlack(const ImageView& image, uint8_t* out) {
  const size_t n = static_cast<size_t>(image.Width) * image.Height;
  // Premultiplies each colour by alpha with rounding: colour 200 at alpha 128 gives (25600 + 127)
  // / 255 = 100; alpha 0 gives black.
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = image.RGBA + i * 4;
    uint8_t* d = out + i * 4;
    const unsigned a = s[3];
    for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((s[c] * a + 127) / 255);
    d[3] = 255;
  }
}

// The card: transparent, with the mask centred on it as white-on-black
// grey; whatever falls outside is cut.
std::vector<uint8_t> card(const Mask& m) {
  std::vector<uint8_t> pix(static_cast<size_t>(kCardW) * kCardH * 4, 0);
  // Negative when the mask is larger than the card: a mask 800 wide gives left -40, and the loop
  // skips columns whose cx falls below 0.
  const int left = (kCardW - m.W) / 2;
  const int top = (kCardH - m.H) / 2;
  for (int y = 0; y < m.H; ++y) {
    const int cy = top + y;
    if (cy < 0 || cy >= kCardH) continue;
    for (int x = 0; x < m.W; ++x) {
      const int cx = left + x;
      if (cx < 0 || cx >= kCardW) continue;
      const uint8_t c = m.A[static_cast<size_t>(y) * m.W + x];
      uint8_t* d = &pix[(static_cast<size_t>(cy) * kCardW + cx) * 4];
      d[0] = d[1] = d[2] = c;
      d[3] = 255;
    }
  }
  return pix;
}

}  // namespace

// Per-window state; the main-thread lambdas capture only the slot, not this record.
struct PictureWindow::state {
  std::shared_ptr<liveOverlay> o;
  std::shared_ptr<playerSlot> slot;
  std::string name;
  bool inPicture = false;
  int maxW = 0;
  int maxH = 0;
  double scale = 1;
  // Set by Close under mu before its main-thread part is queued, so that
  // nothing is queued after the overlay user is given back.
  std::mutex mu;
  bool closing = false;

  // Queues fn unless the window is closing; false then.
  bool post(std::function<void()> fn) {
    // Posting under the lock means Close either sees the post already queued or makes this call
    // refuse it; nothing slips in after closing is set.
    std::lock_guard lock(mu);
    if (closing) return false;
    postOnMain(*o, std::move(fn));
    return true;
  }
};

MacPicture::~MacPicture() { kiv_pl_release(image_); }

void ReleasePicture(const std::shared_ptr<MacPicture>& picture) {
  if (!picture) return;
  std::lock_guard lock(picture->mu_);
  if (picture->released_.exchange(true)) return;
  kiv_pl_release(picture->image_);
  picture->image_ = nullptr;
}

base::Result<std::unique_ptr<PictureWindow>> OpenPicture(uint32_t display, const std::string& name,
                                                         const std::string& file, bool full) {
  auto acquired = acquireOverlay();
  if (!acquired) return acquired.error();
  auto s = std::make_shared<PictureWindow::state>();
  s->o = *acquired;
  s->name = name;
  s->slot = std::make_shared<playerSlot>();
  s->slot->id = takeLayerID();
  s->slot->escape = std::make_shared<base::Event>();
  const std::string caption = mediaCaption(name, file);
  windowSet set;
  // The lambda writes maxW, maxH, scale and the slot's number through references that are read as
  // soon as runOnMain returns.
  runOnMain(*s->o, [&] {
    const uint32_t number = kiv_pl_open(s->slot->id, display, caption.c_str(), full ? 1 : 0,
                                        &s->maxW, &s->maxH, &s->scale);
    if (number == 0) return;
    s->slot->number = number;
    players(*s->o).push_back(s->slot);
    set = currentWindows(*s->o);
  });
  // A number of 0 means kiv_pl_open found no screen; the overlay is given back, since no window
  // will own it.
  if (s->slot->number == 0) {
    releaseOverlay(s->o);
    return base::Error(kScreenUnavailable);
  }
  s->inPicture = !excludeWindows(*s->o, set);
  return std::unique_ptr<PictureWindow>(new PictureWindow(s));
}

PictureWindow::~PictureWindow() { Close(); }

base::Result<std::shared_ptr<MacPicture>> PictureWindow::Prepare(const ImageView& image) {
  // RGBA is read as Width x Height x 4 bytes, so a null buffer or a zero side is refused before
  // any allocation.
  if (image.Width < 1 || image.Height < 1 || image.RGBA == nullptr) {
    return base::Error(kPictureEmpty);
  }
  // The platform takes sides as int and rows of width x 4 bytes.
  if (image.Width > kMaxSide || image.Height > kMaxSide) return base::Error(kPictureNotPrepared);
  const size_t bytes = static_cast<size_t>(image.Width) * image.Height * 4;
  // The platform image takes the buffer over and frees it with free.
  auto* buffer = static_cast<uint8_t*>(std::malloc(bytes));
  if (buffer == nullptr) return base::Error(kPictureNoMemory);
  overBlack(image, buffer);
  kiv_pl_picture* made = kiv_pl_image(buffer, static_cast<int>(image.Width),
                                      static_cast<int>(image.Height), s_->maxW, s_->maxH);
  // On failure kiv_pl_image has already freed buffer, so nothing leaks here.
  if (made == nullptr) return base::Error(kPictureNotPrepared);
  return std::make_shared<MacPicture>(made);
}

base::Error PictureWindow::Show(const std::shared_ptr<MacPicture>& previous,
                                const std::shared_ptr<MacPicture>& next, const std::string& file,
                                base::Duration fade) {
  if (!next || next->Released()) return base::Error(kPictureGivenUp);
  if (!file.empty()) SetFile(file);
  // Fades only into a different picture after an earlier one: a fade of 250 ms gives 0.25 seconds,
  // while a first show or a repeat of the same picture shows at once.
  const double seconds = previous && previous != next && fade > base::Duration::zero()
                             ? std::chrono::duration<double>(fade).count()
                             : 0;
  // Stays closed when the slot was closed or kiv_pl_show answered -1 for an unknown id.
  enum { closed, givenUp, shown } outcome = closed;
  auto ran = std::make_shared<base::Event>();
  const std::shared_ptr<playerSlot> slot = s_->slot;
  // outcome is captured by reference; the wait on ran below keeps this frame alive until the
  // lambda has set it.
  const bool queued = s_->post([&, slot, next, ran] {
    // A release on another task waits for this show, and a picture released
    // before it is not shown at all.
    std::lock_guard lock(next->mu_);
    if (next->Released()) {
      outcome = givenUp;
    } else if (!slot->closed && kiv_pl_show(slot->id, next->image_, seconds) == 0) {
      slot->shown = true;
      outcome = shown;
    }
    ran->Set();
  });
  if (!queued) return base::Error(kWindowClosed);
  ran->WaitSet();
  if (outcome == givenUp) return base::Error(kPictureGivenUp);
  if (outcome == closed) return base::Error(kWindowClosed);
  return base::Error();
}

base::Error PictureWindow::Notice(const std::string& text) {
  // The text size follows the backing scale but never drops below 18: at scale 2 it is drawn at 36
  // pixels.
  const Mask m = noticeText().Draw(text, kCardTextSize * std::max(1.0, s_->scale), true,
                                   kCardTextWidth);
  const std::vector<uint8_t> pix = card(m);
  auto prepared = Prepare({kCardW, kCardH, pix.data()});
  if (!prepared) return prepared.error();
  base::Error err = Show(nullptr, *prepared, "", base::Duration::zero());
  // Only this call's reference is given back; the panel keeps showing the picture until another
  // replaces it.
  ReleasePicture(*prepared);
  return err;
}

void PictureWindow::SetFile(const std::string& file) {
  std::shared_ptr<playerSlot> slot = s_->slot;
  s_->post([slot, caption = mediaCaption(s_->name, file)] {
    if (!slot->closed) kiv_pl_title(slot->id, caption.c_str());
  });
}

void PictureWindow::SetFullscreen(bool on) {
  std::shared_ptr<playerSlot> slot = s_->slot;
  s_->post([slot, on] {
    if (!slot->closed) kiv_pl_full(slot->id, on ? 1 : 0);
  });
}

void PictureWindow::SetHidden(bool on) {
  std::shared_ptr<playerSlot> slot = s_->slot;
  s_->post([slot, on] {
    if (slot->closed) return;
    // Recorded on the slot before the panel changes, on the main thread like every other change of
    // the slot.
    slot->hidden = on;
    kiv_pl_hidden(slot->id, on ? 1 : 0);
  });
}

std::shared_ptr<base::Event> PictureWindow::Escaped() const { return s_->slot->escape; }

bool PictureWindow::InPicture() const { return s_->inPicture; }

// Runs once: a second call, including the one from the destructor, returns at the closing check.
void PictureWindow::Close() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closing) return;
    s_->closing = true;
  }
  liveOverlay& o = *s_->o;
  std::shared_ptr<playerSlot> slot = s_->slot;
  // The slot is marked closed and dropped from players on the main thread, the same thread that
  // runs the queued lambdas testing slot->closed.
  runOnMain(o, [&o, slot] {
    kiv_pl_close(slot->id);
    slot->closed = true;
    std::erase(players(o), slot);
  });
  releaseOverlay(s_->o);
}

int64_t PictureWindow::ID() const { return s_->slot->id; }
uint32_t PictureWindow::Number() const { return s_->slot->number; }
int PictureWindow::MaxW() const { return s_->maxW; }
int PictureWindow::MaxH() const { return s_->maxH; }
double PictureWindow::Scale() const { return s_->scale; }

// Invalid UTF-8 in either part is replaced first; a file that trims to nothing leaves just the
// mark and the name.
std::string mediaCaption(std::string_view name, std::string_view file) {
  std::string caption = kPlayMark + base::utf8::ReplaceInvalid(name);
  const std::string cleaned = base::utf8::ReplaceInvalid(file);
  std::string_view f = base::utf8::TrimSpace(cleaned);
  if (f.empty()) return caption;
  caption += kDot;
  // A file of 61 runes or more is cut to 59 and ends in the ellipsis, so the file part never
  // exceeds 60 runes.
  if (base::utf8::RuneCount(f) > kCaptionFile) {
    caption += base::utf8::CutRunes(f, kCaptionFile - 1);
    caption += kEllipsis;
  } else {
    caption += f;
  }
  return caption;
}

void UseNoticeText(Text* text) { gNoticeText.store(text); }

}  // namespace kiv::overlay
