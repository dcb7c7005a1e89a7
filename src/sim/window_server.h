#ifndef KIV_SIM_WINDOW_SERVER_H_
#define KIV_SIM_WINDOW_SERVER_H_

#include <stdint.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "sim/displays.h"
#include "sim/pixel_buffer.h"
#include "sim/scene.h"

namespace kiv::sim {

// The simulated window server's side of the assistance overlay: one
// transparent, click-through window per display, each holding two layer
// containers (0 pointers above, 1 boards below) of premultiplied BGRA
// pictures; the event taps through which the person's keys and mouse pass
// first; the repeating timer; and the screen-parameter notification.
//
// Overlay windows are simulated windows of the display list: every captured
// frame that does not leave a window out draws its layers, each at its place
// in points scaled to the frame. A new window may stay unlisted by the
// capture service for a while, or for good (SetUnlistedFor, or in the
// KIV_SIM file: "window_server": {"unlisted_ms": N}, -1 for good).
//
// Window, layer, timer and tap calls belong to the main thread of
// MainQueue::Get(). Person input and the knobs are safe from any thread.
//
// A layer's picture is never changed once placed: a capture takes the
// pictures it draws under the lock and blends them after letting go of it,
// so placing never waits for a capture's blend, and a capture draws the
// pictures as they stood when it began.
class WindowServer {
 public:
  // The tap callbacks: a key event (kind 1 down, 0 up, 2 modifier change)
  // answers whether to swallow it; a mouse event is always passed on.
  using KeyTap = std::function<bool(uint16_t code, int kind, uint64_t flags, bool injected)>;
  using MouseTap = std::function<void(bool injected)>;

  static WindowServer& Get();

  WindowServer();
  WindowServer(const WindowServer&) = delete;
  WindowServer& operator=(const WindowServer&) = delete;

  // Knobs. How long new windows stay unlisted (none: for good; zero: listed
  // at once, the default), how long a start waits for the main queue (2 s),
  // and back to the defaults and the KIV_SIM file's knobs with no windows,
  // layers, taps or timer.
  void SetUnlistedFor(std::optional<base::Duration> d);
  void SetStartLimit(base::Duration d);
  base::Duration StartLimit() const;
  void Reset();

  // Posts a block that keeps the main thread busy for d on the main queue's
  // clock, as a main thread stuck in other work would.
  void BlockMainThread(base::Duration d);

  // Main thread. Closes any windows, then makes one per display; answers
  // their numbers in display order. Running from then until CloseWindows.
  std::vector<uint32_t> BuildWindows();
  void CloseWindows();
  bool Running() const;
  std::vector<uint32_t> WindowNumbers() const;

  // Main thread. Shows a w x h picture as layer id at (x, y) points from the
  // top-left corner of the display's window, w / scale points wide; a layer
  // moved to another container or window leaves its old place. False when
  // the display has no window or the size is not positive.
  bool Place(uint32_t display, uint64_t id, int container, const uint8_t* pixels, int w, int h,
             double x, double y, double scale);
  void Hide(uint64_t id);
  void Remove(uint64_t id);
  // Takes every layer off its window and forgets it.
  void RemoveAllLayers();
  void OrderFront();
  // The menu bar's height in points on that display; 0 for an unknown one.
  double MenuBarHeight(uint32_t display) const;

  // Main thread. The 16 ms timer: tick is posted to the main queue on every
  // period while it is on.
  void SetTimer(bool on, std::function<void()> tick);
  bool TimerOn() const;

  // Main thread. Installs or removes the taps; a tap can only be installed
  // while Accessibility is granted. Answers bit 0 key tap, bit 1 mouse tap.
  int SetTaps(bool key, bool mouse);
  void SetTapHandlers(KeyTap key, MouseTap mouse);

  // Seconds since the person last pressed a key, on the main queue's clock;
  // a large number when no key was pressed.
  double KeyIdleSeconds() const;

  // The screen-parameter notification: observer runs on the main thread
  // after the windows were rebuilt, while the overlay runs.
  void SetScreenObserver(std::function<void()> observer);
  // Tells the window server the displays changed. Any thread.
  void ScreenParametersChanged();

  // The person's input, through the taps first. Tagged events carry the
  // agent's own mark. Answers whether a tap swallowed the event. Waits for
  // the main thread when a tap is installed; never call it there.
  bool PressKey(uint16_t code, bool down, uint64_t flags = 0, bool tagged = false);
  bool ChangeModifiers(uint64_t flags, bool tagged = false);
  bool MoveMouse(double x, double y, bool tagged = false);


