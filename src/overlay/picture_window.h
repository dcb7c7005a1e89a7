#ifndef KIV_OVERLAY_PICTURE_WINDOW_H_
#define KIV_OVERLAY_PICTURE_WINDOW_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "overlay/native.h"
#include "overlay/text.h"

namespace kiv::overlay {

inline constexpr char kScreenUnavailable[] = "The selected screen is unavailable.";
inline constexpr char kPictureEmpty[] = "the picture is empty";
inline constexpr char kPictureNoMemory[] = "no memory for the picture";
inline constexpr char kPictureNotPrepared[] = "the picture could not be prepared";
inline constexpr char kPictureGivenUp[] = "the picture was given up";
inline constexpr char kWindowClosed[] = "the presentation window is closed";

// A decoded picture to prepare: 8-bit RGBA with straight alpha, rows top
// first, no padding. The caller keeps the pixels alive during Prepare.
struct ImageView {
  uint32_t Width = 0;
  uint32_t Height = 0;
  const uint8_t* RGBA = nullptr;
};

// A prepared picture: an opaque RGB platform image already scaled to fit
// the largest screen. Released once by ReleasePicture (or when the last
// reference goes); a window that shows it keeps it on the screen.
class MacPicture {
 public:
  explicit MacPicture(kiv_pl_picture* image) : image_(image) {}
  MacPicture(const MacPicture&) = delete;
  MacPicture& operator=(const MacPicture&) = delete;
  ~MacPicture();

  bool Released() const { return released_.load(); }

 private:
  friend class PictureWindow;
  friend void ReleasePicture(const std::shared_ptr<MacPicture>& picture);

  // Held while the image is shown or released, so that a release on
  // another task never pulls the image from under a show.
  std::mutex mu_;
  kiv_pl_picture* image_ = nullptr;
  std::atomic<bool> released_{false};
};

// Gives the picture's platform image back, the first time only; none is
// ignored. Any task.
void ReleasePicture(const std::shared_ptr<MacPicture>& picture);

// A presentation window: one floating panel on one display showing prepared
// pictures and text cards, with the presenter's name and the file name as
// its caption. Each open window is one user of the overlay service and
// does its window work on the overlay's main-thread queue. Call it from
// any task except the main thread; OpenPicture, Show, Notice and Close wait
// for their main-thread part, SetFile, SetFullscreen and SetHidden only
// post. Operations after Close do nothing.
class PictureWindow {
 public:
  struct state;

  PictureWindow(const PictureWindow&) = delete;
  PictureWindow& operator=(const PictureWindow&) = delete;
  // Closes the window if Close was not called.
  ~PictureWindow();

  // Makes an opaque picture of image (transparent parts black), scaled to
  // fit the largest screen. Errors: kPictureEmpty, kPictureNoMemory,
  // kPictureNotPrepared.
  base::Result<std::shared_ptr<MacPicture>> Prepare(const ImageView& image);

  // Shows next, fading from previous over fade when previous is given and
  // differs from next; a non-empty file name becomes the caption's file.
  // Errors: kPictureGivenUp for a missing or released next, kWindowClosed.
  base::Error Show(const std::shared_ptr<MacPicture>& previous,
                   const std::shared_ptr<MacPicture>& next, const std::string& file,
                   base::Duration fade);

  // Shows text as a white-on-black card of 720 x 260 pixels.
  base::Error Notice(const std::string& text);

  void SetFile(const std::string& file);
  void SetFullscreen(bool on);
  void SetHidden(bool on);

  // Set once, on the main thread, when the person at the Mac closed the
  // window (Esc or the close button).
  std::shared_ptr<base::Event> Escaped() const;
  // Keeping the window out of the viewers' picture failed when it opened.
  bool InPicture() const;

  // Closes the panel and gives the overlay user back. Once; later calls do
  // nothing.
  void Close();

  int64_t ID() const;
  // The platform window number, never 0 for an open window.
  uint32_t Number() const;
  // The largest screen's width and height in pixels when it opened, and
  // the backing scale of the window's screen.
  int MaxW() const;
  int MaxH() const;
  double Scale() const;

 private:
  friend base::Result<std::unique_ptr<PictureWindow>> OpenPicture(uint32_t display,
                                                                  const std::string& name,
                                                                  const std::string& file,
                                                                  bool full);
  explicit PictureWindow(std::shared_ptr<state> s) : s_(std::move(s)) {}

  std::shared_ptr<state> s_;
};

// Opens a presentation window on the display, starting the overlay when
// none runs (its start error comes back unchanged); kScreenUnavailable when
// no panel could be made.
base::Result<std::unique_ptr<PictureWindow>> OpenPicture(uint32_t display, const std::string& name,
                                                         const std::string& file, bool full);

// The caption: "▶ " and the name, then " · " and the trimmed file name cut
// to 60 characters with "…" when it is longer; the head alone for a blank
// file. Invalid UTF-8 becomes U+FFFD.
std::string mediaCaption(std::string_view name, std::string_view file);

// The rasteriser Notice draws cards with; by default uncached platform
// masks, safe on any task. For tests: another Text, or null for the
// default. Set it before any window opens.
void UseNoticeText(Text* text);

}  // namespace kiv::overlay

#endif  // KIV_OVERLAY_PICTURE_WINDOW_H_