  // Presentation panels: floating windows of the display list that show one
  // RGBX picture scaled to fit their content with black bars, drawn into
  // every captured frame that does not leave them out. A panel holds its
  // picture by reference, so a picture given up while shown stays on the
  // screen. New panels are unlisted as long as new overlay windows are.
  struct PanelPicture {
    int W = 0;
    int H = 0;
    // W x H pixels from malloc, the fourth byte of each ignored.
    std::unique_ptr<uint8_t, void (*)(void*)> RGBX{nullptr, std::free};
  };
  using PanelPictureRef = std::shared_ptr<const PanelPicture>;
  struct Panel {
    uint32_t Number = 0;
    uint32_t Display = 0;  // the display whose screen holds it
    std::string Title;
    Rect Frame;  // AppKit points, title bar included
    int Style = 0;
    int Level = 0;
    int Behaviour = 0;
    bool Shadow = false;
    double Alpha = 1;
    bool IgnoresMouse = false;
    bool OnScreen = false;  // ordered in
    int Fronts = 0;
    PanelPictureRef Picture;
    std::vector<double> Fades;  // the duration of every fade, in order
  };
  // The title bar of a titled panel, in points.
  static constexpr double kTitleBar = 28;
  static constexpr int kStyleTitled = 1;
  // What the panel's owner does on the person's actions, on the main
  // thread: a mouse-down in the content with its click count, the zoom
  // button and the close button.
  struct PanelActions {
    std::function<void(int clicks)> MouseDown;
    std::function<void()> Zoom;
    std::function<void()> CloseButton;
  };

  // Main thread. OpenPanel gives the panel its number and answers it;
  // ChangePanel runs change on it (false for an unknown number) and keeps
  // the display list's window in step; ClosePanel takes it away for good.
  uint32_t OpenPanel(Panel panel, PanelActions actions);
  bool ChangePanel(uint32_t number, const std::function<void(Panel&)>& change);
  void ClosePanel(uint32_t number);
  // Copies, from any thread.
  std::optional<Panel> FindPanel(uint32_t number) const;
  std::vector<Panel> Panels() const;

  // The person's actions on a panel; each waits for the main thread and
  // answers whether the panel took it: a click in the content (not while
  // it ignores the mouse), the zoom and close buttons (titled panels
  // only). Never call them on the main thread.
  bool ClickPanel(uint32_t number, int clicks);
  bool ZoomPanel(uint32_t number);
  bool PressPanelClose(uint32_t number);
  // Where the last MoveMouse put the pointer, in global points from the
  // main display's top left.
  std::pair<double, double> MouseLocation() const;

  // For tests: what is shown.
  struct LayerInfo {
    uint32_t Window = 0;
    int Container = 0;
    bool Hidden = true;
    int W = 0;
    int H = 0;
    double X = 0;
    double Y = 0;
    double Scale = 1;
  };
  std::optional<LayerInfo> FindLayer(uint64_t id) const;
  std::map<uint64_t, LayerInfo> Layers() const;
  size_t LayerCount() const;
  int FrontCount() const;
  // Successful placements so far.
  uint64_t PlaceCount() const;
  // Taps installed now: bit 0 key, bit 1 mouse.
  int Taps() const;
  // Runs hook on a capture's thread each time it has taken the windows'
  // pictures to draw and before it draws them; empty removes it.
  void SetPaintHook(std::function<void()> hook);

 private:
  using Picture = std::shared_ptr<const std::vector<uint8_t>>;
  struct Layer {
    LayerInfo info;
    Picture pix;  // none while hidden
  };
  // What a capture draws of one layer.
  struct shownLayer {
    LayerInfo info;
    Picture pix;
  };
  struct OverlayWindow {
    uint32_t number = 0;
    uint32_t display = 0;
    std::vector<uint64_t> containers[2];  // layer ids, bottom to top
  };

  struct panelEntry {
    Panel panel;
    PanelActions actions;
  };

  void checkMain(const char* what) const;
  void syncPanelWindow(const Panel& panel);
  bool panelAction(uint32_t number, const std::function<bool(panelEntry&)>& act);
  static void paintPanel(const Display& display, const Window& window, const Panel& p,
                         kiv_pixbuf* buffer);
  static void paintLayers(const Display& display, const std::vector<shownLayer>& shown,
                          kiv_pixbuf* buffer);
  void detachLocked(uint64_t id);
  bool paint(const Display& display, const Window& window, kiv_pixbuf* buffer);
  bool tapKey(uint16_t code, int kind, uint64_t flags, bool tagged);
  void loadKnobs();

  mutable std::mutex mu_;
  std::optional<base::Duration> unlistedFor_{base::Duration::zero()};
  base::Duration startLimit_;
  bool running_ = false;
  std::map<uint32_t, OverlayWindow> windows_;  // by display
  std::map<uint64_t, Layer> layers_;
  std::vector<base::Timer> listingTimers_;
  uint32_t nextNumber_ = 9000;
  int fronts_ = 0;
  uint64_t places_ = 0;
  std::optional<base::Timer> timer_;
  bool keyTap_ = false;
  bool mouseTap_ = false;
  KeyTap keyHandler_;
  MouseTap mouseHandler_;
  std::optional<base::TimePoint> lastKeyDown_;
  std::function<void()> observer_;
  std::map<uint32_t, panelEntry> panels_;
  std::pair<double, double> mouse_{0, 0};
  std::function<void()> paintHook_;
};

}  // namespace kiv::sim

#endif  // KIV_SIM_WINDOW_SERVER_H_
